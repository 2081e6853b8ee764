// Application updates: the phase machine over the shell's updater, plus the interface
// bundle check and the signed configuration refresh that ride along with every check.
import { api, errorMessage, relaunch as shellRelaunch, updater as shellUpdater } from '../shared/bridge.js';
import { appStore } from '../shared/appStore.js';
import { createStore } from '../shared/store.js';

export const FIRST_CHECK_MS = 10_000;
export const CHECK_EVERY_MS = 21_600_000;
export const CHECK_TIMEOUT_MS = 20_000;

export const updateStore = createStore({
  phase: 'idle',
  version: '',
  notes: '',
  progress: null,
  quiet: false,
  error: '',
  dismissed: '',
});

// The found update and its downloaded bytes live beside the store, not in it.
let found = null;
let downloaded = null;
let deps = {
  updater: () => shellUpdater(),
  relaunch: () => shellRelaunch(),
  autoUpdate: () => appStore.getState().settings.autoUpdate !== false,
};

// Tests put a fake updater here.
export function setUpdaterDeps(next) {
  deps = { ...deps, ...next };
  found = null;
  downloaded = null;
  updateStore.setState(updateStore.getInitialState(), true);
}

function withTimeout(p, ms) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('检查更新超时')), ms);
  });
  return Promise.race([p, limit]).finally(() => clearTimeout(timer));
}

const set = (p) => updateStore.setState(p);
const BUSY = new Set(['checking', 'downloading', 'installing', 'ready']);

export async function checkForUpdate(manual = false) {
  const auto = deps.autoUpdate();
  if (auto || manual) {
    try {
      await api.uiCheck();
    } catch (e) {
      console.warn('ui_check', e);
    }
  }
  try {
    await api.refreshConfig();
  } catch {
    // The next check tries again.
  }
  if (BUSY.has(updateStore.getState().phase)) return;
  set({ phase: 'checking', error: '' });
  try {
    const up = deps.updater();
    if (!up) throw new Error('更新服务不可用');
    const update = await withTimeout(up.check({ timeout: CHECK_TIMEOUT_MS }), CHECK_TIMEOUT_MS);
    if (!update) {
      set({ phase: manual ? 'latest' : 'idle' });
      return;
    }
    found = update;
    downloaded = null;
    set({ phase: 'available', version: update.version ?? '', notes: update.body ?? '' });
    if (auto) await downloadUpdate(!manual);
  } catch (e) {
    set(manual ? { phase: 'error', error: errorMessage(e) } : { phase: 'idle' });
  }
}

export async function downloadUpdate(quiet = false) {
  if (!found) return;
  set({ phase: 'downloading', progress: null, quiet, error: '' });
  let total = 0;
  let received = 0;
  try {
    const onEvent = (ev) => {
      if (ev?.event === 'Started') total = ev.data?.contentLength ?? 0;
      else if (ev?.event === 'Progress') {
        received += ev.data?.chunkLength ?? 0;
        set({ progress: total > 0 ? Math.min(1, received / total) : null });
      }
    };
    const up = deps.updater();
    // The shell's updater downloads and installs in one step; restarting finishes it.
    downloaded = up.download ? await up.download(found, onEvent) : await up.downloadAndInstall(onEvent);
    set({ phase: 'ready', quiet: false });
  } catch (e) {
    set(quiet ? { phase: 'available', quiet: false } : { phase: 'error', error: errorMessage(e) });
  }
}

export async function installUpdate() {
  if (!found) return;
  if (updateStore.getState().phase !== 'ready') {
    await downloadUpdate(false);
    if (updateStore.getState().phase !== 'ready') return;
  }
  set({ phase: 'installing' });
  try {
    const up = deps.updater();
    if (up.install) await up.install(found, downloaded);
    await deps.relaunch();
  } catch (e) {
    set({ phase: 'error', error: errorMessage(e) });
  }
}

export function dismissUpdate() {
  set({ dismissed: updateStore.getState().version });
}

let scheduled = false;
export function startUpdateSchedule() {
  if (scheduled) return () => {};
  scheduled = true;
  const first = setTimeout(() => checkForUpdate(false), FIRST_CHECK_MS);
  const every = setInterval(() => checkForUpdate(false), CHECK_EVERY_MS);
  return () => {
    clearTimeout(first);
    clearInterval(every);
    scheduled = false;
  };
}

export function cardVisible(s) {
  if (s.phase === 'downloading') return !s.quiet;
  if (s.phase === 'installing') return true;
  if (s.phase === 'available' || s.phase === 'ready') return s.version !== s.dismissed;
  if (s.phase === 'error') return !!s.version && s.version !== s.dismissed;
  return false;
}

export const updateAvailable = (s) => s.phase === 'available' || s.phase === 'ready';
