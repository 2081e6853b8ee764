// Per-episode conversations and guides, kept outside the panels so an answer keeps
// streaming and is stored when the user switches tabs or episodes.
import { api, chatCall, errorMessage, errorText, isKeyringError } from '../shared/bridge.js';
import { createStore } from '../shared/store.js';
import { text } from '../shared/i18n.js';
import { providerFor } from '../shared/settings.js';
import {
  CHAT_MAX_TOKENS,
  archiveConversation,
  chatSystemPrompt,
  deleteExchange,
  episodeLength,
  guidePrompt,
  modelLabel,
  parseJsonArray,
  transcriptContext,
} from './chatPrompts.js';

export const NO_CONTENT = '模型没有返回内容，请重试或换一个模型';
export const STOPPED = '（已停止）';

export const chatStore = createStore({ chats: {}, guides: {} });
const aborts = new Map();
// Episodes whose send or generation is past its first check: a second click while the key
// lookup runs must not start a second request.
const sending = new Set();
const guiding = new Set();

const chatOf = (id) => chatStore.getState().chats[id] ?? { messages: [], streaming: null, loaded: false };
export const guideOf = (id) =>
  chatStore.getState().guides[id] ?? { summary: null, shared: false, streaming: null, error: null, needsSetup: false, checking: false };

function patchChat(id, patch) {
  chatStore.setState((s) => ({ chats: { ...s.chats, [id]: { ...chatOf(id), ...patch } } }));
}
function patchGuide(id, patch) {
  chatStore.setState((s) => ({ guides: { ...s.guides, [id]: { ...guideOf(id), ...patch } } }));
}

export { chatOf };

export async function loadChat(id) {
  if (chatOf(id).loaded) return;
  let stored = [];
  try {
    stored = parseJsonArray(await api.getBlob(id, 'chat'));
  } catch {
    stored = [];
  }
  // A conversation changed while the blob was read wins.
  if (chatOf(id).loaded) return;
  patchChat(id, { messages: stored, loaded: true });
}

function storeMessages(id, messages) {
  patchChat(id, { messages, loaded: true });
  api.setBlob(id, 'chat', JSON.stringify(messages)).catch(() => {});
}

export async function loadArchive(id) {
  try {
    return parseJsonArray(await api.getBlob(id, 'chat-archive'));
  } catch {
    return [];
  }
}
const storeArchive = (id, archive) => api.setBlob(id, 'chat-archive', JSON.stringify(archive)).catch(() => {});

export class SetupError extends Error {}

// The pre-send check; answers the provider to use.
export async function episodeChatCheck(settings, transcript) {
  if (!transcript?.segments?.length) throw new Error('需要先有字幕才能提问');
  const provider = providerFor(settings, 'chat');
  if (!provider || (provider.protocol !== 'cli' && !String(provider.model ?? '').trim()))
    throw new SetupError('请先在设置里选择模型');
  if (provider.needsKey) {
    let has = false;
    try {
      has = (await api.hasApiKey(provider.id)) === true;
    } catch (e) {
      // A keyring that cannot be read is not a key never entered: say what to do about it.
      if (isKeyringError(e)) throw new SetupError(errorText(e));
      has = false;
    }
    if (!has) throw new SetupError(text('请先在设置里填写「{name}」的 API Key', { name: text(provider.name ?? provider.id) }));
  }
  return provider;
}

export function askEpisode({ provider, title, show, transcript, history, instruction, onProgress, signal }) {
  return chatCall({
    provider,
    system: chatSystemPrompt(title, show, transcript, instruction),
    messages: history.map((m) => ({ role: m.role, content: m.content })),
    maxTokens: CHAT_MAX_TOKENS,
    jsonMode: false,
    onDelta: onProgress,
    signal,
  });
}

const hasText = (s) => typeof s === 'string' && s.trim().length > 0;

// Sends a history; answers a setup note text when the pre-send check refused, else null.
export async function sendHistory({ episode, settings, transcript, history }) {
  const id = episode.id;
  if (chatOf(id).streaming !== null || sending.has(id)) return null;
  sending.add(id);
  try {
    return await sendChecked({ id, episode, settings, transcript, history });
  } finally {
    sending.delete(id);
  }
}

async function sendChecked({ id, episode, settings, transcript, history }) {
  let provider;
  try {
    provider = await episodeChatCheck(settings, transcript);
  } catch (e) {
    return { note: errorMessage(e), setup: e instanceof SetupError };
  }
  const label = modelLabel(provider);
  storeMessages(id, history);
  patchChat(id, { streaming: '' });
  const ctrl = new AbortController();
  aborts.set(id, ctrl);
  let streamed = '';
  let content;
  try {
    const answer = await askEpisode({
      provider,
      title: episode.title,
      show: episode.showTitle ?? '',
      transcript: transcriptContext(transcript.segments, transcript.translations),
      history,
      instruction: settings.chatPromptOn ? settings.chatPrompt ?? '' : '',
      onProgress: (t) => {
        streamed = t;
        patchChat(id, { streaming: t });
      },
      signal: ctrl.signal,
    });
    content = hasText(answer) ? answer : hasText(streamed) ? streamed : `${text('出错了：{error}', { error: text(NO_CONTENT) })}`;
  } catch (e) {
    const notice = ctrl.signal.aborted ? text(STOPPED) : text('出错了：{error}', { error: errorMessage(e) });
    content = hasText(streamed) ? `${streamed}\n\n${notice}` : notice;
  } finally {
    aborts.delete(id);
  }
  storeMessages(id, [...history, { role: 'assistant', content, model: label }]);
  patchChat(id, { streaming: null });
  return null;
}

