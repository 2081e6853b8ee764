// The local agents of the AI settings: the list with login states and one agent's detail.
import './ai.css';
import { useEffect, useRef, useState } from 'react';
import { Check, Copy, RefreshCw, Terminal } from 'lucide-react';
import { errorMessage, invoke, openUrl } from '../shared/bridge.js';
import { markText, text } from '../shared/i18n.js';
import { appStore } from '../shared/appStore.js';
import { useStore } from '../shared/store.js';
import { LOGIN_STATES, agentProviderEntry, agentStore, detectLocalAgents, pingProvider, planOf, rankAgents } from './agents.js';
import { ProviderMark } from './pieces.jsx';

const SHORT = 3;

// What holds for each kind when the core starts it; measured against the tools.
const GUARD = {
  claude: markText('它启动时不带任何工具，只能用文字回答；你自己设置里的钩子仍会运行。'),
  codex: markText('它在只读沙箱里运行，不能执行命令，所有审批请求都会被拒绝；它自带的联网搜索仍然可用。'),
  opencode: markText('它的所有权限都被拒绝，在计划模式里只用文字回答。'),
  gemini: markText('它在只读的计划模式里运行：不能执行命令、不能写文件，读文件夹外的文件会被拒绝，但能读它自己的空文件夹。'),
  qwen: markText('它在计划模式里运行，命令、编辑、写入和网页抓取工具都被关闭；只读工具还在，读文件夹外的文件会被拒绝。'),
  kimi: markText('它在计划模式里运行，所有权限请求都会被拒绝。'),
  antigravity: markText('它在计划模式里运行，不配任何工具，所有权限请求都会被拒绝。'),
};

export function agentFootText(kind) {
  const p = planOf(kind);
  return [
    text('字幕和你的问题会交给本机的 {name}，由它连接 {vendor} 的服务。', { name: p.name, vendor: text(p.vendor) }),
    text('它在一个只属于它的空文件夹里运行，Vernair 要它不用工具，你的密钥也不会交给它。'),
    text(GUARD[kind] ?? GUARD.kimi),
    text('你给它设的配置、钩子和 MCP 服务仍对它有效。'),
  ].join('');
}

function StatePill({ state }) {
  const s = LOGIN_STATES[state] ?? LOGIN_STATES.unknown;
  return <span className={`pill tone-${s.tone}`}>{text(s.label)}</span>;
}

