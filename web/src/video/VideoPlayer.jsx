// One episode's video: YouTube's embed first, the core's direct stream when embedding is
// refused or fails, and the ladder of fresh resolutions when the stream stops working.
import { useEffect, useRef, useState } from 'react';
import { ExternalLink, Loader2, Minimize2 } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { api, isBotCheckError, isMacPermissionError, listen, openUrl, errorText } from '../shared/bridge.js';
import { localizeMessage, text } from '../shared/i18n.js';
import { requestPlay, setLoading } from '../listening/player.js';
import { useStore } from '../shared/store.js';
import ControlsBar from '../listening/Controls.jsx';
import { BrowserAccessPanel } from '../library/ImportPanel.jsx';
import { isEmbedBlocked } from './blocked.js';
import { freshLadder, hlsMode, nextStep } from './ladder.js';
import { watchUrl } from './youtubeLinks.js';
import { toggleTheater } from './theater.js';
import DirectVideo from './DirectVideo.jsx';
import YouTubeEmbed from './YouTubeEmbed.jsx';
import Poster from './Poster.jsx';

const BLOCKED = '作者限制了嵌入播放';
const IDLE_MS = 2500;
const isMac = typeof navigator !== 'undefined' && /Mac/.test(navigator.platform ?? '');
export const BROWSERS = isMac ? ['chrome', 'safari', 'edge', 'firefox', 'brave'] : ['chrome', 'edge', 'firefox', 'brave'];
const label = (b) => b.charAt(0).toUpperCase() + b.slice(1);

const message = (e) => localizeMessage(errorText(e));

function OpenOnYouTube({ episode }) {
  const open = () => {
    const s = appStore.getState();
    const at = s.current?.id === episode.id ? s.time : episode.progress ?? 0;
    openUrl(watchUrl(episode.videoId, at));
  };
  return (
    <button type="button" className="link-btn" onClick={open}>
      <ExternalLink size={13} />
      {text('在 YouTube 打开')}
    </button>
  );
}

// Whether the listener wants this episode to play (kept across a new stream).
function wantsPlay(id) {
  const s = appStore.getState();
  return (s.current?.id === id && (s.loadingSince != null || s.playing)) || s.playWhenReady === id;
}

