// YouTube's player, in a frame of its own origin (the core's loopback address): its scripts
// never share the interface's origin, and it is driven by a fixed set of messages.
import { useEffect, useRef, useState } from 'react';
import { appStore, registerPlayer, unregisterPlayer } from '../shared/appStore.js';
import { localizeMessage, text } from '../shared/i18n.js';
import { playNext, reportTime, savePlayerPosition, setLoading } from '../listening/player.js';
import { useStore } from '../shared/store.js';
import { effectiveVolume, volumeStore } from '../listening/volume.js';
import { embedErrorAction, posterShown, YT_STATE } from './embedErrors.js';
import { markEmbedBlocked } from './blocked.js';
import { startSeconds } from './youtubeLinks.js';
import { toggleTheater } from './theater.js';
import Poster from './Poster.jsx';

const TAG = 'vernair-yt';
const LOAD_FAILED = '无法加载 YouTube 播放器，请检查网络或代理';
const HELLO_LIMIT_MS = 12000;

// The interface is served as http://localhost:PORT; the same port under 127.0.0.1 is
// another origin. Anywhere else there is no separate origin to put the player in.
export function embedOrigin(loc = window.location) {
  return loc.hostname === 'localhost' ? `http://127.0.0.1:${loc.port}` : null;
}

const toggleCurrent = () => appStore.getState().player?.toggle();

export default function YouTubeEmbed({ episode, onDirect, onLine }) {
  const frame = useRef(null);
  const [state, setState] = useState(YT_STATE.UNSTARTED);
  const rate = useStore(appStore, (s) => s.settings.playbackRate ?? 1);
  const origin = useRef(embedOrigin());
  const live = useRef({ ready: false, time: 0, duration: 0, state: YT_STATE.UNSTARTED });
  const id = episode.id;
  const isCurrent = () => appStore.getState().current?.id === id;

  const post = (op, extra) => {
    const w = frame.current?.contentWindow;
    if (w && origin.current) w.postMessage({ tag: TAG, op, ...extra }, origin.current);
  };

  useEffect(() => {
    if (!origin.current) {
      onDirect(LOAD_FAILED);
      return undefined;
    }
    let handle = null;
    let unVolume = null;
    const hello = setTimeout(() => onDirect(LOAD_FAILED), HELLO_LIMIT_MS);
    const applyVolume = () =>
      post('volume', { volume: Math.round(effectiveVolume() * 100), muted: !!volumeStore.getState().muted });
    const on = {
      hello() {
        clearTimeout(hello);
        post('create', { videoId: episode.videoId, start: startSeconds(episode.progress) });
      },
      ready(m) {
        live.current.ready = true;
        post('rate', { rate: appStore.getState().settings.playbackRate ?? 1 });
        handle = {
          episodeId: id,
          seek(t) {
            post('seek', { seconds: t });
            post('play');
          },
          toggle() {
            if (live.current.state === YT_STATE.PLAYING) post('pause');
            else {
              setLoading(true);
              post('play');
            }
          },
          play() {
            setLoading(true);
            post('play');
          },
          pause() {
            post('pause');
          },
          setRate(r) {
            post('rate', { rate: r });
          },
        };
        const length = Number(m.duration) || episode.duration || 0;
        registerPlayer(handle, isCurrent() ? { length } : undefined);
        applyVolume();
        unVolume = volumeStore.subscribe(applyVolume);
      },
      time(m) {
        const t = Number(m.time) || 0;
        const d = Number(m.duration) || 0;
        live.current.time = t;
        live.current.duration = d;
        reportTime(episode, t, d);
      },
      state(m) {
        const s = Number(m.state);
        live.current.state = s;
        setState(s);
        if (!isCurrent()) return;
        if (s === YT_STATE.BUFFERING) setLoading(true);
        if (s === YT_STATE.PLAYING || s === YT_STATE.PAUSED || s === YT_STATE.ENDED) setLoading(false);
        appStore.setState({ playing: s === YT_STATE.PLAYING });
        if (s === YT_STATE.PAUSED) savePlayerPosition(id, live.current.time);
        if (s === YT_STATE.ENDED) {
          savePlayerPosition(id, live.current.duration || live.current.time);
          playNext();
        }
      },
      error(m) {
        const code = Number(m.code);
        const a = embedErrorAction(code);
        if (a.blocked) markEmbedBlocked(episode.videoId);
        if (a.direct) onDirect(a.direct);
        else {
          if (isCurrent()) setLoading(false);
          onLine(localizeMessage(a.line));
        }
      },
      apiFailed(m) {
        onDirect(String(m.message ?? LOAD_FAILED));
      },
    };
    const onMessage = (e) => {
      // Only the frame this player made, from the origin it was loaded from.
      if (e.origin !== origin.current || e.source !== frame.current?.contentWindow) return;
      const m = e.data;
      if (!m || m.tag !== TAG || !Object.hasOwn(on, m.op)) return;
      on[m.op](m);
    };
    window.addEventListener('message', onMessage);
    return () => {
      clearTimeout(hello);
      window.removeEventListener('message', onMessage);
      unVolume?.();
      if (live.current.ready && live.current.time > 0) savePlayerPosition(id, live.current.time);
      post('destroy');
      if (handle) unregisterPlayer(handle);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  useEffect(() => {
    if (live.current.ready) post('rate', { rate });
  }, [rate]);

  if (!origin.current) return null;
  return (
    <div className="yt-embed">
      <iframe
        ref={frame}
        title="YouTube"
        src={`${origin.current}/yt-embed.html`}
        allow="autoplay; encrypted-media; picture-in-picture"
        referrerPolicy="strict-origin-when-cross-origin"
      />
      <div className="video-shield" onClick={toggleCurrent} onDoubleClick={() => toggleTheater()} />
      {posterShown(state) && <Poster videoId={episode.videoId} onClick={toggleCurrent} />}
      {state === YT_STATE.PAUSED && (
        <button type="button" className="video-play-mark" aria-label={text('播放')} onClick={toggleCurrent} />
      )}
    </div>
  );
}
