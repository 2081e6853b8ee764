// The composer's model picker, and whether the chat model is ready to answer.
import { useEffect, useRef, useState } from 'react';
import { Check, ChevronDown } from 'lucide-react';
import { api } from '../shared/bridge.js';
import { text } from '../shared/i18n.js';
import { appStore } from '../shared/appStore.js';
import { useStore } from '../shared/store.js';
import { providerFor } from '../shared/settings.js';
import { modelReadyFor } from '../translation/translation.js';
import { agentKindOf, agentStore } from './agents.js';
import { filterModels } from './chatPrompts.js';

async function hasKey(id) {
  try {
    return (await api.hasApiKey(id)) === true;
  } catch {
    return false;
  }
}

// Asked when the panel opens, when the settings change and when the settings dialog closes.
export function useModelReady(settings, settingsOpen) {
  const [ready, setReady] = useState(true);
  useEffect(() => {
    if (settingsOpen) return undefined;
    let live = true;
    modelReadyFor('chat').then(
      (r) => live && setReady(r),
      () => live && setReady(false),
    );
    return () => {
      live = false;
    };
  }, [settings, settingsOpen]);
  return ready;
}

const uniq = (list) => [...new Set(list.filter((m) => m !== undefined && m !== null))];

export async function pickerCandidates(settings, found) {
  const providers = Object.values(settings.providers ?? {});
  const detected = new Map((found ?? []).map((a) => [a.kind, a]));
  const groups = [];
  for (const p of providers) {
    const kind = agentKindOf(p);
    const isChat = p.id === settings.chatProvider;
    if (kind) {
      const a = detected.get(kind);
      if (!a || a.login === 'needsLogin') continue;
      const models = uniq(['', isChat && settings.chatModel ? settings.chatModel : undefined, ...(p.models ?? [])].filter((m, i) => i === 0 || m));
      groups.push({ provider: p, models });
      continue;
    }
    if (!String(p.baseUrl ?? '').trim() || !String(p.model ?? '').trim()) continue;
    if (p.needsKey ? !(await hasKey(p.id)) : !(isChat || p.id === settings.translateProvider)) continue;
    const models = uniq([p.model, isChat && settings.chatModel ? settings.chatModel : undefined, ...(p.models ?? [])].filter(Boolean));
    groups.push({ provider: p, models });
  }
  groups.sort((a, b) => (b.provider.id === settings.chatProvider) - (a.provider.id === settings.chatProvider));
  return groups;
}

const lastSegment = (m) => String(m ?? '').split('/').pop();

export function ModelPicker({ settings, ready }) {
  const found = useStore(agentStore, (s) => s.found);
  const settingsOpen = useStore(appStore, (s) => s.settingsOpen);
  const [groups, setGroups] = useState(null);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const box = useRef(null);
  const { providers, chatProvider, translateProvider, chatModel } = settings;
  useEffect(() => {
    if (settingsOpen) return undefined;
    let live = true;
    setGroups(null);
    pickerCandidates(settings, found).then((g) => live && setGroups(g));
    return () => {
      live = false;
    };
  }, [providers, chatProvider, translateProvider, chatModel, found, settingsOpen]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!open) return undefined;
    const down = (e) => box.current && !box.current.contains(e.target) && setOpen(false);
    document.addEventListener('pointerdown', down);
    return () => document.removeEventListener('pointerdown', down);
  }, [open]);
  const current = providerFor(settings, 'chat');
  if (groups && groups.length === 0)
    return (
      <button type="button" className="btn ghost model-trigger" onClick={() => appStore.getState().openSettings('model')}>
        {text('连接模型')}
      </button>
    );
  const shown = filterModels(groups ?? [], query);
  const rows = shown.flatMap((g) => g.models.map((m) => ({ provider: g.provider, model: m })));
  const isCurrent = (r) => r.provider.id === chatProvider && (r.model === (chatModel || r.provider.model) || (!chatModel && r.model === r.provider.model));
  const currentIndex = Math.max(0, rows.findIndex(isCurrent));
  const pick = (r) => {
    appStore.getState().saveSettings({
      chatProvider: r.provider.id,
      chatModel: r.model === r.provider.model ? '' : r.model,
      modelChosen: true,
    });
    setOpen(false);
  };
  const label = lastSegment(current?.model) || text(current?.name ?? '') || text('选择模型');
  const title = text('{name} · {model}（切换后从下一个问题开始生效）', {
    name: text(current?.name ?? ''),
    model: current?.model || text('默认模型'),
  });
  const onKey = (e) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const n = rows.length;
      if (n) setActive((a) => (a + (e.key === 'ArrowDown' ? 1 : n - 1)) % n);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (rows[active]) pick(rows[active]);
    } else if (e.key === 'Escape') setOpen(false);
  };
  let row = -1;
  return (
    <div className="model-picker" ref={box}>
      <button
        type="button"
        className="btn ghost model-trigger"
        title={title}
        disabled={!ready || groups === null}
        onClick={() => {
          setQuery('');
          setActive(currentIndex);
          setOpen((v) => !v);
        }}
      >
        {label} <ChevronDown size={12} />
      </button>
      {open && (
        <div className="pop picker" role="listbox" onKeyDown={onKey}>
          <input
            autoFocus
            value={query}
            placeholder={text('搜索模型')}
            onChange={(e) => {
              setQuery(e.target.value);
              setActive(e.target.value ? 0 : currentIndex);
            }}
          />
          {rows.length === 0 && <p className="muted">{text('没有匹配的模型')}</p>}
          {shown.map((g) => (
            <div key={g.provider.id} className="picker-group">
              <h5>{text(g.provider.name ?? g.provider.id)}</h5>
              {g.models.map((m) => {
                row += 1;
                const r = { provider: g.provider, model: m };
                const at = row;
                return (
                  <button key={m || '-'} type="button" role="option" aria-selected={isCurrent(r)} className={at === active ? 'active' : undefined} onClick={() => pick(r)}>
                    {m || text('默认模型')} {isCurrent(r) && <Check size={12} />}
                  </button>
                );
              })}
            </div>
          ))}
          <button type="button" className="btn link" onClick={() => appStore.getState().openSettings('model')}>
            {text('添加或管理模型')}
          </button>
        </div>
      )}
    </div>
  );
}
