// The episode page: the title block and player on the left, the tabbed side panel on the right.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ExternalLink, Globe, Heart, PanelRightClose, PanelRightOpen, Play } from 'lucide-react';
import { errorMessage, openUrl } from '../shared/bridge.js';
import { useEpisodeLoader, withoutVideo } from './episodeLoader.js';
import { AudioSubtitles, VideoSubtitleOverlay } from '../subtitles/SubtitleOverlay.jsx';
import { useAutoTranscription } from '../subtitles/SubtitlePanel.jsx';
import { useAutoTranslate } from '../translation/TranslationStatus.jsx';
import { appStore } from '../shared/appStore.js';
import { downloadsStore } from '../listening/downloadsStore.js';
import { favoritesStore, isFavorite, toggleFavorite } from '../listening/favoritesStore.js';
import { layoutStore, PANEL } from '../shared/layoutStore.js';
import { formatDuration, formatRelativeDate } from '../shared/format.js';
import { showDisplayName } from '../shared/catalogue/discover.js';
import { text, useLang } from '../shared/i18n.js';
import { requestPlay } from '../listening/player.js';
import { useStore } from '../shared/store.js';
import { EmptyState, EpisodePlaceholder, FlatDrawing, Splitter, TabErrorBoundary, TranslatedText } from '../shared/pieces.jsx';
import TopBar from '../library/TopBar.jsx';
import ControlsBar from '../listening/Controls.jsx';
import DownloadButton from '../listening/DownloadButton.jsx';
import ShowNotes from './ShowNotes.jsx';
import { TAB_BODIES, TABS } from './tabs.jsx';
import VideoSlot from '../video/VideoSlot.jsx';
import { watchUrl } from '../video/youtubeLinks.js';
import './episode.css';


function makeCurrentAndPlay(episode) {
  appStore.getState().load(episode);
  requestPlay(episode.id);
}

function AudioStage({ episode, cover }) {
  useLang();
  const mine = useStore(appStore, (s) => s.current?.id === episode.id);
  const playing = useStore(appStore, (s) => s.current?.id === episode.id && s.playing);
  const onClick = () => {
    const { player } = appStore.getState();
    if (mine && player) player.toggle();
    else makeCurrentAndPlay(episode);
  };
  return (
    <div className="audio-stage">
      <button
        type="button"
        className={`stage-cover${playing ? ' playing' : ''}`}
        title={playing ? text('暂停（空格）') : text('播放（空格）')}
        aria-label={playing ? text('暂停') : text('播放')}
        onClick={onClick}
      >
        {cover ? <img src={cover} alt="" /> : <span className="stage-blank" />}
        <span className="stage-icon" aria-hidden="true">
          <Play size={28} />
        </span>
      </button>
      <div className="stage-sub">
        <AudioSubtitles episode={episode} />
      </div>
    </div>
  );
}

function SidePanel({ episode, tab, setTab, missingDeep, onMissing }) {
  useLang();
  const width = useStore(layoutStore, (s) => s.panel);
  const tabs = TABS.filter((t) => t.id !== 'deep' || (episode.deep && !missingDeep));
  const active = tabs.some((t) => t.id === tab) ? tab : 'transcript';
  const Body = TAB_BODIES[active];
  return (
    <>
      <Splitter
        value={width}
        min={PANEL.min}
        max={PANEL.max}
        def={PANEL.def}
        snap={PANEL.snap}
        edge="left"
        label={text('字幕栏宽度')}
        onChange={(w) => layoutStore.getState().put({ panel: w })}
        onCollapse={() => layoutStore.getState().put({ panelOpen: false })}
      />
      <aside className="side-panel">
        <div className="tab-bar drag-region">
          <div className="tab-list" role="tablist">
          {tabs.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              aria-selected={active === t.id}
              className={`side-tab${active === t.id ? ' active' : ''}`}
              title={text(t.title)}
              onClick={() => setTab(t.id)}
            >
              {text(t.label)}
            </button>
          ))}
          </div>
          <span className="tab-gap" />
          <button
            type="button"
            className="icon-btn small"
            title={text('收起字幕栏（⌘\\）')}
            aria-label={text('收起字幕栏（⌘\\）')}
            onClick={() => layoutStore.getState().put({ panelOpen: false })}
          >
            <PanelRightClose size={16} />
          </button>
        </div>
        <div className="tab-body" role="tabpanel">
          <TabErrorBoundary key={active}>
            <Body episode={episode} onMissing={onMissing} />
          </TabErrorBoundary>
        </div>
      </aside>
    </>
  );
}

