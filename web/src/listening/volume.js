// Volume and mute, shared by every player and kept across starts.
import { createStore } from '../shared/store.js';

export const VOLUME_KEY = 'vernair-volume';

const clamp01 = (v) => Math.min(1, Math.max(0, v));
const round2 = (v) => Math.round(v * 100) / 100;

export function readVolume() {
  try {
    const v = JSON.parse(localStorage.getItem(VOLUME_KEY) ?? 'null');
    if (v && typeof v === 'object' && typeof v.level === 'number' && Number.isFinite(v.level)) {
      return { level: round2(clamp01(v.level)), muted: !!v.muted };
    }
  } catch {
    // Unreadable: the defaults below.
  }
  return { level: 1, muted: false };
}

export const volumeStore = createStore(readVolume);

function put(next) {
  volumeStore.setState(next);
  const { level, muted } = volumeStore.getState();
  try {
    localStorage.setItem(VOLUME_KEY, JSON.stringify({ level, muted }));
  } catch {
    // Only the preference is lost.
  }
}

export function setVolume(level) {
  const l = round2(clamp01(Number(level) || 0));
  put({ level: l, muted: l === 0 });
}

export function stepVolume(direction) {
  const { level, muted } = volumeStore.getState();
  setVolume((muted ? 0 : level) + direction * 0.1);
  return volumeStore.getState().level;
}

// Answers whether the player is muted afterwards.
export function toggleMute() {
  const { level, muted } = volumeStore.getState();
  if (muted || level === 0) {
    put({ muted: false, level: level === 0 ? 0.5 : level });
    return false;
  }
  put({ muted: true });
  return true;
}

// The ear hears loudness roughly as the cube of the amplitude.
export function effectiveVolume(state = volumeStore.getState()) {
  return state.muted ? 0 : state.level ** 3;
}
