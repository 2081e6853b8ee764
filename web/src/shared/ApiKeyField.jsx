// The one box through which a service's API key goes into the desktop secret store.
import { useEffect, useRef, useState } from 'react';
import { Check, Trash2 } from 'lucide-react';
import { appStore } from './appStore.js';
import { api, errorMessage } from './bridge.js';
import { text, useLang } from './i18n.js';

// `present` says whether a key is stored; `onSave(key)` stores one (the empty text deletes it).
// `onType` hears the typed, unsaved text, for owners that store it before using the service.
export function ApiKeyField({ present, onSave, placeholder, onType }) {
  useLang();
  // Replacing: the user chose to swap a stored key; without a stored key the box edits.
  const [replacing, setReplacing] = useState(false);
  const [value, setValue] = useState('');
  const input = useRef(null);
  const editing = !present || replacing;
  useEffect(() => {
    if (replacing) input.current?.focus();
  }, [replacing]);

  if (present && !editing) {
    return (
      <div className="key-box saved" title={text('存于系统钥匙串')}>
        <Check size={14} className="key-ok" />
        <span>{text('已保存')}</span>
        <span className="key-dots">••••••••</span>
        <button
          type="button"
          className="btn small"
          onClick={() => {
            // A replacement starts from nothing: text typed before the key was stored must
            // not be glued to the new key.
            setValue('');
            onType?.('');
            setReplacing(true);
          }}
        >
          {text('更换')}
        </button>
        <button type="button" className="icon-btn small" aria-label={text('删除 Key')} title={text('删除 Key')} onClick={() => Promise.resolve(onSave('')).catch(() => {})}>
          <Trash2 size={14} />
        </button>
      </div>
    );
  }
  const save = async () => {
    const key = value.trim();
    if (!key) return;
    try {
      await onSave(key);
    } catch {
      return; // the owner has said why; the typed key stays for another try
    }
    setValue('');
    onType?.('');
    setReplacing(false);
  };
  return (
    <div className="key-box editing">
      <input
        ref={input}
        className="input"
        type="password"
        value={value}
        autoComplete="off"
        spellCheck={false}
        placeholder={placeholder ?? text('粘贴 API Key')}
        onChange={(e) => {
          setValue(e.target.value);
          onType?.(e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') save();
        }}
      />
      <button type="button" className="btn small primary" disabled={!value.trim()} onClick={save}>
        {text('保存')}
      </button>
      {present && (
        <button
          type="button"
          className="btn small ghost"
          onClick={() => {
            setValue('');
            setReplacing(false);
          }}
        >
          {text('取消')}
        </button>
      )}
    </div>
  );
}

// The key box bound to a key name in the secret store.
export function KeyStoreField({ name, placeholder }) {
  const [present, setPresent] = useState(false);
  useEffect(() => {
    let live = true;
    api.hasApiKey(name).then(
      (has) => live && setPresent(!!has),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [name]);
  const onSave = async (key) => {
    try {
      await api.setApiKey(name, key);
      setPresent(key !== '');
    } catch (e) {
      appStore.getState().notify(errorMessage(e));
      throw e;
    }
  };
  return <ApiKeyField present={present} onSave={onSave} placeholder={placeholder} />;
}
