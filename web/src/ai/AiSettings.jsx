// The AI section of the settings: HTTP providers with their keys, the default model,
// connection test and model list, and a separate model for subtitle translation.
import { useEffect, useMemo, useState } from 'react';
import { Check, ChevronDown, ChevronRight, LoaderCircle } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { api, errorMessage, openUrl } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { text, useLang } from '../shared/i18n.js';
import { PROVIDER_GROUPS, RECOMMENDED_PROVIDERS, SHORT_LIST_MAX } from '../shared/catalogue/providers.js';
import { ApiKeyField } from '../shared/ApiKeyField.jsx';
import { initials, pingProvider } from './agents.js';
import { ProviderMark } from './pieces.jsx';
import '../translation/translation.css';

// One rule for every provider mark: the agents' list uses it too.
export { initials };

// Rank of an API entry in the short list: in use, key stored, then the recommended ones.
export function rankOf(entry, { inUse, keys }) {
  if (inUse.has(entry.id)) return 0;
  if (entry.needsKey && keys[entry.id]) return 1;
  const r = RECOMMENDED_PROVIDERS.indexOf(entry.id);
  return r < 0 ? null : 2 + r;
}

export function rankedProviders(entries, state) {
  return entries
    .filter((e) => e.protocol !== 'cli' && e.id !== 'custom')
    .map((e, i) => ({ e, i, r: rankOf(e, state) }))
    .filter((x) => x.r !== null)
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.e);
}

const isDefault = (settings, id) => settings.translateProvider === id && settings.translateMode !== 'google';
const ready = (e, keys) => !e.needsKey || !!keys[e.id];

