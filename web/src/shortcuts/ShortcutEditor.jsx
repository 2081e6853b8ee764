// The "快捷键" expander of the general tab: change, add or remove each action's keys.
import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { useStore } from '../shared/store.js';
import { text, useLang } from '../shared/i18n.js';
import { ACTIONS, RESERVED, comboFromEvent, displayCombo, effectiveKeys } from './shortcuts.js';
import { MAX_KEYS, isChanged, moveCombo, recordCombo, removeCombo, resetAction } from './keysEditor.js';

const TABLE = { actions: ACTIONS, reserved: RESERVED };
const NONE = {};
const BACK_STEPS = [5, 10, 15, 30];
const FORWARD_STEPS = [10, 15, 30, 60];

const groupsOf = (actions) => [...new Set(actions.map((a) => a.group))];

function StepLabel({ id }) {
  const settings = useStore(appStore, (s) => s.settings);
  const back = id === 'back';
  const key = back ? 'skipBack' : 'skipForward';
  const value = settings[key] ?? (back ? 15 : 30);
  return (
    <span className="keys-label">
      {back ? text('后退') : text('前进')}{' '}
      <select
        aria-label={back ? text('后退') : text('前进')}
        value={value}
        onChange={(e) => appStore.getState().saveSettings({ [key]: Number(e.target.value) })}
      >
        {(back ? BACK_STEPS : FORWARD_STEPS).map((n) => (
          <option key={n} value={n}>
            {text('{n} 秒', { n })}
          </option>
        ))}
      </select>
    </span>
  );
}

export default function ShortcutEditor() {
  useLang();
  const stored = useStore(appStore, (s) => s.settings.shortcuts);
  const shortcuts = stored ?? NONE;
  const [rec, setRec] = useState(null); // { id, index } (index null: adding)
  const [note, setNote] = useState(null); // { id, text, move? }
  const save = (next) => appStore.getState().saveSettings({ shortcuts: next });

  useEffect(() => {
    if (!rec) return undefined;
    const onKey = (e) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === 'Escape') {
        setRec(null);
        return;
      }
      if (e.key === 'Backspace' || e.key === 'Delete') {
        if (rec.index !== null) save(removeCombo(TABLE, shortcuts, rec.id, rec.index));
        setRec(null);
        return;
      }
      const combo = comboFromEvent(e);
      if (!combo) return;
      const r = recordCombo(TABLE, shortcuts, rec.id, rec.index, combo);
      const shown = displayCombo(combo);
      if (r.kind === 'reserved') setNote({ id: rec.id, text: text('{key} 是系统快捷键，不能用', { key: shown }) });
      else if (r.kind === 'taken')
        setNote({
          id: rec.id,
          text: text('{key} 已经用于「{action}」', { key: shown, action: text(r.action.label) }),
          move: { from: r.action.id, combo },
        });
      else {
        if (r.kind === 'saved') save(r.shortcuts);
        setNote(null);
      }
      setRec(null);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [rec, shortcuts]);

  const anyChanged = ACTIONS.some((a) => Array.isArray(shortcuts[a.id]));
  return (
    <div className="keys-editor">
      <p className="set-note">{text('点按键可以改成你习惯的组合，按 Esc 取消，按 ⌫ 删除。单个字母只在没有输入文字时生效。')}</p>
      {anyChanged && (
        <button type="button" className="btn small" onClick={() => save({})}>
          {text('全部恢复默认')}
        </button>
      )}
      {groupsOf(ACTIONS).map((g) => (
        <section key={g} className="keys-group">
          <h4>{text(g)}</h4>
          {ACTIONS.filter((a) => a.group === g).map((a) => {
            const keys = effectiveKeys(a, shortcuts);
            const recording = (i) => rec && rec.id === a.id && rec.index === i;
            return (
              <div key={a.id} className="keys-row">
                <div className="keys-line">
                  {a.id === 'back' || a.id === 'forward' ? <StepLabel id={a.id} /> : <span className="keys-label">{text(a.label)}</span>}
                  <span className="keys-combos">
                    {keys.map((k, i) => (
                      <button
                        key={`${k}-${i}`}
                        type="button"
                        className={`kbd-btn${recording(i) ? ' recording' : ''}`}
                        data-key-recorder=""
                        data-recording={recording(i) ? 'true' : 'false'}
                        title={text('点击后按下新的组合')}
                        onClick={() => setRec({ id: a.id, index: i })}
                      >
                        {recording(i) ? text('请按键…') : displayCombo(k)}
                      </button>
                    ))}
                    {keys.length < MAX_KEYS && (
                      <button
                        type="button"
                        className={`kbd-btn add${recording(null) ? ' recording' : ''}`}
                        data-key-recorder=""
                        data-recording={recording(null) ? 'true' : 'false'}
                        onClick={() => setRec({ id: a.id, index: null })}
                      >
                        {recording(null) ? text('请按键…') : text('再加一个')}
                      </button>
                    )}
                    {isChanged(TABLE, shortcuts, a.id) && (
                      <button type="button" className="link-btn" onClick={() => save(resetAction(shortcuts, a.id))}>
                        {text('恢复默认')}
                      </button>
                    )}
                  </span>
                </div>
                {note && note.id === a.id && (
                  <div className="keys-note" role="alert">
                    <span>{note.text}</span>
                    {note.move && (
                      <button
                        type="button"
                        className="link-btn"
                        onClick={() => {
                          save(moveCombo(TABLE, shortcuts, a.id, note.move.from, note.move.combo));
                          setNote(null);
                        }}
                      >
                        {text('改给这里用')}
                      </button>
                    )}
                    <button type="button" className="icon-btn small" title={text('关闭')} aria-label={text('关闭')} onClick={() => setNote(null)}>
                      <X size={14} />
                    </button>
                  </div>
                )}
              </div>
            );
          })}
        </section>
      ))}
    </div>
  );
}