export function stopChat(id) {
  aborts.get(id)?.abort();
}

export function removeExchange(id, i) {
  storeMessages(id, deleteExchange(chatOf(id).messages, i));
}

export function cutBefore(id, i) {
  storeMessages(id, chatOf(id).messages.slice(0, i));
}

export async function newChat(id, archive) {
  const { messages } = chatOf(id);
  const next = archiveConversation(archive, messages);
  storeArchive(id, next);
  storeMessages(id, []);
  return next;
}

export function restoreArchived(id, archive, entryId) {
  const entry = archive.find((e) => e.id === entryId);
  if (!entry) return archive;
  let rest = archive.filter((e) => e.id !== entryId);
  const { messages } = chatOf(id);
  if (messages.length) rest = archiveConversation(rest, messages);
  storeArchive(id, rest);
  storeMessages(id, entry.messages ?? []);
  return rest;
}

export function deleteArchived(id, archive, entryId) {
  const rest = archive.filter((e) => e.id !== entryId);
  storeArchive(id, rest);
  return rest;
}

// ---- guide ----
const guideAborts = new Map();

export async function loadGuide(id) {
  if (guideOf(id).streaming !== null) return;
  let summary = null;
  let from = null;
  try {
    [summary, from] = await Promise.all([api.getBlob(id, 'summary'), api.getBlob(id, 'summary-from')]);
  } catch {
    summary = null;
  }
  if (guideOf(id).streaming !== null) return;
  if (hasText(summary)) {
    patchGuide(id, { summary, shared: from === 'shared' });
    return;
  }
  patchGuide(id, { summary: null, shared: false, checking: true });
  let found = null;
  try {
    found = await api.sharedGuide(id);
  } catch {
    found = null;
  }
  if (guideOf(id).streaming !== null) return;
  patchGuide(id, hasText(found) ? { checking: false, summary: found, shared: true } : { checking: false });
}

export async function generateGuide({ episode, settings, transcript, lang }) {
  const id = episode.id;
  if (guideOf(id).streaming !== null || guiding.has(id)) return;
  guiding.add(id);
  try {
    await generateChecked({ id, episode, settings, transcript, lang });
  } finally {
    guiding.delete(id);
  }
}

async function generateChecked({ id, episode, settings, transcript, lang }) {
  patchGuide(id, { error: null, needsSetup: false });
  const ctrl = new AbortController();
  try {
    const provider = await episodeChatCheck(settings, transcript);
    patchGuide(id, { streaming: '' });
    guideAborts.set(id, ctrl);
    let streamed = '';
    const answer = await askEpisode({
      provider,
      title: episode.title,
      show: episode.showTitle ?? '',
      transcript: transcriptContext(transcript.segments, transcript.translations),
      history: [{ role: 'user', content: guidePrompt(episodeLength(transcript.segments, episode.duration), lang) }],
      instruction: '',
      onProgress: (t) => {
        streamed = t;
        if (!ctrl.signal.aborted) patchGuide(id, { streaming: t });
      },
      signal: ctrl.signal,
    });
    if (ctrl.signal.aborted) return;
    const guide = hasText(answer) ? answer : streamed;
    if (!hasText(guide)) throw new Error(NO_CONTENT);
    patchGuide(id, { summary: guide, shared: false });
    await api.setBlob(id, 'summary', guide);
    const model = `${provider.name ?? provider.id} · ${provider.model ?? ''}`;
    api.shareGuide(id, guide, model).catch(() => {});
  } catch (e) {
    // A stopped generation keeps the guide shown before it and writes nothing.
    if (!ctrl.signal.aborted) {
      const msg = errorMessage(e);
      patchGuide(id, {
        error: msg,
        needsSetup: e instanceof SetupError || msg.includes('设置') || msg.includes('API Key'),
      });
    }
  } finally {
    guideAborts.delete(id);
    patchGuide(id, { streaming: null });
  }
}

export function stopGuide(id) {
  guideAborts.get(id)?.abort();
}

// Which of the five states the guide panel shows.
export function guideState({ summary, streaming, checking }, modelReady) {
  // While a generation runs its text replaces the stored guide, even before it starts.
  const shown = hasText(streaming !== null ? streaming : summary);
  if (!shown && !modelReady) return 'connect';
  if (!shown && streaming !== null) return 'writing';
  if (!shown && checking) return 'checking';
  if (shown) return 'guide';
  return 'empty';
}
