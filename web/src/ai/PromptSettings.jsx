// The Q&A settings dialog: the global instruction and the quick prompts.
import { useState } from 'react';
import { Pencil, Trash2 } from 'lucide-react';
import { text } from '../shared/i18n.js';
import { appStore } from '../shared/appStore.js';
import { useStore } from '../shared/store.js';
import { Dialog } from '../shared/pieces.jsx';
import { ANSWER_STYLES, QUICK_PROMPT_LIMIT, appendStyle, quickPrompts } from './chatPrompts.js';

const INSTRUCTION_MAX = 4000;
const TITLE_MAX = 40;
const BODY_MAX = 2000;

function Editor({ prompt, onDone, onCancel }) {
  const [title, setTitle] = useState(prompt.title);
  const [body, setBody] = useState(prompt.body);
  const [error, setError] = useState(null);
  const done = () => {
    const t = title.trim();
    const b = body.trim();
    if (!t || !b) {
      setError(text('请填写名称和内容。'));
      return;
    }
    onDone({ ...prompt, title: t, body: b });
  };
  return (
    <div
      className="prompt-editor"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          onCancel();
        }
      }}
    >
      <label className="field">
        <span>{text('名称')}</span>
        <input
          autoFocus
          value={title}
          maxLength={TITLE_MAX}
          placeholder={text('例如：嘉宾的成长经历')}
          onChange={(e) => setTitle(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              e.currentTarget.closest('.prompt-editor').querySelector('textarea')?.focus();
            }
          }}
        />
      </label>
      <label className="field">
        <span>{text('点击后发送的内容')}</span>
        <textarea rows={4} value={body} maxLength={BODY_MAX} placeholder={text('写下你想问的问题，越具体，回答越有用。')} onChange={(e) => setBody(e.target.value)} />
      </label>
      {error && <p className="error">{error}</p>}
      <div className="row">
        <button type="button" className="btn primary small" onClick={done}>
          {text('完成')}
        </button>
        <button type="button" className="btn ghost small" onClick={onCancel}>
          {text('取消')}
        </button>
      </div>
    </div>
  );
}

export function PromptSettings({ onClose }) {
  const settings = useStore(appStore, (s) => s.settings);
  const save = appStore.getState().saveSettings;
  const [instruction, setInstruction] = useState(settings.chatPrompt ?? '');
  const [editing, setEditing] = useState(null);
  const list = quickPrompts(settings);
  const store = (next) => save({ quickPrompts: next });
  const setText = (v, now) => {
    const t = v.slice(0, INSTRUCTION_MAX);
    setInstruction(t);
    save(now ? { chatPrompt: t, chatPromptOn: true } : { chatPrompt: t }, !now);
  };
  return (
    <Dialog title={text('问答设置')} onClose={onClose}>
      <section className="set-section">
        <h3>{text('全局指令')}</h3>
        <label>
          <input type="checkbox" checked={settings.chatPromptOn} onChange={(e) => save({ chatPromptOn: e.target.checked })} /> {text('启用')}
        </label>
        <textarea
          rows={3}
          value={instruction}
          maxLength={INSTRUCTION_MAX}
          disabled={!settings.chatPromptOn}
          placeholder={text('例如：先给结论再展开；简洁，不说套话；术语保留英文原文。')}
          onChange={(e) => setText(e.target.value, false)}
        />
        <div className="chips">
          <span className="muted">{text('试试：')}</span>
          {ANSWER_STYLES.map((s) => (
            <button key={s} type="button" className="chip" onClick={() => setText(appendStyle(instruction, text(s)), true)}>
              {text(s)}
            </button>
          ))}
        </div>
        <p className="muted">{text('每次提问都会带上这段话，从下一个问题开始生效，已有回答不变。')}</p>
      </section>
      <section className="set-section">
        <h3>{text('快捷提示词')}</h3>
        <p className="muted">{text('显示在问答里，点一下就发送')}</p>
        {list.length === 0 && <p className="muted">{text('还没有快捷提示词。')}</p>}
        <ul className="prompt-list">
          {list.map((p) =>
            editing?.id === p.id ? (
              <li key={p.id}>
                <Editor prompt={p} onCancel={() => setEditing(null)} onDone={(np) => { store(list.map((x) => (x.id === np.id ? np : x))); setEditing(null); }} />
              </li>
            ) : (
              <li key={p.id}>
                <label>
                  <input type="checkbox" checked={p.enabled} onChange={(e) => store(list.map((x) => (x.id === p.id ? { ...x, enabled: e.target.checked } : x)))} />
                  {p.enabled ? text('在问答里显示') : text('已隐藏')}
                </label>
                <button type="button" className="prompt-text" onClick={() => setEditing(p)}>
                  <b>{p.title}</b> <span>{p.body}</span>
                </button>
                <button type="button" className="icon-btn" title={text('编辑')} aria-label={text('编辑')} onClick={() => setEditing(p)}>
                  <Pencil size={14} />
                </button>
                <button type="button" className="icon-btn" title={text('删除')} aria-label={text('删除')} onClick={() => store(list.filter((x) => x.id !== p.id))}>
                  <Trash2 size={14} />
                </button>
              </li>
            ),
          )}
        </ul>
        {editing?.isNew && (
          <Editor prompt={editing} onCancel={() => setEditing(null)} onDone={({ isNew, ...np }) => { store([...list, np]); setEditing(null); }} />
        )}
        <div className="row">
          <button
            type="button"
            className="btn small"
            disabled={list.length >= QUICK_PROMPT_LIMIT}
            title={list.length >= QUICK_PROMPT_LIMIT ? text('最多保留 {n} 条快捷提示词', { n: QUICK_PROMPT_LIMIT }) : undefined}
            onClick={() => setEditing({ id: `custom-${Date.now().toString(36)}`, title: '', body: '', enabled: true, isNew: true })}
          >
            {text('新建')}
          </button>
          {settings.quickPrompts !== null && (
            <button type="button" className="btn ghost small" onClick={() => save({ quickPrompts: null })}>
              {text('恢复内置提示词')}
            </button>
          )}
        </div>
      </section>
    </Dialog>
  );
}