export default function VideoPlayer({ episode, overlay, onUnplayable }) {
  const id = episode.id;
  const videoId = episode.videoId;
  const [stream, setStream] = useState(null);
  // Every answer is a new start for the video element, even when a fresh resolution brings
  // back the address that just failed.
  const answers = useRef(0);
  const takeStream = (info) => setStream({ ...info, answer: ++answers.current });
  const [error, setError] = useState(null);
  const [note, setNote] = useState(null);
  const [panel, setPanel] = useState(null);
  const [idle, setIdle] = useState(false);
  const theater = useStore(appStore, (s) => !!s.theater);
  const cookiesBrowser = useStore(appStore, (s) => s.settings.ytCookiesBrowser);
  const [browser, setBrowser] = useState(cookiesBrowser ?? 'chrome');
  const ladder = useRef({ tried: freshLadder(), inFlight: false, mode: hlsMode() });
  const unplayable = useRef(onUnplayable);
  unplayable.current = onUnplayable;
  const blocked = useRef(isEmbedBlocked(videoId));
  const isCurrent = () => appStore.getState().current?.id === id;

  const keepWish = (wish) => {
    if (wish) appStore.setState({ playWhenReady: id });
  };

  async function switchDirect(why) {
    // A reason may carry an error code: matched against the tables' formats.
    const reason = localizeMessage(why);
    setPanel(null);
    setError(null);
    setNote(text('{reason}，正在改用直连播放…', { reason }));
    let un = null;
    try {
      un = await listen('yt-stream', (p) => {
        if (p?.videoId !== videoId) return;
        setNote(
          p.stage === 'tool'
            ? text('首次使用，正在下载 YouTube 播放组件 {pct}%', { pct: Math.round((Number(p.progress) || 0) * 100) })
            : text('{reason}，正在获取视频地址…', { reason }),
        );
      });
    } catch {
      // Without events the note simply stays.
    }
    try {
      const info = await api.youtubeStream(videoId, ladder.current.mode, false);
      keepWish(wantsPlay(id));
      takeStream(info);
      setError(null);
    } catch (e) {
      if (isCurrent()) setLoading(false);
      const m = errorText(e);
      if (isBotCheckError(m)) setPanel({ kind: 'bot', reason });
      else if (isMacPermissionError(m)) setPanel({ kind: 'access', reason });
      else if (unplayable.current) unplayable.current();
      else setError(`${reason}${text('。')}${localizeMessage(m)}`);
    } finally {
      setNote(null);
      if (typeof un === 'function') un();
    }
  }

  function onFailure() {
    const l = ladder.current;
    if (l.inFlight || !stream) return;
    const step = nextStep(l.tried, stream.kind, l.mode);
    l.tried = step.tried;
    if (step.error) {
      if (isCurrent()) setLoading(false);
      setError(text(step.error));
      return;
    }
    const wish = wantsPlay(id);
    l.inFlight = true;
    api.youtubeStream(videoId, step.fresh.mode, true).then(
      (info) => {
        l.inFlight = false;
        // A play asked for while the request ran counts as well.
        keepWish(wish || wantsPlay(id));
        takeStream(info);
      },
      (e) => {
        l.inFlight = false;
        if (isCurrent()) setLoading(false);
        setError(message(e));
      },
    );
  }

  useEffect(() => {
    api.prepareYoutube().catch(() => {});
    if (blocked.current) switchDirect(BLOCKED);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Theater: idle after a while without the mouse; Escape leaves it.
  useEffect(() => {
    if (!theater) return undefined;
    let t = setTimeout(() => setIdle(true), IDLE_MS);
    const move = () => {
      setIdle(false);
      clearTimeout(t);
      t = setTimeout(() => setIdle(true), IDLE_MS);
    };
    const key = (e) => e.key === 'Escape' && toggleTheater(false);
    window.addEventListener('mousemove', move);
    window.addEventListener('keydown', key);
    return () => {
      clearTimeout(t);
      setIdle(false);
      window.removeEventListener('mousemove', move);
      window.removeEventListener('keydown', key);
    };
  }, [theater]);

  useEffect(() => () => appStore.getState().theater && toggleTheater(false), []);

  const retry = (reason) => switchDirect(reason);
  const playFromPoster = () => {
    appStore.getState().load(episode);
    requestPlay(id);
  };

  let picture;
  if (stream) picture = <DirectVideo key={stream.answer} episode={episode} stream={stream} onFailure={onFailure} />;
  else if (blocked.current || note || panel || error) picture = <Poster videoId={videoId} onClick={playFromPoster} />;
  else picture = <YouTubeEmbed episode={episode} onDirect={(r) => switchDirect(r)} onLine={setError} />;

  return (
    <div className={`video-player${theater ? ' in-theater' : ''}${idle ? ' idle' : ''}`} data-episode={id}>
      {picture}
      {note && (
        <div className="video-note" role="status">
          <Loader2 className="spin" size={16} />
          <span>{note}</span>
          <OpenOnYouTube episode={episode} />
        </div>
      )}
      {panel?.kind === 'bot' && (
        <div className="video-panel">
          <p>{text('YouTube 要求验证「不是机器人」才能播放这个视频。')}</p>
          <p className="muted">{text('选一个已经登录 YouTube 的浏览器，Vernair 借用它的登录再试一次（只在本机读取，不保存）。')}</p>
          <label>
            {text('浏览器')}
            <select value={browser} onChange={(e) => setBrowser(e.target.value)}>
              {BROWSERS.map((b) => (
                <option key={b} value={b}>
                  {label(b)}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            className="btn small primary"
            onClick={() => {
              appStore.getState().saveSettings({ ytCookiesBrowser: browser }).catch(() => {});
              retry(panel.reason);
            }}
          >
            {text('借用登录再试')}
          </button>
          <OpenOnYouTube episode={episode} />
        </div>
      )}
      {panel?.kind === 'access' && (
        <div className="video-panel">
          <BrowserAccessPanel browser={browser} onRetry={() => retry(panel.reason)} />
        </div>
      )}
      {error && (
        <div className="video-error" role="alert">
          <span>{error}</span>
          <OpenOnYouTube episode={episode} />
        </div>
      )}
      {overlay && <div className="video-overlay">{overlay}</div>}
      {theater && (
        <div className="theater-bar">
          <div className="theater-title">{episode.title}</div>
          <ControlsBar compact />
          <button
            type="button"
            className="icon-btn"
            title={text('退出全屏（Esc）')}
            aria-label={text('退出全屏')}
            onClick={() => toggleTheater(false)}
          >
            <Minimize2 size={18} />
          </button>
        </div>
      )}
    </div>
  );
}
