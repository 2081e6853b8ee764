// Recently played episodes and the favourites, which can be played as a queue.
import { useState } from 'react';
import { appStore } from '../shared/appStore.js';
import { api } from '../shared/bridge.js';
import { favoritesStore } from '../listening/favoritesStore.js';
import { useStore } from '../shared/store.js';
import { text, useLang } from '../shared/i18n.js';
import { isFinished } from './episodes.js';
import { playList } from './play.js';
import { useLoad } from './useLoad.js';
import { EmptyState, TrayDrawing } from '../shared/pieces.jsx';
import { EpisodeList } from './EpisodeList.jsx';
import { useFavouriteEpisodes } from './HomePage.jsx';

export default function RecentPage() {
  useLang();
  const { favorites, episodes: favs } = useFavouriteEpisodes(0);
  const hasCurrent = useStore(appStore, (s) => !!s.current);
  const queue = useStore(favoritesStore, (s) => s.queue);
  // Follows the favourites as they load until the user picks a tab.
  const [picked, setTab] = useState(null);
  const tab = picked ?? (favorites.length > 0 && !hasCurrent ? 'favs' : 'recent');
  const recent = useLoad(() => api.recentEpisodes(), []);
  const open = (favs ?? []).filter((ep) => !isFinished(ep));
  return (
    <div className="recent-page">
      <h1 className="page-title">{text('接下来听')}</h1>
      <div className="list-head">
        <div className="tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === 'recent'} className={`tab${tab === 'recent' ? ' on' : ''}`} onClick={() => setTab('recent')}>
            {text('最近播放')}
          </button>
          <button type="button" role="tab" aria-selected={tab === 'favs'} className={`tab${tab === 'favs' ? ' on' : ''}`} onClick={() => setTab('favs')}>
            {text('收藏')}
            {favorites.length > 0 && ` ${favorites.length}`}
          </button>
        </div>
        {tab === 'favs' && open.length > 0 && (
          <button type="button" className="btn small" onClick={() => playList(open)}>
            {text('全部播放（{n} 集）', { n: open.length })}
          </button>
        )}
        {tab === 'favs' && queue.length > 0 && (
          <button type="button" className="btn small" onClick={() => favoritesStore.setState({ queue: [] })}>
            {text('清空待播（{n}）', { n: queue.length })}
          </button>
        )}
      </div>
      {tab === 'recent' ? (
        <EpisodeList episodes={recent.data ?? undefined} error={recent.error} onRetry={recent.retry} showNames grouped={false} />
      ) : favs && favs.length === 0 ? (
        <EmptyState drawing={<TrayDrawing />} title={text('还没有收藏')} note={text('在单集页点书签按钮收藏，之后可以在这里按顺序连着听')} />
      ) : (
        <EpisodeList episodes={favs ?? undefined} showNames grouped={false} />
      )}
    </div>
  );
}