function useKeyStates(entries, selected) {
  const [keys, setKeys] = useState({});
  const needing = entries.filter((e) => e.needsKey).map((e) => e.id);
  const count = entries.length;
  useEffect(() => {
    let live = true;
    Promise.all(needing.map((id) => api.hasApiKey(id).then((v) => [id, !!v], () => [id, false]))).then((pairs) => {
      if (live) setKeys(Object.fromEntries(pairs));
    });
    return () => {
      live = false;
    };
    // Fetched on opening and when the list or the selection changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [count, selected]);
  return [keys, (id, v) => setKeys((k) => ({ ...k, [id]: v }))];
}

function ProviderRow({ entry, settings, keys, selected, onSelect, slim }) {
  useLang();
  const def = isDefault(settings, entry.id);
  const state = def ? text('默认') : ready(entry, keys) ? text('已填 Key') : text('未设置');
  return (
    <button
      type="button"
      className={`provider-row${slim ? ' slim' : ''}${selected ? ' selected' : ''}`}
      aria-pressed={selected}
      onClick={() => onSelect(entry.id)}
    >
      <ProviderMark id={entry.id} name={entry.name} size={slim ? 20 : 28} />
      <span className="provider-name" title={text(entry.name)}>
        {text(entry.name)}
      </span>
      <span className="provider-state">{state}</span>
      <span className={`state-dot ${def || ready(entry, keys) ? 'ok' : 'idle'}`} aria-hidden="true" />
    </button>
  );
}

function ProviderList({ settings, keys, selected, onSelect }) {
  useLang();
  const [expanded, setExpanded] = useState(false);
  const entries = Object.values(settings.providers ?? {});
  const inUse = new Set([settings.chatProvider, settings.translateMode === 'google' ? null : settings.translateProvider]);
  const ranked = rankedProviders(entries, { inUse, keys });
  const shown = ranked.filter((e, i) => i < SHORT_LIST_MAX || e.id === selected);
  const custom = entries.find((e) => e.id === 'custom');
  const rest = entries.filter((e) => e.protocol !== 'cli' && e.id !== 'custom' && !shown.includes(e));
  return (
    <div className="provider-list">
      <div className="group-head">
        <strong>{text('API 模型')}</strong>
        <span className="muted">{text('填 Key 使用，按量付费')}</span>
      </div>
      {shown.map((e) => (
        <ProviderRow key={e.id} entry={e} settings={settings} keys={keys} selected={selected === e.id} onSelect={onSelect} />
      ))}
      {custom && <ProviderRow entry={custom} settings={settings} keys={keys} selected={selected === 'custom'} onSelect={onSelect} slim />}
      {rest.length > 0 && (
        <button type="button" className="link more-toggle" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
          {expanded ? text('收起') : text('更多服务商（{n}）', { n: rest.length })}
        </button>
      )}
      {expanded &&
        ['relay', 'provider', 'local'].map((g) => {
          const list = rest.filter((e) => e.group === g);
          if (!list.length) return null;
          return (
            <div key={g} className="provider-group">
              <div className="group-title">{text(PROVIDER_GROUPS[g])}</div>
              {list.map((e) => (
                <ProviderRow key={e.id} entry={e} settings={settings} keys={keys} selected={selected === e.id} onSelect={onSelect} slim />
              ))}
            </div>
          );
        })}
    </div>
  );
}

export function DefaultModelButton({ id, isDefault: def }) {
  useLang();
  if (def) {
    return (
      <div className="default-model">
        <Check size={14} /> {text('当前默认模型')}
      </div>
    );
  }
  const choose = () => {
    const { settings, saveSettings, notify } = appStore.getState();
    const patch = { translateProvider: id, chatProvider: id, chatModel: '', modelChosen: true };
    if (settings.translateMode === 'google') patch.translateMode = 'auto';
    saveSettings(patch).catch((e) => notify(errorMessage(e)));
  };
  return (
    <button type="button" className="btn primary" onClick={choose}>
      {text('设为默认模型')}
    </button>
  );
}

function saveEntry(entry) {
  const { settings, saveSettings } = appStore.getState();
  const before = settings.providers?.[entry.id];
  const patch = { providers: { ...settings.providers, [entry.id]: entry } };
  if (settings.chatProvider === entry.id && before?.model !== entry.model) patch.chatModel = '';
  saveSettings(patch, true);
}

function ProviderDetail({ entry, settings, hasKey, onKey }) {
  useLang();
  const [typed, setTyped] = useState('');
  // Every stored key starts the box afresh: nothing typed stays behind the saved state.
  const [stores, setStores] = useState(0);
  const [test, setTest] = useState(null);
  const [listing, setListing] = useState(null);
  const [fetched, setFetched] = useState([]);
  const [advanced, setAdvanced] = useState(!entry.needsKey);
  const busy = test?.busy || listing?.busy;

  const storeKey = async (key) => {
    try {
      await api.setApiKey(entry.id, key);
      onKey(key !== '');
      setTyped('');
      setStores((n) => n + 1);
    } catch (e) {
      appStore.getState().notify(errorMessage(e));
      throw e;
    }
  };
  // A key typed into the box but not saved yet is stored before the provider is asked.
  const keyFirst = async () => {
    if (entry.needsKey && typed.trim()) await storeKey(typed.trim());
  };

  const runTest = async () => {
    setTest({ busy: true });
    try {
      await keyFirst();
      const reply = await pingProvider(entry);
      setTest({ ok: true, text: text('可用 ✓ {reply}', { reply: String(reply ?? '').slice(0, 20) }) });
    } catch (e) {
      setTest({ ok: false, text: errorMessage(e) });
    }
  };

  const fetchModels = async () => {
    setListing({ busy: true });
    try {
      await keyFirst();
      const list = await api.listModels(entry);
      const ids = Array.isArray(list) ? list.filter((x) => typeof x === 'string') : [];
      setFetched(ids);
      setListing(ids.length ? null : { text: text('这个服务没有返回模型列表，请手动填写') });
    } catch (e) {
      setListing({ text: errorMessage(e) });
    }
  };

  const chips = [...new Set([...(entry.models ?? []), ...fetched.slice(0, 40)])];
  const edit = (patch) => saveEntry({ ...entry, ...patch });

  return (
    <div className="provider-detail">
      <div className="detail-head">
        <ProviderMark id={entry.id} name={entry.name} size={36} />
        <div>
          <h4>{text(entry.name)}</h4>
          <p className="set-note">
            {entry.needsKey
              ? text('用你自己的 API Key，按用量付费给服务商。Key 只存在本机钥匙串。')
              : text('在你电脑上运行的模型服务，不需要 Key。')}
          </p>
        </div>
      </div>
      {entry.needsKey && (
        <div className="detail-block">
          <div className="set-row">
            <strong>API Key</strong>
            {entry.keyUrl && (
              <button type="button" className="link" onClick={() => openUrl(entry.keyUrl).catch(() => {})}>
                {text('去官网申请')}
              </button>
            )}
          </div>
          <ApiKeyField key={stores} present={hasKey} onSave={storeKey} onType={setTyped} />
        </div>
      )}
      <div className="detail-block">
        <DefaultModelButton id={entry.id} isDefault={isDefault(settings, entry.id)} />
      </div>
      <div className="detail-block test-row">
        <button type="button" className="btn" disabled={busy} onClick={runTest}>
          {test?.busy && <LoaderCircle size={14} className="spin" aria-hidden="true" />}
          {text('测试连接')}
        </button>
        {test && !test.busy && (
          <span className={test.ok ? 'test-ok' : 'inline-error'} role="status">
            {test.text}
          </span>
        )}
      </div>
      <button type="button" className="expander-link" aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
        {advanced ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        {text('高级设置')}
      </button>
      {advanced && (
        <div className="advanced">
          <label className="set-row">
            <span>{text('接口类型')}</span>
            <select className="select" value={entry.protocol === 'anthropic' ? 'anthropic' : 'openai'} onChange={(e) => edit({ protocol: e.target.value })}>
              <option value="openai">{text('OpenAI 兼容')}</option>
              <option value="anthropic">Anthropic</option>
            </select>
          </label>
          <label className="set-row">
            <span>{text('接口地址')}</span>
            <input
              className="input"
              value={entry.baseUrl ?? ''}
              placeholder="https://…/v1"
              spellCheck={false}
              onChange={(e) => edit({ baseUrl: e.target.value })}
            />
          </label>
          <label className="set-row">
            <span>{text('模型')}</span>
            <input
              className="input"
              value={entry.model ?? ''}
              placeholder={text('模型名')}
              list={`models-${entry.id}`}
              spellCheck={false}
              onChange={(e) => edit({ model: e.target.value })}
            />
            <datalist id={`models-${entry.id}`}>
              {chips.map((m) => (
                <option key={m} value={m} />
              ))}
            </datalist>
          </label>
          {chips.length > 0 && (
            <div className="model-chips">
              {chips.map((m) => (
                <button key={m} type="button" className={`chip${m === entry.model ? ' on' : ''}`} aria-pressed={m === entry.model} onClick={() => edit({ model: m })}>
                  {m}
                </button>
              ))}
            </div>
          )}
          <div className="test-row">
            <button type="button" className="btn small" disabled={busy} onClick={fetchModels}>
              {listing?.busy && <LoaderCircle size={14} className="spin" aria-hidden="true" />}
              {text('获取模型列表')}
            </button>
            {listing?.text && (
              <span className="inline-error" role="status">
                {listing.text}
              </span>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

const nameOf = (settings, id) => {
  const p = settings.providers?.[id];
  return p ? text(p.name) : text('没有设置');
};

function SectionHead({ settings }) {
  useLang();
  const split = settings.chatProvider !== settings.translateProvider || settings.translateMode === 'google';
  if (split) {
    const b = settings.translateMode === 'google' ? text('谷歌翻译（免费）') : nameOf(settings, settings.translateProvider);
    return <p className="ai-head">{text('问答：{a} · 字幕翻译：{b}', { a: nameOf(settings, settings.chatProvider), b })}</p>;
  }
  return (
    <p className="ai-head">
      {text('当前：{name}', { name: nameOf(settings, settings.chatProvider) })}
      {' · '}
      {text('管问答、导读和翻译')}
    </p>
  );
}

function SeparateModels({ settings, keys }) {
  useLang();
  const split = settings.chatProvider !== settings.translateProvider || settings.translateMode === 'google';
  const [open, setOpen] = useState(split);
  const { saveSettings, notify } = appStore.getState();
  const save = (patch) => saveSettings(patch).catch((e) => notify(errorMessage(e)));
  const usable = Object.values(settings.providers ?? {}).filter((e) => e.protocol !== 'cli' && ready(e, keys));
  const choices = (current) => {
    const list = [...usable];
    const cur = settings.providers?.[current];
    if (cur && !list.includes(cur)) list.push(cur);
    return list;
  };
  const translateValue = settings.translateMode === 'google' ? 'google' : settings.translateProvider;
  return (
    <div className="separate-models">
      <button type="button" className="expander-link" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        {text('问答和翻译分别用不同模型')}
      </button>
      {open && (
        <div className="advanced">
          <label className="set-row">
            <span>{text('问答和导读')}</span>
            <select className="select" value={settings.chatProvider} onChange={(e) => save({ chatProvider: e.target.value, chatModel: '', modelChosen: true })}>
              {choices(settings.chatProvider).map((p) => (
                <option key={p.id} value={p.id}>
                  {text(p.name)}
                </option>
              ))}
            </select>
          </label>
          <label className="set-row">
            <span>{text('字幕翻译')}</span>
            <select
              className="select"
              aria-label={text('字幕翻译')}
              value={translateValue}
              onChange={(e) => {
                const v = e.target.value;
                save(v === 'google' ? { translateMode: 'google' } : { translateMode: 'auto', translateProvider: v, modelChosen: true });
              }}
            >
              <option value="google">{text('谷歌翻译（免费）')}</option>
              {choices(settings.translateProvider).map((p) => (
                <option key={p.id} value={p.id}>
                  {text(p.name)}
                </option>
              ))}
            </select>
          </label>
          {settings.translateMode !== 'google' && (
            <>
              <div className="set-row">
                <span>{text('翻译方式')}</span>
                <div className="segmented" role="radiogroup" aria-label={text('翻译方式')}>
                  {[
                    ['fast', text('快速')],
                    ['best', text('精翻')],
                  ].map(([v, label]) => (
                    <button key={v} type="button" role="radio" aria-checked={(settings.translateQuality ?? 'fast') === v} className={(settings.translateQuality ?? 'fast') === v ? 'on' : ''} onClick={() => save({ translateQuality: v })}>
                      {label}
                    </button>
                  ))}
                </div>
              </div>
              <p className="set-note">
                {settings.translateQuality === 'best' ? text('翻完再通读润色一遍，更准，时间和费用约多一倍。') : text('一遍翻完，最快。')}
              </p>
            </>
          )}
        </div>
      )}
    </div>
  );
}

export default function AiSettings() {
  useLang();
  const settings = useStore(appStore, (s) => s.settings);
  const [selected, setSelected] = useState(() => settings.chatProvider ?? 'deepseek');
  const entries = useMemo(() => Object.values(settings.providers ?? {}), [settings.providers]);
  const [keys, setKey] = useKeyStates(entries, selected);
  const entry = settings.providers?.[selected];
  return (
    <div className="set-tab ai-settings">
      <SectionHead settings={settings} />
      <div className="ai-columns">
        <ProviderList settings={settings} keys={keys} selected={selected} onSelect={setSelected} />
        {entry && entry.protocol !== 'cli' && (
          <ProviderDetail key={entry.id} entry={entry} settings={settings} hasKey={!!keys[entry.id]} onKey={(v) => setKey(entry.id, v)} />
        )}
      </div>
      <SeparateModels settings={settings} keys={keys} />
    </div>
  );
}
