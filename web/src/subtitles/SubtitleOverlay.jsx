// Subtitles outside the panel: two lines under the cover of an audio episode, and the line
// over a playing video.
import { appStore } from '../shared/appStore.js';
import { useStore } from '../shared/store.js';
import { transcriptStore } from '../transcripts/transcripts.js';
import { audioSubtitle, overlayLine } from './subtitleLines.js';
import { needsTranslation } from '../translation/translation.js';
import './subtitles.css';

function useLines(episode) {
  const id = episode.id;
  const transcript = useStore(transcriptStore, (s) => s.transcripts[id]);
  const items = useStore(transcriptStore, (s) => s.translations[id]?.items);
  const setting = useStore(appStore, (s) => s.settings.subtitleMode);
  const time = useStore(appStore, (s) => (s.current?.id === id ? s.time : null));
  const needs = needsTranslation(transcript);
  const mode = needs ? setting ?? 'bilingual' : 'original';
  return { segments: transcript?.segments ?? [], items: needs ? items : null, mode, time };
}

function Pair({ line, mode, className }) {
  const zh = mode !== 'original' ? line.zh : null;
  const src = mode !== 'translation' || !zh ? line.src : null;
  return (
    <div className={className}>
      {zh && <div className="zh">{zh}</div>}
      {src && <div className="orig">{src}</div>}
    </div>
  );
}

export function AudioSubtitles({ episode }) {
  const { segments, items, mode, time } = useLines(episode);
  if (!segments.length) return null;
  const { current, next } = audioSubtitle(segments, items, time ?? 0);
  return (
    <div className="asub" aria-live="off">
      {current && <Pair line={current} mode={mode} className="now" key={`${current.src}|${current.zh}`} />}
      {next && <Pair line={next} mode={mode} className="next" />}
    </div>
  );
}

export function VideoSubtitleOverlay({ episode }) {
  const { segments, items, mode, time } = useLines(episode);
  if (time === null) return null;
  const line = overlayLine(segments, items, time);
  if (!line) return null;
  return (
    <div className="video-subs">
      <Pair line={line} mode={mode} className="video-subs-box" />
    </div>
  );
}

// The same look on a still frame, for the appearance settings.
export function OverlayPreview({ zh, src }) {
  return (
    <div className="sub-preview">
      <div className="video-subs">
        <Pair line={{ zh, src }} mode="bilingual" className="video-subs-box" />
      </div>
    </div>
  );
}
