// The sidebar's chip for a recognition in progress: the first episode still downloading or
// transcribing.
import { useEffect } from 'react';
import { LoaderCircle } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { useStore } from '../shared/store.js';
import { localizeMessage, text, useLang } from '../shared/i18n.js';
import { listenAsrEvents, transcriptStore } from '../transcripts/transcripts.js';

export function firstRunning(asr) {
  for (const [id, e] of Object.entries(asr ?? {})) {
    if (e && (e.stage === 'download' || e.stage === 'transcribe')) return id;
  }
  return null;
}

export default function TaskChip({ open = true }) {
  useLang();
  // The sidebar is always there, so recognition progress is heard from the start.
  useEffect(() => {
    listenAsrEvents();
  }, []);
  const id = useStore(transcriptStore, (s) => firstRunning(s.asr));
  const e = useStore(transcriptStore, (s) => (id ? s.asr[id] : null));
  if (!id || !e) return null;
  const what =
    e.stage === 'download' ? (e.message ? localizeMessage(e.message) : text('正在准备')) : text('正在生成字幕');
  const label = `${what} · ${Math.round((Number(e.progress) || 0) * 100)}%`;
  return (
    <button
      type="button"
      className="task-chip"
      title={label}
      aria-label={label}
      onClick={() => appStore.getState().go({ kind: 'episode', id })}
    >
      <LoaderCircle size={14} className="spin" aria-hidden="true" />
      {open && <span className="task-chip-text">{label}</span>}
    </button>
  );
}
