// Local agent tools: their plans, provider entries, detection with the automatic choice,
// the order of the agents' list and the provider marks' initials; the settings' "试一下".
import { api, chatCall, invoke } from '../shared/bridge.js';
import { createStore } from '../shared/store.js';
import { markText } from '../shared/i18n.js';

export const AGENT_PLANS = [
  { kind: 'claude', name: 'Claude Code', vendor: 'Anthropic', login: 'claude', plan: markText('Claude 订阅（Pro / Max）'), models: ['sonnet', 'opus', 'haiku'], home: 'https://www.anthropic.com/claude-code' },
  { kind: 'antigravity', name: 'Antigravity CLI', vendor: 'Google', login: 'agy', plan: markText('Google 账号（Gemini）'), models: ['gemini-3.8-flash-medium', 'gemini-3.8-flash-high', 'gemini-3.8-flash-low'], home: 'https://antigravity.google/' },
  { kind: 'qwen', name: 'Qwen Code', vendor: markText('阿里通义'), login: 'qwen', plan: markText('通义账号'), models: [], home: 'https://github.com/QwenLM/qwen-code' },
  { kind: 'codex', name: 'Codex', vendor: 'OpenAI', login: 'codex login', plan: markText('ChatGPT 订阅'), models: [], home: 'https://developers.openai.com/codex/cli' },
  { kind: 'kimi', name: 'Kimi Code', vendor: markText('月之暗面'), login: 'kimi', plan: markText('Kimi 账号'), models: [], home: 'https://www.kimi.com/coding' },
  { kind: 'opencode', name: 'OpenCode', vendor: 'OpenCode', login: 'opencode auth login', plan: markText('OpenCode 里登录的服务'), models: [], home: 'https://opencode.ai/' },
  { kind: 'gemini', name: 'Gemini CLI', vendor: 'Google', login: 'gemini', plan: markText('Gemini API Key 或企业版账号'), models: [], home: 'https://github.com/google-gemini/gemini-cli' },
];
export const AGENT_ORDER = AGENT_PLANS.map((p) => p.kind);
export const planOf = (kind) => AGENT_PLANS.find((p) => p.kind === kind);

export const LOGIN_STATES = {
  ready: { label: markText('可用'), tone: 'ok' },
  needsLogin: { label: markText('需要登录'), tone: 'warn' },
  unknown: { label: markText('待确认'), tone: 'idle' },
};

export function agentProviderEntry(kind) {
  const p = planOf(kind);
  return {
    id: `cli-${kind}`,
    name: p?.name ?? kind,
    group: 'cli',
    protocol: 'cli',
    baseUrl: 'local',
    model: '',
    needsKey: false,
    models: [...(p?.models ?? [])],
  };
}

export const agentKindOf = (provider) =>
  provider && provider.protocol === 'cli' ? String(provider.id ?? '').replace(/^cli-/, '') : null;

const planIndex = (kind) => {
  const i = AGENT_ORDER.indexOf(kind);
  return i < 0 ? AGENT_ORDER.length : i;
};
export const sortByPlan = (found) => [...(found ?? [])].sort((a, b) => planIndex(a.kind) - planIndex(b.kind));

async function hasKey(id) {
  try {
    return (await api.hasApiKey(id)) === true;
  } catch {
    return false;
  }
}

export async function chatProviderUsable(settings, keyCheck = hasKey) {
  const p = settings.providers?.[settings.chatProvider];
  if (!p) return false;
  if (p.protocol === 'cli') return true;
  if (p.needsKey) return keyCheck(p.id);
  return p.group === 'local' && settings.modelChosen === true;
}

// Given the detected agents, what to save: the missing agent entries, and the first
// signed-in agent as the default model when nothing usable was chosen yet.
export async function automaticChoice(settings, found, keyCheck = hasKey) {
  const providers = { ...(settings.providers ?? {}) };
  let added = false;
  for (const a of found) {
    const id = `cli-${a.kind}`;
    if (!providers[id]) {
      providers[id] = agentProviderEntry(a.kind);
      added = true;
    }
  }
  const ready = sortByPlan(found).find((a) => a.login === 'ready');
  if (ready && settings.modelChosen !== true && !(await chatProviderUsable(settings, keyCheck))) {
    const id = `cli-${ready.kind}`;
    return { providers, chatProvider: id, chatModel: '', translateProvider: id, autoPicked: id };
  }
  return added ? { providers } : null;
}

export const agentStore = createStore({ found: null, checking: false });

export async function detectLocalAgents(appStore) {
  if (agentStore.getState().checking) return;
  agentStore.setState({ checking: true });
  try {
    const found = sortByPlan(await invoke('local_agents'));
    agentStore.setState({ found });
    const patch = await automaticChoice(appStore.getState().settings, found);
    if (patch) appStore.getState().saveSettings(patch);
  } catch {
    agentStore.setState({ found: [] });
  } finally {
    agentStore.setState({ checking: false });
  }
}

export function warmChatAgent(provider) {
  const kind = agentKindOf(provider);
  if (kind) invoke('warm_agent', { kind }).catch(() => {});
}

const LOGIN_RANK = { ready: 0, needsLogin: 1, unknown: 2 };

// The agents' list: the ones in use first, then by login state; stable otherwise.
export function rankAgents(found, settings) {
  const inUse = (a) => {
    const id = `cli-${a.kind}`;
    return id === settings?.chatProvider || id === settings?.translateProvider ? 0 : 1;
  };
  return (found ?? [])
    .map((a, i) => [a, i])
    .sort((x, y) => inUse(x[0]) - inUse(y[0]) || (LOGIN_RANK[x[0].login] ?? 2) - (LOGIN_RANK[y[0].login] ?? 2) || x[1] - y[1])
    .map(([a]) => a);
}

export function initials(name) {
  const base = String(name ?? '').split(/[（(]/)[0].trim();
  return base
    .split(/\s+/)
    .filter(Boolean)
    .map((w) => [...w][0])
    .slice(0, 2)
    .join('')
    .toUpperCase();
}

// The settings' try of a provider or agent: one short question; its reply says it answers.
export const pingProvider = (provider, signal) =>
  chatCall({ provider, system: 'Reply with one short word.', messages: [{ role: 'user', content: 'ping' }], maxTokens: 1500, signal });
