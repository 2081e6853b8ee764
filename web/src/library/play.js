// Playback requests of the list views. Until the player takes them, they open the episode.
import { api } from '../bridge.js';
import { appStore } from '../appStore.js';

export function playList(episodes) {
  if (!episodes?.length) return;
  appStore.getState().openEpisode(episodes[0]);
}

export function requestPlay() {}

export function playFrom(ep, seconds) {
  const progress = Math.max(0, (Number(seconds) || 0) - 1);
  api.setProgress(ep.id, progress).catch(() => {});
  appStore.getState().go({ kind: 'episode', id: ep.id, at: progress });
}
