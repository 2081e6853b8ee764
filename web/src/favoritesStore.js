// The favourite episodes, newest first, stored as the blob `favorites` under `_app`.
import { api } from './bridge.js';
import { createStore } from './store.js';

export const favoritesStore = createStore({ favorites: [], queue: [] });

let loaded = false;
export async function loadFavorites() {
  if (loaded) return;
  loaded = true;
  try {
    const raw = await api.getBlob('_app', 'favorites');
    const list = raw ? JSON.parse(raw) : null;
    if (Array.isArray(list)) favoritesStore.setState({ favorites: list.filter((f) => f && typeof f.id === 'string') });
  } catch {
    // Unreadable favourites start empty.
  }
}
