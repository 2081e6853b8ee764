// Opening an episode page: the episode record (completed for close-reading entries) and the
// transcript chain.
import { useEffect, useState } from 'react';
import { api, errorText } from './bridge.js';
import { downloadsStore } from './downloadsStore.js';
import { loadEpisodeTranscript } from './transcripts.js';

// { episode, missing, error, audioOnly }: `missing` when the library has no such episode.
export async function openEpisode(id, { online = typeof navigator === 'undefined' || navigator.onLine !== false } = {}) {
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
  // The page offers "播放这一集" for an episode that is not the current one, so opening it
  // leaves the player's current episode as it is.
  return { episode: ep, missing: false, error: null, audioOnly };
}

export function useEpisodeLoader(id) {
  const [state, setState] = useState({ episode: null, missing: false, error: null, audioOnly: false, loading: true });
  useEffect(() => {
    let live = true;
    setState({ episode: null, missing: false, error: null, audioOnly: false, loading: true });
    openEpisode(id).then((r) => live && setState({ ...r, loading: false }));
    return () => {
      live = false;
    };
  }, [id]);
  return state;
}
