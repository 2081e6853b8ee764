// Where the one video of the page is shown: over the episode page's slot, or floating in a
// corner after the listener left that page while it played.
import { createStore } from '../shared/store.js';
import { appStore } from '../shared/appStore.js';

export const dockStore = createStore({ slot: null, floating: null });

export function placeSlot(slot) {
  dockStore.setState({ slot, floating: null });
}

export function updateSlot(el, patch) {
  const { slot } = dockStore.getState();
  if (slot && slot.el === el) dockStore.setState({ slot: { ...slot, ...patch } });
}

export function removeSlot(el) {
  const { slot } = dockStore.getState();
  if (!slot || slot.el !== el) return;
  const s = appStore.getState();
  const keep = s.current?.id === slot.episode.id && s.playing;
  dockStore.setState({ slot: null, floating: keep ? { episode: slot.episode, overlay: slot.overlay } : null });
}

export function closeFloating() {
  dockStore.setState({ floating: null });
}

// Another current episode ends the floating window.
export function installDockRules() {
  return appStore.subscribe((s, prev) => {
    const f = dockStore.getState().floating;
    if (f && s.current !== prev.current && s.current?.id !== f.episode.id) closeFloating();
  });
}