export function EpisodePage({ episode, tab, setTab, startAsAudio }) {
  useLang();
  // Recognition may start by itself while this episode plays, whichever tab is shown.
  useAutoTranscription(episode);
  useAutoTranslate(episode);
  const shows = useStore(appStore, (s) => s.shows);
  const panelOpen = useStore(layoutStore, (s) => s.panelOpen);
  const panel = useStore(layoutStore, (s) => s.panel);
  const isCurrent = useStore(appStore, (s) => s.current?.id === episode.id);
  const favorite = useStore(favoritesStore, (s) => isFavorite(s, episode.id));
  const downloaded = useStore(downloadsStore, (s) => Object.hasOwn(s.saved, episode.id));
  const [audioOnly, setAudioOnly] = useState(!!startAsAudio);
  const [missingDeep, setMissingDeep] = useState(false);
  const [docked, setDocked] = useState(false);
  const column = useRef(null);
  const slot = useRef(null);

  const show = shows.find((s) => s.id === episode.showId);
  const showTitle = show?.title ?? episode.showTitle;
  const meta = [
    episode.showId !== 'single' && showTitle ? showDisplayName(showTitle) : null,
    formatRelativeDate(episode.published),
    formatDuration(episode.duration),
  ].filter(Boolean);

  useEffect(() => {
    const root = column.current;
    const target = slot.current;
    if (!isCurrent || !root || !target || typeof IntersectionObserver === 'undefined') {
      setDocked(false);
      return undefined;
    }
    const io = new IntersectionObserver(
      ([entry]) => {
        const above = entry.boundingClientRect.top < (entry.rootBounds?.top ?? 0);
        setDocked(!entry.isIntersecting && above);
      },
      { root, threshold: 0 },
    );
    io.observe(target);
    return () => io.disconnect();
  }, [isCurrent]);

  const hasAudio = !!episode.audioUrl || downloaded;
  const showVideo = !!episode.videoId && !audioOnly;

  const switchMedia = (audio) => {
    setAudioOnly(audio);
    const s = appStore.getState();
    if (s.current?.id !== episode.id) return;
    const p = s.time;
    const wasLoading = s.loadingSince != null;
    const next = { ...(audio ? withoutVideo(episode) : episode), progress: p };
    appStore.setState({ current: next, time: p, player: null, playing: false, loadingSince: null });
    if (wasLoading) requestPlay(episode.id);
  };

  // Given to the video player when its stream fails for good: the audio still plays.
  const toAudio = useCallback(() => switchMedia(true), [episode.id]); // eslint-disable-line react-hooks/exhaustive-deps
  // One element per episode: the dock keeps it while the video floats.
  const overlay = useMemo(() => <VideoSubtitleOverlay episode={episode} />, [episode]);

  const playable = audioOnly && episode.videoId ? withoutVideo(episode) : episode;

  return (
    <div className="episode-page" style={{ '--panel-w': `${panelOpen ? panel : 0}px` }}>
      <div className="ep-main" ref={column}>
        <TopBar />
        <div className="ep-inner">
          <div className="episode-meta">{meta.join(' · ')}</div>
          <TranslatedText text={episode.title} as="h1" className="episode-title" subClassName="ep-title-orig" />
          <div className="ep-actions">
            {!panelOpen && (
              <button type="button" className="btn small" onClick={() => layoutStore.getState().put({ panelOpen: true })}>
                <PanelRightOpen size={16} />
                {text('显示字幕栏（⌘\\）')}
              </button>
            )}
            <button
              type="button"
              className={`icon-btn fav-btn${favorite ? ' on' : ''}`}
              aria-pressed={favorite}
              title={favorite ? text('取消收藏') : text('收藏这一集')}
              aria-label={favorite ? text('取消收藏') : text('收藏这一集')}
              onClick={() => toggleFavorite(episode)}
            >
              <Heart size={18} />
            </button>
            <DownloadButton episode={episode} />
            {episode.videoId ? (
              <button
                type="button"
                className="btn small ghost"
                onClick={() => {
                  const s = appStore.getState();
                  const at = s.current?.id === episode.id ? s.time : episode.progress ?? 0;
                  openUrl(watchUrl(episode.videoId, at));
                }}
              >
                <ExternalLink size={15} />
                {text('在 YouTube 打开（从当前位置继续）')}
              </button>
            ) : (
              episode.link && (
                <button type="button" className="btn small ghost" onClick={() => openUrl(episode.link)}>
                  <Globe size={15} />
                  {text('节目网页')}
                </button>
              )
            )}
          </div>
          {episode.videoId && hasAudio && (
            <div className="media-switch" role="radiogroup" aria-label={text('播放方式')}>
              <button type="button" role="radio" aria-checked={!audioOnly} onClick={() => audioOnly && switchMedia(false)}>
                {text('视频')}
              </button>
              <button type="button" role="radio" aria-checked={audioOnly} onClick={() => !audioOnly && switchMedia(true)}>
                {text('仅音频')}
              </button>
            </div>
          )}
          {showVideo ? (
            <VideoSlot episode={episode} overlay={overlay} onUnplayable={hasAudio ? toAudio : undefined} />
          ) : (
            <AudioStage episode={playable} cover={episode.cover ?? show?.cover} />
          )}
          <div className="controls-slot" ref={slot}>
            {isCurrent ? (
              <ControlsBar />
            ) : (
              <button type="button" className="btn primary play-this" onClick={() => makeCurrentAndPlay(playable)}>
                <Play size={16} />
                {text('播放这一集')}
              </button>
            )}
          </div>
          <ShowNotes episode={episode} />
        </div>
        {isCurrent && docked && <ControlsBar docked />}
      </div>
      {panelOpen && (
        <SidePanel
          episode={episode}
          tab={tab}
          setTab={setTab}
          missingDeep={missingDeep}
          onMissing={() => {
            setMissingDeep(true);
            setTab('transcript');
          }}
        />
      )}
    </div>
  );
}

// Loads the episode of the view (the transcript chain starts with it) and keeps the page's tab.
export default function EpisodeView({ id }) {
  useLang();
  const state = useEpisodeLoader(id);
  const [tab, setTab] = useState('transcript');
  const canBack = useStore(appStore, (s) => s.history.length > 0);
  useEffect(() => {
    if (state.episode?.deep) setTab((t) => (t === 'transcript' ? 'deep' : t));
  }, [state.episode]);
  if (state.loading) return <EpisodePlaceholder />;
  if (!state.episode) {
    return (
      <div className="page">
        <TopBar />
        <EmptyState
          drawing={<FlatDrawing />}
          title={text('找不到这一集')}
          note={state.missing ? text('它可能已经随节目一起被删除了。') : errorMessage(state.error)}
        >
          <button type="button" className="btn" onClick={() => appStore.getState().back()}>
            {canBack ? text('返回') : text('回到首页')}
          </button>
        </EmptyState>
      </div>
    );
  }
  return <EpisodePage episode={state.episode} tab={tab} setTab={setTab} startAsAudio={state.audioOnly} />;
}
