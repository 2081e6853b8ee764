// The 导读 and 问答 tabs of the episode page.
import { useEffect, useMemo } from 'react';
import { useStore } from '../shared/store.js';
import { loadEpisodeTranscript, transcriptStore } from '../transcripts/transcripts.js';
import { loadTranslation, translationOf } from '../translation/translation.js';
import { appStore, seekTo } from '../shared/appStore.js';
import { useLang } from '../shared/i18n.js';
import { showDisplayName } from '../shared/catalogue/discover.js';
import { ChatPanel } from './ChatPanel.jsx';
import { GuidePanel } from './GuidePanel.jsx';

// The episode's transcript and its translation lines as the transcript store holds them,
// so an official, shared or recognised transcript feeds the tabs before it is stored.
export function useEpisodeTranscript(episode) {
  const id = episode?.id;
  const stored = useStore(transcriptStore, (s) => (id ? s.transcripts[id] : undefined));
  const items = useStore(transcriptStore, (s) => (id ? s.translations[id]?.items : undefined));
  useEffect(() => {
    if (!id) return;
    const s = transcriptStore.getState();
    if (!s.transcripts[id] && s.officialChecked[id] === undefined) loadEpisodeTranscript(episode);
  }, [id]); // eslint-disable-line react-hooks/exhaustive-deps
  // The translation lines come from the pipeline's own state; read the stored ones once
  // when the subtitle panel has not done so yet.
  useEffect(() => {
    if (id && stored && !translationOf(id)) loadTranslation(id, (stored.segments ?? []).length).catch(() => {});
  }, [id, stored]);
  return useMemo(() => (stored ? { segments: stored.segments ?? [], translations: items ?? [] } : null), [stored, items]);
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
