// Episodes saved for offline listening and downloads in progress.
import { api, convertFileSrc, errorMessage, listen } from '../shared/bridge.js';
import { appStore } from '../shared/appStore.js';
import { createStore } from '../shared/store.js';
import { text } from '../shared/i18n.js';

// `active`: episode id → progress 0..1, or null while the size is unknown. `order` keeps the
// ids in the order their downloads began (ids made of digits would reorder object keys).
export const downloadsStore = createStore({ saved: {}, active: {}, order: [] });

export const hasAnyDownload = (s) =>
  Object.keys(s.saved).length > 0 || Object.keys(s.active).length > 0;

export const isDownloaded = (id) => Object.hasOwn(downloadsStore.getState().saved, id);

export async function loadDownloads() {
  let list = [];
  try {
    list = (await api.listDownloads()) ?? [];
  } catch {
    list = [];
  }
  const saved = {};
  for (const r of Array.isArray(list) ? list : []) if (r?.episodeId) saved[r.episodeId] = r;
  downloadsStore.setState({ saved });
}

let listening = null;

export function initDownloads() {
  if (listening) return listening;
  listening = loadDownloads().then(() =>
    listen('offline', (ev) => {
      if (!ev || !Object.hasOwn(downloadsStore.getState().active, ev.episodeId)) return;
      const progress = typeof ev.progress === 'number' ? ev.progress : null;
      downloadsStore.setState((s) => ({ active: { ...s.active, [ev.episodeId]: progress } }));
    }),
  );
  return listening;
}

const CANCELLED = ['已取消', 'Canceled', 'キャンセル'];

function dropActive(id) {
  downloadsStore.setState((s) => {
    const active = { ...s.active };
    delete active[id];
    return { active, order: s.order.filter((x) => x !== id) };
  });
}

export async function startDownload(episode) {
  const id = episode.id;
  if (Object.hasOwn(downloadsStore.getState().active, id)) return;
  downloadsStore.setState((s) => ({ active: { ...s.active, [id]: 0 }, order: [...s.order.filter((x) => x !== id), id] }));
  const { notify } = appStore.getState();
  try {
    const record = await api.downloadEpisode(id);
    dropActive(id);
    if (record) downloadsStore.setState((s) => ({ saved: { ...s.saved, [id]: record } }));
    notify(text('已下载，没有网络也能听'));
  } catch (e) {
    dropActive(id);
    const msg = errorMessage(e);
    if (CANCELLED.some((c) => msg.includes(c))) return;
    notify(text('下载没有完成：{error}', { error: msg }));
  }
}

export function cancelDownload(id) {
  api.cancelJob(`dl:${id}`).catch(() => {});
}

// A failed delete keeps the entry and says why.
export async function removeDownload(id) {
  try {
    await api.deleteDownload(id);
  } catch (e) {
    appStore.getState().notify(text('没能删除下载：{error}', { error: errorMessage(e) }));
    return false;
  }
  downloadsStore.setState((s) => {
    const saved = { ...s.saved };
    delete saved[id];
    return { saved };
  });
  return true;
}

export async function removeAllDownloads() {
  try {
    await api.clearDownloads();
  } catch (e) {
    appStore.getState().notify(text('没能删除下载：{error}', { error: errorMessage(e) }));
    return false;
  }
  downloadsStore.setState({ saved: {} });
  return true;
}

export function mediaSource(episode, state = downloadsStore.getState()) {
  const rec = episode && state.saved[episode.id];
  if (rec?.path) return convertFileSrc(rec.path);
  return episode?.audioUrl || null;
}
