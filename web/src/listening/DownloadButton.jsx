// The episode's download button: start, progress circle (click cancels), check mark with menu.
import { useState } from 'react';
import { Download } from 'lucide-react';
import { api, errorMessage } from '../shared/bridge.js';
import { appStore, askConfirm } from '../shared/appStore.js';
import { cancelDownload, downloadsStore, removeDownload, startDownload } from './downloadsStore.js';
import { formatBytes } from '../shared/format.js';
import { text, useLang } from '../shared/i18n.js';
import { useStore } from '../shared/store.js';

const R = 7;
const LEN = 2 * Math.PI * R;

export function ProgressCircle({ progress }) {
  const unknown = progress === null || progress === undefined;
  const share = unknown ? 0.25 : Math.min(1, Math.max(0, progress));
  return (
    <svg className={`dl-ring${unknown ? ' spinning' : ''}`} viewBox="0 0 18 18" width="18" height="18" aria-hidden="true">
      <circle cx="9" cy="9" r={R} className="dl-ring-track" />
      <circle
        cx="9"
        cy="9"
        r={R}
        className="dl-ring-fill"
        strokeDasharray={`${LEN * share} ${LEN}`}
        transform="rotate(-90 9 9)"
      />
    </svg>
  );
}

export function CheckMark({ fresh }) {
  return (
    <svg className={`dl-check${fresh ? ' fresh' : ''}`} viewBox="0 0 18 18" width="18" height="18" aria-hidden="true">
      <circle cx="9" cy="9" r="8" />
      <path d="M5.5 9.2l2.3 2.3 4.7-4.9" />
    </svg>
  );
}

export default function DownloadButton({ episode }) {
  useLang();
  const progress = useStore(downloadsStore, (s) => s.active[episode.id]);
  const isActive = useStore(downloadsStore, (s) => Object.hasOwn(s.active, episode.id));
  const record = useStore(downloadsStore, (s) => s.saved[episode.id]);
  const [menu, setMenu] = useState(false);
  if (!episode.audioUrl && !episode.videoId) return null;

  if (isActive) {
    const title =
      progress === null || progress === undefined
        ? text('正在下载，点一下取消')
        : text('已下载 {pct}%，点一下取消', { pct: Math.round(progress * 100) });
    return (
      <button type="button" className="icon-btn dl-btn busy" title={title} aria-label={title} onClick={() => cancelDownload(episode.id)}>
        <ProgressCircle progress={progress} />
      </button>
    );
  }

  if (record) {
    const size = formatBytes(record.bytes);
    const label = text('已下载 · {size}', { size });
    const fresh = Date.now() - (record.savedAt ?? 0) < 5000;
    const reveal = () => {
      setMenu(false);
      api.revealDownload(episode.id).catch((e) => appStore.getState().notify(errorMessage(e)));
    };
    const manage = () => {
      setMenu(false);
      appStore.getState().go({ kind: 'downloads' });
    };
    const remove = async () => {
      setMenu(false);
      const ok = await askConfirm({
        title: text('删除这一集已下载的音频？'),
        message: text('之后在线播放，字幕和进度都会保留。'),
        ok: text('删除'),
        danger: true,
      });
      if (ok) await removeDownload(episode.id);
    };
    return (
      <div className="dl-wrap" onMouseLeave={() => setMenu(false)}>
        <button
          type="button"
          className="icon-btn dl-btn done"
          title={label}
          aria-label={label}
          aria-haspopup="menu"
          aria-expanded={menu}
          onClick={() => setMenu(!menu)}
        >
          <CheckMark fresh={fresh} />
        </button>
        {menu && (
          <div className="menu dl-menu" role="menu">
            <div className="menu-note">{label}</div>
            <button type="button" role="menuitem" onClick={reveal}>
              {text('在文件夹中显示')}
            </button>
            <button type="button" role="menuitem" onClick={manage}>
              {text('管理全部下载')}
            </button>
            <button type="button" role="menuitem" className="danger" onClick={remove}>
              {text('删除下载')}
            </button>
          </div>
        )}
      </div>
    );
  }

  const title = episode.audioUrl ? text('下载，离线也能听') : text('下载音频，离线也能听');
  return (
    <button type="button" className="icon-btn dl-btn" title={title} aria-label={title} onClick={() => startDownload(episode)}>
      <Download size={18} />
    </button>
  );
}
