// The application store: settings, shows, the current view with history, the current
// episode, toasts and dialogs.
import { api } from './bridge.js';
import { createStore } from './store.js';
import { setLanguage, text } from './i18n.js';
import {
  bindSettingsStore,
  defaultSettings,
  loadSettings,
  markSettingsSaved,
  saveSettings as saveSettingsImpl,
} from './settings.js';

export const HISTORY_KEEP = 30;
export const REFRESH_EVERY_MS = 1_800_000;
export const REFRESH_ON_FOCUS_AFTER_MS = 600_000;
export const TOAST_MS = 4200;

export const players = new Map();

let toastTimer = null;
let refreshTimer = null;
let focusHandler = null;

export function relabelMenu() {
  api.setMenuLabels([text('设置…')]).catch(() => {});
}

export const appStore = createStore((set, get) => ({
  ready: false,
  speaking: false,
  settings: defaultSettings(),
  shows: [],
  view: { kind: 'latest' },
  history: [],
  current: null,
  time: 0,
  length: 0,
  playing: false,
  player: null,
  toast: null,
  settingsOpen: false,
  settingsSection: undefined,
  addOpen: false,
  addTab: undefined,
  lastChecked: 0,
  uiBuild: undefined,
  settingsUnsaved: [],

  async init() {
    const [settings, shows] = await Promise.all([loadSettings(), api.listShows()]);
    setLanguage(settings.uiLang);
    relabelMenu();
    markSettingsSaved(settings);
    set({ settings, shows: Array.isArray(shows) ? shows : [], ready: true });
    get().checkUpdates();
    if (refreshTimer === null) {
      refreshTimer = setInterval(() => get().checkUpdates(), REFRESH_EVERY_MS);
      focusHandler = () => {
        if (Date.now() - get().lastChecked > REFRESH_ON_FOCUS_AFTER_MS) get().checkUpdates();
      };
      window.addEventListener('focus', focusHandler);
    }
  },

  async checkUpdates() {
    if (!get().shows.some((s) => s.kind !== 'single')) return;
    set({ lastChecked: Date.now() });
    try {
      const r = await api.refreshAll();
      if (r?.skipped) return;
      await get().reloadShows();
      if (r?.newEpisodes > 0) get().notify(text('订阅有 {n} 期新节目', { n: r.newEpisodes }));
    } catch {
      // The next timer or focus tries again.
    }
  },

  go(view) {
    const { view: leaving, history } = get();
    set({ view, history: [...history.slice(-HISTORY_KEEP), leaving] });
  },

  back() {
    const { history } = get();
    if (history.length === 0) {
      set({ view: { kind: 'latest' } });
      return;
    }
    set({ view: history[history.length - 1], history: history.slice(0, -1) });
  },

  async reloadShows() {
    const shows = await api.listShows();
    if (JSON.stringify(shows) !== JSON.stringify(get().shows)) set({ shows });
  },

  saveSettings: (patch, deferred) => saveSettingsImpl(patch, deferred),

  openEpisode(ep) {
    get().go({ kind: 'episode', id: ep.id });
  },

  load(ep) {
    const { current, player } = get();
    if (current && current.id === ep.id) return;
    const handle =
      player && player.episodeId === ep.id ? player : players.get(ep.id) ?? null;
    set({
      current: ep,
      time: ep.progress ?? 0,
      length: ep.duration ?? 0,
      playing: false,
      player: handle,
    });
  },

  notify(message) {
    if (toastTimer !== null) clearTimeout(toastTimer);
    set({ toast: message });
    toastTimer = setTimeout(() => {
      toastTimer = null;
      set({ toast: null });
    }, TOAST_MS);
  },

  openSettings(section) {
    set({ settingsOpen: true, settingsSection: section });
  },

  set(partial) {
    set(partial);
  },
}));

bindSettingsStore(appStore, (lang) => {
  setLanguage(lang);
  relabelMenu();
});

// Stops the refresh timer and focus handler (tests start fresh pages of their own).
export function stopRefreshSchedule() {
  if (refreshTimer !== null) clearInterval(refreshTimer);
  if (focusHandler) window.removeEventListener('focus', focusHandler);
  refreshTimer = null;
  focusHandler = null;
}

export function registerPlayer(handle, extra) {
  players.set(handle.episodeId, handle);
  const { current } = appStore.getState();
  if (current && current.id === handle.episodeId) appStore.setState({ player: handle, ...extra });
}

export function unregisterPlayer(handle) {
  if (players.get(handle.episodeId) === handle) players.delete(handle.episodeId);
  if (appStore.getState().player === handle) appStore.setState({ player: null, playing: false });
}

export function seekTo(time) {
  const { player, current } = appStore.getState();
  if (player) player.seek(time);
  else if (current) appStore.setState({ time, seekWhenReady: { id: current.id, at: time } });
}

export const confirmStore = createStore({ req: null });

export function askConfirm(request) {
  const open = confirmStore.getState().req;
  if (open) open.resolve(false);
  return new Promise((resolve) => {
    confirmStore.setState({ req: { ...request, resolve } });
  });
}

export function answerConfirm(ok) {
  const req = confirmStore.getState().req;
  confirmStore.setState({ req: null });
  req?.resolve(ok);
}

export const storage = {
  get(key) {
    try {
      const v = localStorage.getItem(key);
      return v === null ? undefined : JSON.parse(v);
    } catch {
      return undefined;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch {
      // A full or blocked storage only loses a preference.
    }
  },
};
