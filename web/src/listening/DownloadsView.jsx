// The downloads view, and the storage section of the settings dialog.
import { useEffect, useMemo, useState } from 'react';
import { FolderOpen, Trash2 } from 'lucide-react';
import { api } from '../shared/bridge.js';
import { appStore, askConfirm } from '../shared/appStore.js';
import { downloadsStore, removeAllDownloads } from './downloadsStore.js';
import { formatBytes, formatClock, formatRelativeDate } from '../shared/format.js';
import { showDisplayName } from '../shared/catalogue/discover.js';
import { text, useLang } from '../shared/i18n.js';
import { playEpisode } from './player.js';
import { useStore } from '../shared/store.js';
import { EmptyState, ListPlaceholder, TranslatedText, TrayDrawing } from '../shared/pieces.jsx';
import DownloadButton from './DownloadButton.jsx';

// Active downloads in the order they began, then saved ones newest first, once each.
export function downloadIds(state) {
  const saved = Object.values(state.saved).sort((a, b) => (b.savedAt ?? 0) - (a.savedAt ?? 0));
  const ids = [...state.order.filter((id) => Object.hasOwn(state.active, id))];
  for (const r of saved) if (!ids.includes(r.episodeId)) ids.push(r.episodeId);
  return ids;
}

const confirmClearAll = () =>
  askConfirm({
    title: text('删除全部已下载的音频？'),
    message: text('字幕、精读和收听进度都会保留。'),
    ok: text('全部删除'),
    danger: true,
  });

function EpisodeRow({ episode }) {
  useLang();
  const shows = useStore(appStore, (s) => s.shows);
  const showTitle = shows.find((s) => s.id === episode.showId)?.title ?? episode.showTitle;
  const meta = [
    episode.showId !== 'single' && showTitle ? showDisplayName(showTitle) : null,
    formatRelativeDate(episode.published),
    episode.duration ? formatClock(episode.duration) : null,
  ].filter(Boolean);
  return (
    <li className="dl-row">
      <button type="button" className="ep-row-main" onClick={() => appStore.getState().openEpisode(episode)}>
        <span className="ep-row-meta">{meta.join(' · ')}</span>
        <TranslatedText text={episode.title} as="span" className="ep-row-title" />
      </button>
      <button type="button" className="btn small" onClick={() => playEpisode(episode)}>
        {text('播放')}
      </button>
      <DownloadButton episode={episode} />
    </li>
  );
}

export default function DownloadsView() {
  useLang();
  const state = useStore(downloadsStore);
  const ids = useMemo(() => downloadIds(state), [state]);
  const key = ids.join('\n');
  const [episodes, setEpisodes] = useState(null);
  useEffect(() => {
    let live = true;
    const list = key ? key.split('\n') : [];
    Promise.all(list.map((id) => api.getEpisode(id).catch(() => null))).then((eps) => {
      if (live) setEpisodes(eps.filter(Boolean));
    });
    return () => {
      live = false;
    };
  }, [key]);
  const saved = Object.values(state.saved);
  const bytes = saved.reduce((n, r) => n + (Number(r.bytes) || 0), 0);
  return (
    <div className="page downloads-page">
      <div className="page-head">
        <h1 className="page-title">{text('已下载')}</h1>
        <div className="page-actions">
          <button type="button" className="btn small" onClick={() => api.openDataFolder('downloads').catch(() => {})}>
            <FolderOpen size={15} />
            {text('打开文件夹')}
          </button>
          {saved.length > 0 && (
            <button
              type="button"
              className="btn small danger"
              onClick={async () => {
                if (await confirmClearAll()) await removeAllDownloads();
              }}
            >
              <Trash2 size={15} />
              {text('全部删除')}
            </button>
          )}
        </div>
      </div>
      <p className="muted page-sub">
        {saved.length > 0
          ? text('{n} 集 · 占用 {size} · 没有网络也能听', { n: saved.length, size: formatBytes(bytes) })
          : text('在单集页点下载按钮，就能离线收听')}
      </p>
      {ids.length === 0 ? (
        <EmptyState drawing={<TrayDrawing />} title={text('还没有下载')} note={text('喜欢的单集存到本机，出门没网也能接着听')} />
      ) : episodes === null ? (
        <ListPlaceholder thumbs={false} />
      ) : (
        <ul className="dl-list">
          {episodes.map((e) => (
            <EpisodeRow key={e.id} episode={e} />
          ))}
        </ul>
      )}
    </div>
  );
}

const sizeText = (v) => (v === undefined ? '…' : v === 0 ? '0 MB' : formatBytes(v));

export function StorageSection({ onModels }) {
  useLang();
  const saved = useStore(downloadsStore, (s) => s.saved);
  const [info, setInfo] = useState({});
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    api.storageInfo().then(
      (r) => live && r && setInfo(r),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [saved, round]);
  const again = () => setRound((n) => n + 1);
  const n = Object.keys(saved).length;
  const open = (kind) => api.openDataFolder(kind).catch(() => {});
  const rows = [
    {
      id: 'downloads',
      name: text('离线下载'),
      note: n > 0 ? text('{n} 集音频，没有网络也能听', { n }) : text('在单集页点下载按钮，就能离线收听'),
      size: info.downloads,
      actions: (
        <>
          <button type="button" className="btn small" onClick={() => open('downloads')}>
            {text('打开文件夹')}
          </button>
          {n > 0 && (
            <button
              type="button"
              className="btn small"
              onClick={() => {
                appStore.getState().set({ settingsOpen: false });
                appStore.getState().go({ kind: 'downloads' });
              }}
            >
              {text('查看')}
            </button>
          )}
          {n > 0 && (
            <button
              type="button"
              className="icon-btn small"
              title={text('全部删除')}
              aria-label={text('全部删除')}
              onClick={async () => {
                if (await confirmClearAll()) {
                  await removeAllDownloads();
                  again();
                }
              }}
            >
              <Trash2 size={15} />
            </button>
          )}
        </>
      ),
    },
    {
      id: 'models',
      name: text('语音识别模型'),
      note: text('本机识别用的模型，在「语音识别」里下载或删除'),
      size: info.models,
      actions: (
        <>
          <button type="button" className="btn small" onClick={() => open('models')}>
            {text('打开文件夹')}
          </button>
          <button type="button" className="btn small" onClick={() => onModels?.()}>
            {text('管理')}
          </button>
        </>
      ),
    },
    {
      id: 'library',
      name: text('节目库'),
      note: text('订阅、字幕、翻译、精读和收听进度'),
      size: info.library,
      actions: (
        <button type="button" className="btn small" onClick={() => open('data')}>
          {text('打开文件夹')}
        </button>
      ),
    },
  ];
  if (info.temp > 0) {
    rows.push({
      id: 'temp',
      name: text('临时文件'),
      note: text('中断的识别留下的音频，可以放心清理'),
      size: info.temp,
      actions: (
        <button type="button" className="btn small" onClick={() => api.clearTemp().then(again, again)}>
          {text('清理')}
        </button>
      ),
    });
  }
  return (
    <div className="storage">
      {rows.map((r) => (
        <div className="storage-row" key={r.id} data-row={r.id}>
          <div className="storage-text">
            <div className="storage-name">{r.name}</div>
            <div className="storage-note muted">{r.note}</div>
          </div>
          <div className="storage-size">{sizeText(r.size)}</div>
          <div className="storage-actions">{r.actions}</div>
        </div>
      ))}
    </div>
  );
}
