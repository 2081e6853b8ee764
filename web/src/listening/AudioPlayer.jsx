// The one audio element of the page: plays the current episode when it has no video.
import { useEffect, useRef, useState } from 'react';
import { appStore, registerPlayer, unregisterPlayer } from '../shared/appStore.js';
import { downloadsStore, mediaSource } from './downloadsStore.js';
import { isAbortError } from '../shared/bridge.js';
import { text } from '../shared/i18n.js';
import { useStore } from '../shared/store.js';
import {
  expectResume,
  playNext,
  reportTime,
  resumeApplied,
  resumePoint,
  savePlayerPosition,
  setLoading,
} from './player.js';
import { effectiveVolume, volumeStore } from './volume.js';

const HAVE_FUTURE_DATA = 3;

function EpisodeAudio({ episode }) {
  const el = useRef(null);
  const [src, setSrc] = useState(() => mediaSource(episode));
  const pendingSrc = useRef(null);
  // An explicit jump asked for before the media knew its length.
  const startAt = useRef(null);
  const resumed = useRef(false);
  const target = useRef(null);
  const rate = useStore(appStore, (s) => s.settings.playbackRate ?? 1);
  const savedRecord = useStore(downloadsStore, (s) => s.saved[episode.id]);
  const srcRef = useRef(src);
  srcRef.current = src;
  const fellBack = useRef(false);
  // A play asked for while the resume jump was under way, which some players drop.
  const wantPlay = useRef(false);
  const playWhenLoaded = useRef(false);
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
    target.current = null;
    expectResume(id);
    setSrc(next);
  }

  function play() {
    const a = el.current;
    if (!a) return;
    wantPlay.current = true;
    if (!a.getAttribute('src')) {
      playWhenLoaded.current = true;
      return;
    }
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
        else {
          wantPlay.current = false;
          a.pause();
        }
      },
      play,
      pause() {
        wantPlay.current = false;
        playWhenLoaded.current = false;
        a.pause();
      },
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
    const duration = () => (Number.isFinite(a.duration) ? a.duration : 0);
    const arrived = () => {
      target.current = null;
      resumed.current = true;
      resumeApplied(id);
      reportTime(episode, a.currentTime, duration());
      if (wantPlay.current && a.paused) play();
    };
    const settle = () => {
      if (target.current !== null && Math.abs(a.currentTime - target.current) < 1) arrived();
    };
    // A jump is clamped to the length the media knows, and some streams learn their length
    // only later (without telling): the jump is tried again until the media stands there.
    let poll = null;
    const retry = () => {
      const at = target.current;
      // A jump past the length known so far would end the media at once.
      if (at !== null && Math.abs(a.currentTime - at) >= 1 && duration() > at + 1) a.currentTime = at;
      settle();
    };
    const startPolling = () => {
      clearInterval(poll);
      let tries = 0;
      poll = setInterval(() => {
        tries += 1;
        if (target.current === null || tries > 80) {
          clearInterval(poll);
          poll = null;
          return;
        }
        retry();
      }, 250);
    };
    const on = {
      loadedmetadata() {
        a.playbackRate = appStore.getState().settings.playbackRate ?? 1;
        // Some streams tell a wrong length at first; the feed's length counts as well.
        const known = Math.max(duration(), appStore.getState().length || 0, episode.duration || 0);
        let at;
        if (startAt.current !== null) {
          at = startAt.current;
          startAt.current = null;
        } else {
          const s = appStore.getState();
          at = resumePoint(s.current?.id === id ? s.time : episode.progress, known);
        }
        if (at > 0) {
          // Confirmed once the media stands there (some players drop a jump made this early).
          target.current = at;
          retry();
          startPolling();
        } else {
          arrived();
        }
      },
      seeked: settle,
      canplay: retry,
      durationchange() {
        if (resumed.current && Number.isFinite(a.duration)) reportTime(episode, a.currentTime, a.duration);
        else retry();
      },
      timeupdate() {
        if (resumed.current) reportTime(episode, a.currentTime);
        else settle();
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
        wantPlay.current = false;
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
        // A stream that told a wrong length "ends" before the resume jump; that is no end.
        if (!isCurrent() || !resumed.current) return;
        const end = Number.isFinite(a.duration) && a.duration > 0 ? a.duration : a.currentTime;
        savePlayerPosition(id, end);
        playNext();
      },
      error() {
        if (!isCurrent()) return;
        // A downloaded file that fails to load (gone, damaged): the episode's own address
        // still plays while online.
        if (srcRef.current && srcRef.current !== episode.audioUrl && episode.audioUrl && !fellBack.current) {
          fellBack.current = true;
          switchTo(episode.audioUrl);
          return;
        }
        setLoading(false);
        appStore.setState({ playing: false });
        appStore.getState().notify(text('音频加载失败，可能是网络问题或地址已失效'));
      },
    };
    for (const [k, f] of Object.entries(on)) a.addEventListener(k, f);
    return () => {
      clearInterval(poll);
      for (const [k, f] of Object.entries(on)) a.removeEventListener(k, f);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  useEffect(() => {
    if (src && playWhenLoaded.current) {
      playWhenLoaded.current = false;
      play();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [src]);

  return <audio ref={el} className="page-audio" src={src ?? undefined} preload="auto" data-episode={id} data-source={src} />;
}

export default function AudioPlayer() {
  const current = useStore(appStore, (s) => s.current);
  const hasSource = useStore(downloadsStore, (s) => !!(current && !current.videoId && mediaSource(current, s)));
  if (!current || current.videoId || !hasSource) return null;
  return <EpisodeAudio key={current.id} episode={current} />;
}
