// The episode page: the episode with its audio and subtitles under the cover, and the
// subtitle panel beside it.
import { useEffect, useRef } from 'react';
import { ArrowLeft } from 'lucide-react';
import { appStore, registerPlayer, unregisterPlayer } from '../appStore.js';
import { useStore } from '../store.js';
import { text, useLang } from '../i18n.js';
import { formatDuration, formatRelativeDate, htmlToText } from '../format.js';
import { useEpisodeLoader } from '../episodeLoader.js';
import SubtitlePanel from './SubtitlePanel.jsx';
import { AudioSubtitles } from './SubtitleOverlay.jsx';
import { EmptyState, EpisodePlaceholder, FlatDrawing, ShowName } from './pieces.jsx';

function AudioPlayer({ episode }) {
  const el = useRef(null);
  useEffect(() => {
    const a = el.current;
    if (!a) return undefined;
    const id = episode.id;
    const isCurrent = () => appStore.getState().current?.id === id;
    const handle = {
      episodeId: id,
      seek: (t) => {
        a.currentTime = t;
        a.play().catch(() => {});
      },
      toggle: () => (a.paused ? a.play().catch(() => {}) : a.pause()),
      play: () => a.play().catch(() => {}),
      setRate: (r) => {
        a.playbackRate = r;
      },
    };
    const tick = () => {
      if (isCurrent()) appStore.setState({ time: a.currentTime, length: Number.isFinite(a.duration) ? a.duration : 0 });
    };
    const onPlay = () => {
      if (!isCurrent()) appStore.getState().load(episode);
      appStore.setState({ playing: true });
    };
    const onPause = () => isCurrent() && appStore.setState({ playing: false });
    a.addEventListener('timeupdate', tick);
    a.addEventListener('seeked', tick);
    a.addEventListener('play', onPlay);
    a.addEventListener('pause', onPause);
    registerPlayer(handle);
    return () => {
      a.removeEventListener('timeupdate', tick);
      a.removeEventListener('seeked', tick);
      a.removeEventListener('play', onPlay);
      a.removeEventListener('pause', onPause);
      unregisterPlayer(handle);
    };
  }, [episode]);
  if (!episode.audioUrl) return null;
  return <audio ref={el} className="episode-audio" controls preload="none" src={episode.audioUrl} />;
}

export default function EpisodeView({ id }) {
  useLang();
  const { episode, missing, error, loading } = useEpisodeLoader(id);
  const canBack = useStore(appStore, (s) => s.history.length > 0);
  const back = () => appStore.getState().back();
  if (loading) return <EpisodePlaceholder />;
  if (!episode) {
    return (
      <div className="page">
        <EmptyState
          drawing={<FlatDrawing />}
          title={text('找不到这一集')}
          note={missing ? text('它可能已经被删除，或者所在的节目已取消订阅。') : error}
        >
          <button type="button" className="btn" onClick={back}>
            {canBack ? text('返回') : text('回到首页')}
          </button>
        </EmptyState>
      </div>
    );
  }
  return (
    <div className="episode-page">
      <div className="episode-left">
        <button type="button" className="icon-btn" aria-label={text('返回')} title={text('返回')} onClick={back}>
          <ArrowLeft size={18} />
        </button>
        <article className="episode-stub">
          {episode.showTitle && (
            <div className="kicker">
              <ShowName title={episode.showTitle} />
            </div>
          )}
          <h1 className="show-title">{episode.title}</h1>
          <div className="muted small">
            {formatRelativeDate(episode.published)} {episode.duration > 0 && `· ${formatDuration(episode.duration)}`}
          </div>
        </article>
        <AudioPlayer episode={episode} />
        <AudioSubtitles episode={episode} />
        {episode.notes && <p className="desc">{htmlToText(episode.notes)}</p>}
      </div>
      <aside className="episode-side">
        <SubtitlePanel episode={episode} />
      </aside>
    </div>
  );
}
