// Playback shared by every player: play requests, the queue and the next episode, position
// reports with progress saving, the listening log, rates and the subtitle mode.
import { api, errorMessage } from '../shared/bridge.js';
import { appStore } from '../shared/appStore.js';
import { favoritesStore } from './favoritesStore.js';
import { text } from '../shared/i18n.js';

export const RATES = [0.8, 1, 1.15, 1.25, 1.5, 1.75, 2];
export const SAVE_EVERY_S = 10;
export const LOG_EVERY_S = 20;
const MAX_TICK_S = 2;

const get = () => appStore.getState();
const set = (p) => appStore.setState(p);

// Where a player starts: a point near either end is not worth resuming.
export function resumePoint(at, duration) {
  const t = Number(at) || 0;
  return t > 5 && t < (Number(duration) || 0) - 10 ? t : 0;
}

export function setLoading(on) {
  const since = get().loadingSince ?? null;
  if (on && since === null) set({ loadingSince: Date.now() });
  else if (!on && since !== null) set({ loadingSince: null });
}

export function requestPlay(id) {
  setLoading(true);
  const { current, player } = get();
  if (current && current.id === id && player) player.play();
  else set({ playWhenReady: id });
}

// The web view sets up its media engine the first time the page asks anything about media,
// holding the page's thread for a tenth of a second (most of a second the first time on a
// machine). Asked once right after the first paint, so the click that opens the first
// episode does not pay it. Nothing is asked when an episode is already loaded: its player
// has set the engine up.
export function warmMediaEngine(makeAudio = () => document.createElement('audio')) {
  let frame = null;
  let timer = null;
  const run = () => {
    timer = null;
    if (get().current) return;
    try {
      makeAudio().canPlayType('audio/mpeg');
    } catch {
      // A web view without media plays nothing either; nothing to set up.
    }
  };
  // Two frames: the first paint is on screen, not held up.
  const later = () => {
    timer = setTimeout(run, 0);
  };
  if (typeof requestAnimationFrame === 'function') {
    frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        frame = null;
        later();
      });
    });
  } else later();
  return () => {
    if (frame !== null) cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

// Serves a newly registered handle of the current episode: a waiting jump, else a waiting play.
export function installPlayRequests() {
  return appStore.subscribe((s, prev) => {
    if (s.player === prev.player || !s.player || !s.current) return;
    const handle = s.player;
    const id = s.current.id;
    if (s.seekWhenReady && s.seekWhenReady.id === id) {
      const at = s.seekWhenReady.at;
      set({ seekWhenReady: null, playWhenReady: null });
      setTimeout(() => handle.seek(at), 0);
    } else if (s.playWhenReady === id) {
      set({ playWhenReady: null });
      setTimeout(() => handle.play(), 0);
    }
  });
}

export function playEpisode(episode) {
  get().load(episode);
  const { view } = get();
  if (!(view.kind === 'episode' && view.id === episode.id)) get().openEpisode(episode);
  requestPlay(episode.id);
}

export function playList(list) {
  if (!list || list.length === 0) return;
  favoritesStore.setState({ queue: list.slice(1) });
  playEpisode(list[0]);
}

export function clearQueue() {
  favoritesStore.setState({ queue: [] });
}

export function playFrom(episode, seconds) {
  const at = Math.max(0, seconds - 1);
  saveProgress(episode.id, at);
  if (get().current?.id === episode.id) {
    get().openEpisode(episode);
    get().player ? get().player.seek(at) : set({ time: at, seekWhenReady: { id: episode.id, at } });
    return;
  }
  get().load({ ...episode, progress: at });
  get().openEpisode(episode);
  requestPlay(episode.id);
}

const isFinished = (e) => e.duration > 0 && (e.progress ?? 0) >= 0.97 * e.duration;
const playable = (e) => !!(e.audioUrl || e.videoId);

// The next episode of the same show: the earliest one published after this one that is
// neither finished nor without media.
export function nextCandidate(current, episodes) {
  const after = current.published ?? 0;
  let best = null;
  for (const e of episodes ?? []) {
    if (e.id === current.id) continue;
    const p = e.published ?? 0;
    if (p <= after || isFinished(e) || !playable(e)) continue;
    if (!best || p < (best.published ?? 0)) best = e;
  }
  return best;
}

const cut = (s, n) => {
  const chars = [...String(s ?? '')];
  return chars.length > n ? `${chars.slice(0, n).join('')}…` : chars.join('');
};

export async function playNext() {
  const { queue } = favoritesStore.getState();
  const { notify } = get();
  if (queue.length > 0) {
    const [next, ...rest] = queue;
    favoritesStore.setState({ queue: rest });
    notify(text('接着播放：{title}', { title: cut(next.title, 40) }));
    playEpisode(next);
    return;
  }
  const { current, settings } = get();
  if (!settings.autoNext || !current || current.showId === 'single') return;
  let episodes = [];
  try {
    episodes = await api.listEpisodes(current.showId);
  } catch {
    return;
  }
  // The listener may have picked something else meanwhile.
  if (get().current?.id !== current.id) return;
  const next = nextCandidate(current, episodes);
  if (!next) return;
  notify(text('接着播放：{title}', { title: cut(next.title, 40) }));
  playEpisode(next);
}

// ---- saved progress ----

// The last saved position of each episode, seeded from its stored progress, so that a
// player's early report of 0 never lands on a half-heard episode as a "jump".
const lastSaved = new Map();
// Episodes whose player has not yet applied its resume point: their reports say nothing.
const resumePending = new Set();

export function expectResume(id) {
  resumePending.add(id);
}

export function resumeApplied(id) {
  resumePending.delete(id);
}

export const isResumePending = (id) => resumePending.has(id);

export function saveProgress(id, seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  lastSaved.set(id, s);
  api.setProgress(id, s).catch(() => {});
}

// A player's own save (pause, end, teardown): nothing while its resume point is pending.
export function savePlayerPosition(id, seconds) {
  if (!resumePending.has(id)) saveProgress(id, seconds);
}

export function reportTime(episode, seconds, duration) {
  const { current, playing } = get();
  if (!current || current.id !== episode.id || resumePending.has(episode.id)) return;
  countListening(episode, playing);
  const patch = { time: seconds };
  if (duration) patch.length = duration;
  set(patch);
  if (!lastSaved.has(episode.id)) lastSaved.set(episode.id, Number(current.progress) || 0);
  if (Math.abs(seconds - lastSaved.get(episode.id)) > SAVE_EVERY_S) saveProgress(episode.id, seconds);
}

// ---- listening log ----

const monotonic = () => performance.now();
let acc = null;

export function countListening(episode, playing) {
  if (!episode) return;
  const now = monotonic();
  if (!acc || acc.episodeId !== episode.id) {
    flushListening();
    acc = { episodeId: episode.id, showId: episode.showId, seconds: 0, lastTick: now, translated: false };
  }
  if (playing && acc.lastTick !== null) acc.seconds += Math.min(MAX_TICK_S, Math.max(0, (now - acc.lastTick) / 1000));
  acc.lastTick = playing ? now : null;
  if (get().settings.subtitleMode !== 'original') acc.translated = true;
  if (acc.seconds >= LOG_EVERY_S || (!playing && acc.seconds > 0)) flushListening();
}

export function flushListening() {
  if (!acc) return;
  if (acc.seconds >= 1) api.logListen(acc.episodeId, acc.showId, acc.seconds, acc.translated).catch(() => {});
  acc.seconds = 0;
}

// Every pause and the closing of the window end a stretch of listening.
export function installListeningFlush() {
  const un = appStore.subscribe((s, prev) => {
    if (prev.playing && !s.playing && s.current) countListening(s.current, false);
  });
  const onHide = () => {
    const { current } = get();
    if (current) countListening(current, false);
  };
  window.addEventListener('pagehide', onHide);
  window.addEventListener('beforeunload', onHide);
  return () => {
    un();
    window.removeEventListener('pagehide', onHide);
    window.removeEventListener('beforeunload', onHide);
  };
}

// ---- rates and subtitle mode ----

function applyRate(rate) {
  get().player?.setRate(rate);
  get()
    .saveSettings({ playbackRate: rate })
    .catch((e) => get().notify(errorMessage(e)));
}

export function stepRate(direction) {
  const rate = get().settings.playbackRate ?? 1;
  const at = RATES.indexOf(rate);
  const from = at < 0 ? RATES.indexOf(1) : at;
  const next = RATES[Math.min(RATES.length - 1, Math.max(0, from + direction))];
  applyRate(next);
  get().notify(`${next}×`);
  return next;
}

export function cycleRate() {
  const at = RATES.indexOf(get().settings.playbackRate ?? 1);
  const next = at < 0 ? RATES[0] : RATES[(at + 1) % RATES.length];
  applyRate(next);
  return next;
}

const MODES = ['bilingual', 'translation', 'original'];

export function cycleSubtitleMode() {
  const at = MODES.indexOf(get().settings.subtitleMode);
  const next = MODES[(at + 1) % MODES.length];
  get()
    .saveSettings({ subtitleMode: next })
    .catch((e) => get().notify(errorMessage(e)));
  return next;
}
