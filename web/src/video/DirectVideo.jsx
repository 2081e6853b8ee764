// A stream the core resolved, in a video element; HLS goes through hls.js (this web view
// has no HLS of its own) and the core's HLS proxy.
import { useEffect, useRef, useState } from 'react';
import { appStore, registerPlayer, unregisterPlayer } from '../shared/appStore.js';
import { isAbortError } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { playNext, reportTime, resumePoint, savePlayerPosition, setLoading } from '../listening/player.js';
import { effectiveVolume, volumeStore } from '../listening/volume.js';
import { loadHls } from './hlsLoader.js';
import { toggleTheater } from './theater.js';
import Poster from './Poster.jsx';

const HAVE_FUTURE_DATA = 3;
const toggleCurrent = () => appStore.getState().player?.toggle();

export default function DirectVideo({ episode, stream, onFailure }) {
  const el = useRef(null);
  const [started, setStarted] = useState(false);
  const rate = useStore(appStore, (s) => s.settings.playbackRate ?? 1);
  const id = episode.id;
  const isCurrent = () => appStore.getState().current?.id === id;
  const failure = useRef(onFailure);
  failure.current = onFailure;

  useEffect(() => {
    const v = el.current;
    let hls = null;
    let gone = false;
    const native = stream.kind === 'mp4' || !!v.canPlayType('application/vnd.apple.mpegurl');
    // hls.js gives the element its source only once it is loaded and attached; a play asked
    // for before that would be cut off by that load, so it waits for the attachment.
    let attached = native;
    let playOnAttach = false;
    if (native) v.src = stream.url;
    else {
      loadHls().then(
        (Hls) => {
          if (gone) return;
          if (!Hls.isSupported()) return failure.current();
          hls = new Hls();
          hls.on(Hls.Events.ERROR, (_, data) => {
            if (!data?.fatal) return;
            hls.destroy();
            hls = null;
            failure.current();
          });
          hls.on(Hls.Events.MEDIA_ATTACHED, () => {
            attached = true;
            if (playOnAttach) play();
          });
          hls.loadSource(stream.url);
          hls.attachMedia(v);
        },
        () => !gone && failure.current(),
      );
    }
    // Until then the wish shows as loading, which also carries it over to a fresh stream
    // when this one fails before it ever attached.
    const waitForAttach = (on) => {
      playOnAttach = on;
      if (isCurrent()) setLoading(on);
    };
    const play = () => {
      if (!attached) {
        waitForAttach(true);
        return;
      }
      const p = v.play();
      if (p && typeof p.catch === 'function') p.catch((e) => !isAbortError(e) && setLoading(false));
    };
    let resumed = false;
    const handle = {
      episodeId: id,
      seek(t) {
        v.currentTime = t;
        play();
      },
      toggle() {
        if (!attached) waitForAttach(!playOnAttach);
        else if (v.paused) play();
        else v.pause();
      },
      play,
      pause() {
        if (!attached) waitForAttach(false);
        else v.pause();
      },
      setRate(r) {
        v.defaultPlaybackRate = r;
        v.playbackRate = r;
      },
    };
    registerPlayer(handle);
    const applyVolume = () => {
      v.volume = effectiveVolume();
      v.muted = volumeStore.getState().muted;
    };
    applyVolume();
    const unVolume = volumeStore.subscribe(applyVolume);
    const duration = () => (Number.isFinite(v.duration) ? v.duration : 0);
    const on = {
      loadedmetadata() {
        v.playbackRate = appStore.getState().settings.playbackRate ?? 1;
        const s = appStore.getState();
        const at = resumePoint(s.current?.id === id ? s.time : episode.progress, duration() || episode.duration);
        if (at > 0) v.currentTime = at;
        resumed = true;
        reportTime(episode, v.currentTime, duration());
      },
      timeupdate() {
        if (resumed) reportTime(episode, v.currentTime, duration());
      },
      play() {
        setStarted(true);
        if (!isCurrent()) return;
        appStore.setState({ playing: true });
        if (v.readyState < HAVE_FUTURE_DATA) setLoading(true);
      },
      waiting() {
        if (isCurrent()) setLoading(true);
      },
      playing() {
        if (isCurrent()) setLoading(false);
      },
      pause() {
        if (!isCurrent()) return;
        setLoading(false);
        appStore.setState({ playing: false });
        if (resumed) savePlayerPosition(id, v.currentTime);
      },
      ended() {
        if (!isCurrent()) return;
        savePlayerPosition(id, duration() || v.currentTime);
        playNext();
      },
      error() {
        failure.current();
      },
    };
    for (const [k, f] of Object.entries(on)) v.addEventListener(k, f);
    return () => {
      gone = true;
      for (const [k, f] of Object.entries(on)) v.removeEventListener(k, f);
      hls?.destroy();
      unVolume();
      if (v.currentTime > 0) savePlayerPosition(id, v.currentTime);
      v.pause();
      v.removeAttribute('src');
      unregisterPlayer(handle);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, stream.url, stream.kind]);

  useEffect(() => {
    const v = el.current;
    v.defaultPlaybackRate = rate;
    v.playbackRate = rate;
  }, [rate]);

  return (
    <div className="direct-video">
      <video ref={el} playsInline preload="auto" data-episode={id} data-kind={stream.kind} />
      <div className="video-shield" onClick={toggleCurrent} onDoubleClick={() => toggleTheater()} />
      {!started && <Poster videoId={episode.videoId} onClick={toggleCurrent} />}
    </div>
  );
}
