// The one audio element of the page: plays the current episode when it has no video.
import { useEffect, useRef, useState } from 'react';
import { appStore, registerPlayer, unregisterPlayer } from '../../appStore.js';
import { downloadsStore, mediaSource } from '../../downloadsStore.js';
import { isAbortError } from '../../bridge.js';
import { text } from '../../i18n.js';
import { useStore } from '../../store.js';
import {
  expectResume,
  playNext,
  reportTime,
  resumeApplied,
  resumePoint,
  savePlayerPosition,
  setLoading,
} from '../../player.js';
import { effectiveVolume, volumeStore } from '../../volume.js';

const HAVE_FUTURE_DATA = 3;

function EpisodeAudio({ episode }) {
  const el = useRef(null);
  const [src, setSrc] = useState(() => mediaSource(episode));
  const pendingSrc = useRef(null);
  // An explicit jump asked for before the media knew its length.
  const startAt = useRef(null);
  const resumed = useRef(false);
  const rate = useStore(appStore, (s) => s.settings.playbackRate ?? 1);
  const savedRecord = useStore(downloadsStore, (s) => s.saved[episode.id]);
  const id = episode.id;
  const isCurrent = () => appStore.getState().current?.id === id;

  // A finished download takes over at once while paused, else at the next pause.
  useEffect(() => {
    const want = mediaSource(episode);
    if (!want || want === src) return;
    if (el.current && !el.current.paused) pendingSrc.current = want;
    else switchTo(want);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [savedRecord]);

  function switchTo(next) {
    pendingSrc.current = null;
    resumed.current = false;
    expectResume(id);
    setSrc(next);
  }

  function play() {
    const a = el.current;
    if (!a) return;
    const p = a.play();
    if (p && typeof p.catch === 'function') {
      p.catch((e) => {
        if (isAbortError(e)) return;
        setLoading(false);
      });
    }
  }

  useEffect(() => {
    const a = el.current;
    expectResume(id);
    const handle = {
      episodeId: id,
      seek(t) {
        if (!resumed.current) {
          startAt.current = t;
          if (isCurrent()) appStore.setState({ time: t });
        } else {
          a.currentTime = t;
        }
        play();
      },
      toggle() {
        if (a.paused) play();
        else a.pause();
      },
      play,
      setRate(r) {
        a.defaultPlaybackRate = r;
        a.playbackRate = r;
      },
    };
    registerPlayer(handle);
    const applyVolume = () => {
      a.volume = effectiveVolume();
      a.muted = volumeStore.getState().muted;
    };
    applyVolume();
    const unVolume = volumeStore.subscribe(applyVolume);
    return () => {
      unVolume();
      if (resumed.current && a.currentTime > 0) savePlayerPosition(id, a.currentTime);
      resumeApplied(id);
      a.pause();
      unregisterPlayer(handle);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  useEffect(() => {
    const a = el.current;
    if (!a) return;
    a.defaultPlaybackRate = rate;
    a.playbackRate = rate;
  }, [rate, src]);

  useEffect(() => {
    const a = el.current;
    if (!a) return undefined;
    const on = {
      loadedmetadata() {
        a.playbackRate = appStore.getState().settings.playbackRate ?? 1;
        const duration = Number.isFinite(a.duration) ? a.duration : 0;
        let at;
        if (startAt.current !== null) {
          at = startAt.current;
          startAt.current = null;
        } else {
          const s = appStore.getState();
          at = resumePoint(s.current?.id === id ? s.time : episode.progress, duration);
        }
        if (at > 0) a.currentTime = at;
        resumed.current = true;
        resumeApplied(id);
        reportTime(episode, a.currentTime, duration);
      },
      durationchange() {
        if (resumed.current && Number.isFinite(a.duration)) reportTime(episode, a.currentTime, a.duration);
      },
      timeupdate() {
        if (resumed.current) reportTime(episode, a.currentTime);
      },
      play() {
        if (!isCurrent()) return;
        appStore.setState({ playing: true });
        if (a.readyState < HAVE_FUTURE_DATA) setLoading(true);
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
        if (resumed.current) savePlayerPosition(id, a.currentTime);
        if (pendingSrc.current) switchTo(pendingSrc.current);
      },
      ended() {
        if (!isCurrent()) return;
        const end = Number.isFinite(a.duration) && a.duration > 0 ? a.duration : a.currentTime;
        savePlayerPosition(id, end);
        playNext();
      },
      error() {
        if (!isCurrent()) return;
        setLoading(false);
        appStore.setState({ playing: false });
        appStore.getState().notify(text('音频加载失败，可能是网络问题或地址已失效'));
      },
    };
    for (const [k, f] of Object.entries(on)) a.addEventListener(k, f);
    return () => {
      for (const [k, f] of Object.entries(on)) a.removeEventListener(k, f);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  if (!src) return null;
  return <audio ref={el} className="page-audio" src={src} preload="auto" data-episode={id} />;
}

export default function AudioPlayer() {
  const current = useStore(appStore, (s) => s.current);
  const hasSource = useStore(downloadsStore, (s) => !!(current && !current.videoId && mediaSource(current, s)));
  if (!current || current.videoId || !hasSource) return null;
  return <EpisodeAudio key={current.id} episode={current} />;
}
