// The 导读 and 问答 tabs of the episode page.
import { useEffect, useState } from 'react';
import { api } from '../bridge.js';
import { appStore, seekTo } from '../appStore.js';
import { useLang } from '../i18n.js';
import { showDisplayName } from '../catalogue/discover.js';
import { ChatPanel } from './ChatPanel.jsx';
import { GuidePanel } from './GuidePanel.jsx';

// The episode's stored transcript, read again when the core reports a new one.
export function useEpisodeTranscript(episode) {
  const [transcript, setTranscript] = useState(null);
  const id = episode?.id;
  useEffect(() => {
    if (!id) return undefined;
    let live = true;
    setTranscript(null);
    Promise.all([api.loadTranscript(id), api.getBlob(id, 'zh').catch(() => null)])
      .then(([t, zh]) => {
        if (!live || !t) return;
        let translations = [];
        try {
          const parsed = zh ? JSON.parse(zh) : null;
          translations = Array.isArray(parsed) ? parsed : Array.isArray(parsed?.items) ? parsed.items : [];
        } catch {
          translations = [];
        }
        setTranscript({ segments: t.segments ?? [], translations });
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [id]);
  return transcript;
}

// Stamps seek the player; an episode not in the player is loaded at that time first.
export function seekEpisode(episode, seconds) {
  const { current } = appStore.getState();
  if (current?.id !== episode.id) appStore.getState().load({ ...episode, progress: seconds });
  seekTo(seconds);
}

export function SummaryTab({ episode }) {
  useLang();
  const transcript = useEpisodeTranscript(episode);
  return <GuidePanel episode={episode} transcript={transcript} onSeek={(t) => seekEpisode(episode, t)} />;
}

export function ChatTab({ episode }) {
  useLang();
  const transcript = useEpisodeTranscript(episode);
  const showName = episode.showTitle ? showDisplayName(episode.showTitle) : '';
  return <ChatPanel episode={episode} transcript={transcript} showName={showName} onSeek={(t) => seekEpisode(episode, t)} />;
}
