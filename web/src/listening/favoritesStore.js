// Favourite episodes (stored as the blob `favorites` of `_app`) and the play queue.
import { api, errorMessage } from '../shared/bridge.js';
import { appStore } from '../shared/appStore.js';
import { createStore } from '../shared/store.js';
import { text } from '../shared/i18n.js';

export const favoritesStore = createStore({ favorites: [], queue: [] });

export const isFavorite = (state, id) => state.favorites.some((f) => f.id === id);

// Read once per page: a second read could overwrite a toggle made in between.
let loading = null;
export function loadFavorites() {
  loading ??= readFavorites();
  return loading;
}

async function readFavorites() {
  try {
    const raw = await api.getBlob('_app', 'favorites');
    if (raw === null || raw === undefined) return;
    const list = JSON.parse(raw);
    if (!Array.isArray(list)) return;
    const favorites = list
      .filter((f) => f && typeof f.id === 'string')
      .map((f) => ({ id: f.id, at: Math.trunc(Number(f.at) || 0) }));
    favoritesStore.setState({ favorites });
  } catch {
    // An unreadable list counts as empty.
  }
}

// Waits for the write: a favourite that was not stored is taken back and the notice says so.
export async function toggleFavorite(episode) {
  const before = favoritesStore.getState().favorites;
  const entry = before.find((f) => f.id === episode.id);
  const next = entry
    ? before.filter((f) => f.id !== episode.id)
    : [{ id: episode.id, at: Date.now() }, ...before];
  favoritesStore.setState({ favorites: next });
  const { notify } = appStore.getState();
  try {
    await api.setBlob('_app', 'favorites', JSON.stringify(next));
    notify(entry ? text('已取消收藏') : text('已收藏，在首页「接下来听」里能找到'));
  } catch (e) {
    // Undo only this episode's change; other toggles may have happened meanwhile.
    const now = favoritesStore.getState().favorites.filter((f) => f.id !== episode.id);
    if (entry) {
      const at = before.indexOf(entry);
      now.splice(Math.min(at, now.length), 0, entry);
    }
    favoritesStore.setState({ favorites: now });
    notify(
      entry
        ? text('没能取消收藏：{error}', { error: errorMessage(e) })
        : text('没能收藏：{error}', { error: errorMessage(e) }),
    );
  }
}