export function AgentsSection() {
  const { found, checking } = useStore(agentStore, (s) => s);
  const settings = useStore(appStore, (s) => s.settings);
  const [selected, setSelected] = useState(null);
  const [expanded, setExpanded] = useState(false);
  useEffect(() => {
    if (agentStore.getState().found === null) detectLocalAgents(appStore);
  }, []);
  const ranked = rankAgents(found ?? [], settings);
  const sel = selected ?? (ranked.find((a) => `cli-${a.kind}` === settings.chatProvider) ?? ranked[0])?.kind;
  const visible = expanded ? ranked : ranked.filter((a, i) => i < SHORT || a.kind === sel);
  const isDefault = (a) => settings.translateProvider === `cli-${a.kind}` && settings.translateMode !== 'google';
  const picked = found?.find((a) => a.kind === sel);
  return (
    <div className="agents">
      {settings.autoPicked && settings.autoPicked === settings.chatProvider && settings.modelChosen !== true && (
        <p className="auto-note">
          {text('检测到你已登录 {name}，已自动设为默认模型。', { name: settings.providers?.[settings.autoPicked]?.name ?? '' })}
        </p>
      )}
      <div className="agents-cols">
        <div className="agents-list">
          <div className="group-head">
            <b>{text('本机 AI')}</b>
            <span className="muted">{text('用你已有的订阅，不需要 Key')}</span>
            <button type="button" className="icon-btn" title={text('重新检测')} aria-label={text('重新检测')} disabled={checking} onClick={() => detectLocalAgents(appStore)}>
              <RefreshCw size={14} className={checking ? 'spin' : undefined} />
            </button>
          </div>
          {found === null ? (
            <p className="muted"><span className="spinner" aria-hidden="true" /> {text('正在查找本机的 AI 工具…')}</p>
          ) : found.length === 0 ? (
            <p className="muted">{text('没有找到。装好 Claude Code 或 Codex 并登录后，点上面的刷新。')}</p>
          ) : (
            <ul>
              {visible.map((a) => {
                const s = LOGIN_STATES[a.login] ?? LOGIN_STATES.unknown;
                return (
                  <li key={a.kind}>
                    <button type="button" className={`agent-row${a.kind === sel ? ' active' : ''}`} onClick={() => setSelected(a.kind)}>
                      <ProviderMark id={`cli-${a.kind}`} name={planOf(a.kind)?.name} />
                      <span className="name">{planOf(a.kind)?.name ?? a.kind}</span>
                      <span className="state">{isDefault(a) ? text('默认') : text(s.label)}</span>
                      <span className={`dot tone-${s.tone}`} aria-hidden="true" />
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          {ranked.length > SHORT && (
            <button type="button" className="btn link" onClick={() => setExpanded((v) => !v)}>
              {expanded ? text('收起') : text('更多（{n}）', { n: ranked.length - visible.length })}
            </button>
          )}
        </div>
        {picked && <AgentDetail key={`${picked.kind}-${picked.login}`} agent={picked} settings={settings} />}
      </div>
    </div>
  );
}

function DefaultModelButton({ id, isDefault }) {
  if (isDefault)
    return (
      <p className="default-now">
        <Check size={14} /> {text('当前默认模型')}
      </p>
    );
  const make = () => {
    const s = appStore.getState().settings;
    appStore.getState().saveSettings({
      translateProvider: id,
      chatProvider: id,
      chatModel: '',
      modelChosen: true,
      ...(s.translateMode === 'google' ? { translateMode: 'auto' } : {}),
    });
  };
  return (
    <button type="button" className="btn primary" onClick={make}>
      {text('设为默认模型')}
    </button>
  );
}

function AgentDetail({ agent, settings }) {
  const { kind } = agent;
  const plan = planOf(kind);
  const id = `cli-${kind}`;
  const entry = settings.providers?.[id] ?? agentProviderEntry(kind);
  const [shown, setShown] = useState(agent.login ?? 'unknown');
  const [busy, setBusy] = useState(null);
  const [result, setResult] = useState(null);
  const [copied, setCopied] = useState(false);
  const [reported, setReported] = useState(null);
  const [names, setNames] = useState({});
  const [modelsError, setModelsError] = useState(null);
  const [manual, setManual] = useState('');
  const saveEntry = (patch) => {
    const next = { ...entry, ...patch };
    const extra = settings.chatProvider === id && patch.model !== undefined && patch.model !== entry.model ? { chatModel: '' } : {};
    appStore.getState().saveSettings({ providers: { ...settings.providers, [id]: next }, ...extra }, true);
  };
  // The running try, so the listener can stop a tool that keeps them waiting.
  const testAbort = useRef(null);
  useEffect(() => () => testAbort.current?.abort(), []);
  const test = async () => {
    setBusy('test');
    setResult(null);
    const t0 = performance.now();
    const abort = new AbortController();
    testAbort.current = abort;
    try {
      const reply = await pingProvider(entry, abort.signal);
      const secs = ((performance.now() - t0) / 1000).toFixed(1);
      setResult({ ok: true, text: text('可用 ✓ {reply}（{s} 秒）', { reply: [...String(reply ?? '').trim()].slice(0, 16).join(''), s: secs }) });
      setShown('ready');
    } catch (e) {
      setResult(abort.signal.aborted ? null : { ok: false, text: errorMessage(e) });
    } finally {
      if (testAbort.current === abort) testAbort.current = null;
      setBusy(null);
    }
  };
  const probe = async () => {
    setBusy('probe');
    setResult(null);
    try {
      const r = await invoke('probe_agent', { kind });
      setShown(r === 'ready' ? 'ready' : 'needsLogin');
    } catch (e) {
      setResult({ ok: false, text: errorMessage(e) });
    } finally {
      setBusy(null);
    }
  };
  const readModels = async () => {
    setModelsError(null);
    try {
      const list = await invoke('agent_models', { kind });
      const arr = Array.isArray(list) ? list : [];
      setNames((n) => ({ ...n, ...Object.fromEntries(arr.map((m) => [m.id, m.name])) }));
      setReported(arr.map((m) => m.id));
      if (!arr.length) setModelsError(text('{name} 没有报出模型列表，可以手动添加。', { name: plan.name }));
    } catch (e) {
      setReported((r) => r ?? []);
      setModelsError(errorMessage(e));
    }
  };
  const models = entry.models ?? [];
  const listed = [...new Set([...(reported ?? []), ...plan.models, ...models])];
  const choices = [...new Set([...plan.models, ...models, ...(entry.model ? [entry.model] : [])])];
  const nameOf = (m) => (names[m] && names[m] !== m ? `${names[m]}（${m}）` : m);
  const copyLogin = async () => {
    try {
      await navigator.clipboard.writeText(plan.login);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch {
      appStore.getState().notify(text('复制失败，请重试'));
    }
  };
  const isDefault = settings.translateProvider === id && settings.translateMode !== 'google';
  return (
    <div className="agent-detail">
      <div className="detail-head">
        <ProviderMark id={id} name={plan.name} size={36} />
        <div>
          <h3>
            {plan.name} <StatePill state={shown} />
          </h3>
          <p className="muted">
            {text(plan.vendor)}
            {agent.version ? ` · ${agent.version}` : ''}
          </p>
        </div>
      </div>
      <p>{text('用你自己的 {plan}，不需要 API Key。用量计入你的订阅额度。', { plan: text(plan.plan) })}</p>
      {shown === 'needsLogin' && (
        <div className="callout">
          <Terminal size={16} aria-hidden="true" />
          <p>{text('还没有登录。打开「终端」，输入下面的命令并回车，按提示登录，然后回来点「重新检测」。')}</p>
          <code>{plan.login}</code>
          <button type="button" className="icon-btn" title={text('复制')} aria-label={text('复制')} onClick={copyLogin}>
            {copied ? <Check size={14} /> : <Copy size={14} />}
          </button>
        </div>
      )}
      <DefaultModelButton id={id} isDefault={isDefault} />
      <p className="muted">{text('本机 AI 每次回答要先启动几秒，Vernair 会让它保持运行，后面会快一些。整集翻译比 API 慢。')}</p>
      <label className="field">
        <span>{text('模型')}</span>
        <select value={entry.model ?? ''} onChange={(e) => saveEntry({ model: e.target.value })}>
          <option value="">{text('跟随 {name} 的设置（推荐）', { name: plan.name })}</option>
          {choices.map((m) => (
            <option key={m} value={m}>
              {nameOf(m)}
            </option>
          ))}
        </select>
      </label>
      <div className="agent-models">
        <h4>{text('问答里可选的模型')}</h4>
        <button type="button" className="btn link" onClick={readModels}>
          {reported ? text('重新读取') : text('读取 {name} 支持的模型', { name: plan.name })}
        </button>
        {modelsError && <p className="muted">{modelsError}</p>}
        <ul>
          {listed.map((m) => (
            <li key={m}>
              <label>
                <input
                  type="checkbox"
                  checked={models.includes(m)}
                  onChange={(e) => saveEntry({ models: e.target.checked ? [...models, m] : models.filter((x) => x !== m) })}
                />
                {names[m] && names[m] !== m ? (
                  <>
                    {names[m]} <span className="muted">{m}</span>
                  </>
                ) : (
                  m
                )}
              </label>
            </li>
          ))}
        </ul>
        <div className="row">
          <input
            value={manual}
            placeholder={text('手动添加模型名')}
            onChange={(e) => setManual(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && manual.trim()) {
                if (!models.includes(manual.trim())) saveEntry({ models: [...models, manual.trim()] });
                setManual('');
              }
            }}
          />
          <button
            type="button"
            className="btn small"
            disabled={!manual.trim()}
            onClick={() => {
              if (!models.includes(manual.trim())) saveEntry({ models: [...models, manual.trim()] });
              setManual('');
            }}
          >
            {text('添加')}
          </button>
        </div>
      </div>
      <div className="row">
        <button type="button" className="btn" disabled={busy !== null} onClick={test}>
          {busy === 'test' && <span className="spinner" aria-hidden="true" />} {text('试一下')}
        </button>
        {busy === 'test' && (
          <button type="button" className="btn ghost" onClick={() => testAbort.current?.abort()}>
            {text('取消')}
          </button>
        )}
        {shown === 'unknown' && (
          <button type="button" className="btn" disabled={busy !== null} onClick={probe}>
            {busy === 'probe' && <span className="spinner" aria-hidden="true" />} {text('检测是否已登录')}
          </button>
        )}
        <button type="button" className="btn ghost" onClick={() => openUrl(plan.home)}>
          {text('关于 {name}', { name: plan.name })}
        </button>
      </div>
      {result && <p className={result.ok ? 'ok' : 'error'}>{result.text}</p>}
      <p className="foot muted">{agentFootText(kind)}</p>
    </div>
  );
}
