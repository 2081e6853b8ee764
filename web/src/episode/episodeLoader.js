// Opening an episode page: the episode record (completed for close-reading entries), the
// transcript chain, and the episode as the player's current one while nothing plays.
import { useEffect, useState } from 'react';
import { appStore } from '../shared/appStore.js';
import { api, errorText } from '../shared/bridge.js';
import { downloadsStore } from '../listening/downloadsStore.js';
import { loadEpisodeTranscript } from '../transcripts/transcripts.js';

// { episode, missing, error, audioOnly }: `missing` when the library has no such episode.
// `stillOpen` tells whether the page is still on view once the library has answered: a page
// left before that takes nothing over from the player.
export async function openEpisode(
  id,
  { online = typeof navigator === 'undefined' || navigator.onLine !== false, stillOpen = () => true } = {},
) {
  let ep;
  try {
    ep = await api.getEpisode(id);
  } catch (e) {
    return { episode: null, missing: false, error: errorText(e), audioOnly: false };
  }
  if (!ep) return { episode: null, missing: true, error: null, audioOnly: false };
  if (ep.transcriptType === 'morvel' && !ep.audioUrl) {
    try {
      await api.morvelDetail(id);
      ep = (await api.getEpisode(id)) ?? ep;
    } catch {
      // The page still opens with what the library has.
    }
  }
  const audioOnly = !!ep.videoId && !online && !!downloadsStore.getState().saved[ep.id];
  loadEpisodeTranscript(ep);
  // An idle player takes up the page's episode, paused, so its controls and the mini bar
  // belong to what the listener looks at; a playing one is left alone.
  const s = appStore.getState();
  if (stillOpen() && !s.playing && s.current?.id !== ep.id) s.load(audioOnly ? withoutVideo(ep) : ep);
  return { episode: ep, missing: false, error: null, audioOnly };
}

export function withoutVideo(ep) {
  const copy = { ...ep };
  delete copy.videoId;
  return copy;
}

export function useEpisodeLoader(id) {
  const [state, setState] = useState({ episode: null, missing: false, error: null, audioOnly: false, loading: true });
  useEffect(() => {
    let live = true;
    setState({ episode: null, missing: false, error: null, audioOnly: false, loading: true });
    openEpisode(id, { stillOpen: () => live }).then((r) => live && setState({ ...r, loading: false }));
    return () => {
      live = false;
    };
  }, [id]);
  return state;
}
