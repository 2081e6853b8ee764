// The update card floating over the window, and the about tab's update status and button.
import { Loader2, RefreshCw, X } from 'lucide-react';
import { openUrl } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { text, useLang } from '../shared/i18n.js';
import { cardVisible, checkForUpdate, dismissUpdate, installUpdate, updateStore } from './updateStore.js';
import { DOWNLOAD_PAGE } from './links.js';

const pct = (p) => Math.round((p ?? 0) * 100);

export function downloadingTitle(progress) {
  return progress === null ? text('正在下载新版本…') : text('正在下载新版本 {pct}%', { pct: pct(progress) });
}

export default function UpdateCard() {
  useLang();
  const s = useStore(updateStore);
  if (!cardVisible(s)) return null;
  let title;
  let note = '';
  if (s.phase === 'ready' || s.phase === 'installing') {
    title = text('Vernair {version} 已下载好', { version: s.version });
    note = text('重启即可完成更新，播放进度会保留');
  } else if (s.phase === 'downloading') title = downloadingTitle(s.progress);
  else if (s.phase === 'error') {
    title = text('更新没有完成');
    note = s.error;
  } else {
    title = text('Vernair {version} 可以更新了', { version: s.version });
    note = text('更新后会自动重启，播放进度会保留');
  }
  const busy = s.phase === 'downloading' || s.phase === 'installing';
  return (
    <div className="update-card" role="status" aria-live="polite">
      <div className="update-card-head">
        <span className="update-card-title">{title}</span>
        {busy ? (
          <Loader2 className="spin" size={16} aria-hidden="true" />
        ) : (
          <button type="button" className="icon-btn small" title={text('稍后')} aria-label={text('稍后')} onClick={dismissUpdate}>
            <X size={16} />
          </button>
        )}
      </div>
      {note && <p className="update-card-note">{note}</p>}
      {s.phase === 'downloading' && (
        <div className="update-bar" aria-hidden="true">
          <span style={{ width: `${s.progress === null ? 8 : pct(s.progress)}%` }} />
        </div>
      )}
      {s.phase === 'available' && (
        <button type="button" className="btn primary" onClick={installUpdate}>
          {text('更新并重启')}
        </button>
      )}
      {s.phase === 'ready' && (
        <button type="button" className="btn primary" onClick={installUpdate}>
          {text('立即重启')}
        </button>
      )}
      {s.phase === 'error' && (
        <button type="button" className="btn" onClick={() => openUrl(DOWNLOAD_PAGE).catch(() => {})}>
          {text('去官网下载')}
        </button>
      )}
    </div>
  );
}

export function UpdateStatus() {
  useLang();
  const s = useStore(updateStore);
  switch (s.phase) {
    case 'latest':
      return <p className="update-status">{text('已经是最新版本')}</p>;
    case 'available':
      return <p className="update-status">{text('Vernair {version} 可以更新了', { version: s.version })}</p>;
    case 'ready':
      return <p className="update-status">{text('Vernair {version} 已下载好，重启即可完成更新', { version: s.version })}</p>;
    case 'downloading':
      return <p className="update-status">{downloadingTitle(s.progress)}</p>;
    case 'error':
      return (
        <p className="update-status">
          {text('检查更新失败：{error}', { error: s.error })}{' '}
          <button type="button" className="link-btn" onClick={() => openUrl(DOWNLOAD_PAGE).catch(() => {})}>
            {text('去官网下载')}
          </button>
        </p>
      );
    default:
      return null;
  }
}

export function UpdateButton() {
  useLang();
  const phase = useStore(updateStore, (s) => s.phase);
  if (phase === 'available')
    return (
      <button type="button" className="btn primary" onClick={installUpdate}>
        {text('更新并重启')}
      </button>
    );
  if (phase === 'ready')
    return (
      <button type="button" className="btn primary" onClick={installUpdate}>
        {text('立即重启以更新')}
      </button>
    );
  const busy = phase === 'checking' || phase === 'downloading' || phase === 'installing';
  return (
    <button type="button" className="btn" disabled={busy} onClick={() => checkForUpdate(true)}>
      <RefreshCw size={14} className={busy ? 'spin' : undefined} /> {text('检查更新')}
    </button>
  );
}
