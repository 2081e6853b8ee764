import { useEffect, useRef, useState } from 'react';
import { Check, ChevronDown, Copy, Square, Volume2 } from 'lucide-react';
import { openUrl } from '../shared/bridge.js';
import { text } from '../shared/i18n.js';
import { appStore } from '../shared/appStore.js';
import { useStore } from '../shared/store.js';
import { PlugDrawing } from '../shared/pieces.jsx';
import { KeyStoreField } from '../shared/ApiKeyField.jsx';
import { initials } from './agents.js';
import { TTS_VOICES, makeReader } from './readAloud.js';

export function ProviderMark({ id, name, size = 28 }) {
  return (
    <span
      className="provider-mark"
      data-id={id}
      aria-hidden="true"
      style={{ width: size, height: size, fontSize: Math.round(size * 0.4), lineHeight: `${size}px` }}
    >
      {initials(text(name ?? id ?? ''))}
    </span>
  );
}

export function ModelMissingCard({ what, onLater }) {
  const connect = () => {
    const { settings, saveSettings, openSettings } = appStore.getState();
    if (!settings.chatProvider) saveSettings({ chatProvider: 'deepseek' });
    openSettings('model');
  };
  return (
    <div className="model-missing">
      <PlugDrawing />
      <h3>{text('{what}还差一个模型', { what: text(what) })}</h3>
      <p>{text('推荐 DeepSeek，国内直连，一集约 ¥0.1。Key 只保存在本机。')}</p>
      <div className="row">
        <button type="button" className="btn primary" onClick={connect}>
          {text('连接模型')}
        </button>
        <button type="button" className="btn ghost" onClick={onLater}>
          {text('稍后')}
        </button>
      </div>
    </div>
  );
}

export function CopyButton({ value, title }) {
  const [done, setDone] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(value());
      appStore.getState().notify(text('已复制'));
      setDone(true);
      setTimeout(() => setDone(false), 1400);
    } catch {
      appStore.getState().notify(text('复制失败，请重试'));
    }
  };
  return (
    <button type="button" className="icon-btn" title={title ?? text('复制')} aria-label={title ?? text('复制')} onClick={copy}>
      {done ? <Check size={14} /> : <Copy size={14} />}
    </button>
  );
}

const TTS_KEY_PAGE = 'https://console.volcengine.com/speech/new/setting/apikeys';

export const reader = makeReader(appStore);

export function ReadAloudButton({ source, title }) {
  const speaking = useStore(appStore, (s) => s.speaking);
  const voice = useStore(appStore, (s) => s.settings.ttsVoice);
  const [open, setOpen] = useState(false);
  const [custom, setCustom] = useState(() => !TTS_VOICES.some(([id]) => id === voice));
  const box = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const down = (e) => {
      if (box.current && !box.current.contains(e.target)) setOpen(false);
    };
    document.addEventListener('pointerdown', down);
    return () => document.removeEventListener('pointerdown', down);
  }, [open]);
  const start = () =>
    reader.read(source(), (msg) => {
      appStore.getState().notify(msg);
      if (msg.includes('Key')) setOpen(true);
    });
  const save = appStore.getState().saveSettings;
  const resource = useStore(appStore, (s) => s.settings.ttsResource);
  return (
    <div className="read-aloud" ref={box}>
      {speaking ? (
        <button type="button" className="btn ghost" onClick={() => reader.stop()}>
          <Square size={14} /> {text('停止朗读')}
        </button>
      ) : (
        <button type="button" className="btn ghost" title={title ?? text('朗读')} onClick={start}>
          <Volume2 size={14} /> {text('朗读')}
        </button>
      )}
      <button type="button" className="icon-btn" title={text('朗读设置')} aria-label={text('朗读设置')} onClick={() => setOpen((v) => !v)}>
        <ChevronDown size={14} />
      </button>
      {open && (
        <div className="pop read-aloud-pop" role="dialog" aria-label={text('朗读设置')}>
          <h4>{text('音色')}</h4>
          <div className="chips">
            {TTS_VOICES.map(([id, name]) => (
              <button
                key={id}
                type="button"
                className={id === voice ? 'chip on' : 'chip'}
                onClick={() => save({ ttsVoice: id, ttsResource: 'seed-tts-2.0' })}
              >
                {text(name)}
              </button>
            ))}
          </div>
          <h4>{text('豆包语音 Key')}</h4>
          <KeyStoreField name="tts.doubao" placeholder={text('填过豆包语音识别的可以留空')} />
          <div className="row">
            <button type="button" className="btn link" onClick={() => openUrl(TTS_KEY_PAGE)}>
              {text('获取 Key')}
            </button>
            <button type="button" className="btn link" onClick={() => setCustom((v) => !v)}>
              {text('自定义音色')}
            </button>
          </div>
          {custom && (
            <div className="custom-voice">
              <input
                defaultValue={TTS_VOICES.some(([id]) => id === voice) ? '' : voice}
                placeholder={text('复刻音色或其他音色的 ID')}
                onChange={(e) => {
                  const v = e.target.value.trim();
                  if (v) save({ ttsVoice: v }, true);
                }}
              />
              <label>
                <input
                  type="checkbox"
                  checked={resource === 'seed-icl-2.0'}
                  onChange={(e) => save({ ttsResource: e.target.checked ? 'seed-icl-2.0' : 'seed-tts-2.0' })}
                />
                {text('这是我复刻的声音')}
              </label>
            </div>
          )}
          <p className="muted">{text('朗读时文字会发送到豆包语音。')}</p>
        </div>
      )}
    </div>
  );
}
