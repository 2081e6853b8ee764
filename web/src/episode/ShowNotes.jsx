// The show notes block: full notes when the feed's are cut short, translation, links and times.
import { Fragment, useEffect, useState } from 'react';
import { ChevronRight } from 'lucide-react';
import { api, openUrl } from '../shared/bridge.js';
import { appStore, seekTo } from '../shared/appStore.js';
import { htmlToText, parseClock } from '../shared/format.js';
import { isChineseUi, isMostlyChinese, splitParagraphs, text, useLang, useParagraphTranslation } from '../shared/i18n.js';

export const FULL_NOTES_BELOW = 800;
// The Chinese podcast platform's episode pages; a host of our configuration.
const PLATFORM_EPISODE = /^https?:\/\/(www\.)?xiaoyuzhoufm\.com\/episode\//;

export function wantsFullNotes(episode, plain) {
  if ([...plain].length >= FULL_NOTES_BELOW) return false;
  return !!episode.videoId || PLATFORM_EPISODE.test(episode.link ?? '');
}

export const notesSource = (plain) => `${[...plain].length}:${[...plain].slice(0, 40).join('')}`;

export function paragraphsOf(plain) {
  return String(plain ?? '')
    .split(/\n{2,}/)
    .map((p) => p.trim())
    .filter(Boolean);
}

const URL_RE = /https?:\/\/[^\s<>"'）)\]］]+/g;
const TIME_RE = /\b(?:(\d{1,2}):)?(\d{1,2}):(\d{2})\b/g;

function shortUrl(u) {
  const s = u.replace(/^https?:\/\//, '').replace(/^www\./, '');
  return [...s].length > 60 ? `${[...s].slice(0, 60).join('')}…` : s;
}

// Web addresses become links and time stamps become jumps.
export function linkPieces(paragraph) {
  const out = [];
  let last = 0;
  const marks = [];
  for (const m of paragraph.matchAll(URL_RE)) marks.push({ at: m.index, end: m.index + m[0].length, url: m[0] });
  for (const m of paragraph.matchAll(TIME_RE)) {
    const at = m.index;
    if (marks.some((k) => k.url && at >= k.at && at < k.end)) continue;
    marks.push({ at, end: at + m[0].length, time: parseClock(m[0]), label: m[0] });
  }
  marks.sort((a, b) => a.at - b.at);
  for (const k of marks) {
    if (k.at < last) continue;
    if (k.at > last) out.push({ text: paragraph.slice(last, k.at) });
    out.push(k.url ? { url: k.url, label: shortUrl(k.url) } : { time: k.time, label: k.label });
    last = k.end;
  }
  if (last < paragraph.length) out.push({ text: paragraph.slice(last) });
  return out;
}

function jumpTo(episode, seconds) {
  const { current, load } = appStore.getState();
  if (current?.id !== episode.id) load({ ...episode, progress: seconds });
  seekTo(seconds);
}

function Paragraph({ episode, children }) {
  return (
    <p>
      {linkPieces(children).map((p, i) => {
        if (p.url) {
          return (
            <a
              key={i}
              href={p.url}
              onClick={(e) => {
                e.preventDefault();
                openUrl(p.url);
              }}
            >
              {p.label}
            </a>
          );
        }
        if (p.time !== undefined) {
          return (
            <button key={i} type="button" className="time-link" title={text('跳到这里播放')} onClick={() => jumpTo(episode, p.time)}>
              {p.label}
            </button>
          );
        }
        return <Fragment key={i}>{p.text}</Fragment>;
      })}
    </p>
  );
}

export default function ShowNotes({ episode }) {
  useLang();
  const base = htmlToText(episode.notes ?? '');
  const [full, setFull] = useState(null);
  const [open, setOpen] = useState(true);
  const [original, setOriginal] = useState(false);
  const [blob, setBlob] = useState(null);

  useEffect(() => {
    if (!wantsFullNotes(episode, base)) return undefined;
    let live = true;
    api.fullNotes(episode.id).then(
      (t) => {
        if (live && t) setFull(htmlToText(t));
      },
      () => {},
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [episode.id]);

  const plain = full ?? base;
  const chinese = isMostlyChinese(plain);

  useEffect(() => {
    setBlob(null);
    if (!plain || chinese) return undefined;
    let live = true;
    api.getBlob(episode.id, 'notes-zh').then(
      (raw) => {
        if (!live || !raw) return;
        try {
          const b = JSON.parse(raw);
          const fits = b && (b.src === undefined || b.src === notesSource(plain));
          if (fits && Array.isArray(b.paras) && b.paras.length > 0) setBlob(b);
        } catch {
          // A blob that does not parse is as good as none.
        }
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [episode.id, plain, chinese]);

  const machine = useParagraphTranslation(plain, !blob && !chinese);
  if (!plain) return null;
  const paras = paragraphsOf(plain);
  const translated = chinese ? null : blob ? blob.paras : machine ? machine : null;
  const showTranslated = translated && !original;
  const pending = !chinese && !blob && isChineseUi() && !machine && !original && splitParagraphs(plain).length > 0;
  const by = blob ? text(blob.by ?? '') : text('谷歌翻译');
  const shown = showTranslated ? translated : paras;

  return (
    <section className="notes">
      <div className="notes-head">
        <button
          type="button"
          className="notes-toggle"
          aria-expanded={open}
          onClick={() => setOpen(!open)}
        >
          <ChevronRight size={16} className="chev" />
          <span>{text('本集简介')}</span>
        </button>
        {open && translated && (
          <span className="notes-by">
            <span className="muted">{text('{name} 翻译', { name: by })}</span>
            <button type="button" className="btn ghost small" onClick={() => setOriginal(!original)}>
              {original ? text('看中文') : text('原文')}
            </button>
          </span>
        )}
      </div>
      {open && (
        <div className="notes-body">
          {pending && <p className="muted">{text('正在翻译…')}</p>}
          {shown.map((p, i) => (
            <Paragraph key={i} episode={episode}>
              {p}
            </Paragraph>
          ))}
        </div>
      )}
    </section>
  );
}
