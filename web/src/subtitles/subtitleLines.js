// What the subtitle views show at a playback time: the current line, search hits, and the
// short pieces a long line is cut into for the audio subtitles and the video overlay.
import { markText, text } from '../shared/i18n.js';

export const LEAD_S = 0.15;

// The last segment starting at or before the playhead (plus a little lead), or -1.
export function currentLineIndex(segments, time) {
  const list = segments ?? [];
  const t = Number(time) + LEAD_S;
  let lo = 0;
  let hi = list.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].start <= t) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

const SOURCE_LABELS = {
  youtube: markText('YouTube 字幕'),
  'youtube-auto': markText('YouTube 自动字幕'),
  rss: markText('节目方文字稿'),
  whisper: markText('本机识别'),
  cloud: markText('云端识别'),
  morvel: markText('精读站原文 · 时间为估算'),
  quillnest: markText('Quillnest 文字稿'),
};

export function sourceLabel(source) {
  const key = SOURCE_LABELS[source];
  return key ? text(key) : String(source ?? '');
}

// Lines matching a query in the source text or the translation, ignoring case.
export function searchHits(segments, translations, query) {
  const q = String(query ?? '').toLowerCase();
  if (!q) return [];
  const out = [];
  (segments ?? []).forEach((s, i) => {
    const tr = translations?.[i];
    if (String(s.text ?? '').toLowerCase().includes(q) || (tr && String(tr).toLowerCase().includes(q))) out.push(i);
  });
  return out;
}

// [before, match, after] around the first occurrence of the query, or null.
export function highlightParts(value, query) {
  const s = String(value ?? '');
  const q = String(query ?? '');
  if (!q) return null;
  const at = s.toLowerCase().indexOf(q.toLowerCase());
  if (at < 0) return null;
  return [s.slice(0, at), s.slice(at, at + q.length), s.slice(at + q.length)];
}

const HAN = /[\u4e00-\u9fff]/;
export const hasHan = (s) => HAN.test(String(s ?? ''));

const ZH_BREAK = new Set([...'，。！？；：、,!?;']);
const ABBREV = /^["'“‘(（[]*(?:(?:[A-Z]\.)+|(?:Mr|Mrs|Ms|Dr|St|vs|etc|Inc|Co|Jr|Sr|No|Vol)\.)["'”’)）\]]*$/;
const ENDS_SENTENCE = /[。！？.!?]["'”’)）」』\]]*$/;
const ENDS_CLAUSE = /[，；：,;:]$/;

function chineseParts(s) {
  const parts = [];
  let cur = '';
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    cur += ch;
    if (ZH_BREAK.has(ch) || (ch === '.' && !/\d/.test(s[i + 1] ?? ''))) {
      parts.push(cur);
      cur = '';
    }
  }
  if (cur) parts.push(cur);
  return parts;
}

const wordParts = (s) => s.match(/\S+\s*|\s+/g) ?? [];

// Cuts a line into display pieces; `chinese` picks the Chinese break rules.
export function displayPieces(value, chinese) {
  const s = String(value ?? '');
  const min = chinese ? 14 : 38;
  const max = chinese ? 30 : 80;
  const parts = chinese ? chineseParts(s) : wordParts(s);
  const pieces = [];
  let open = '';
  const close = () => {
    const t = open.trim();
    if (t) pieces.push(t);
    open = '';
  };
  parts.forEach((part, i) => {
    if (open.trim() && (open + part).trim().length > max) close();
    open += part;
    const t = open.trim();
    let end = false;
    if (ENDS_SENTENCE.test(t)) {
      if (chinese) end = true;
      else {
        const word = part.trim();
        const next = parts[i + 1] ?? '';
        const abbreviation = ABBREV.test(word);
        const midSentence = /\.$/.test(word) && /^[a-z0-9]/.test(next);
        end = !abbreviation && !midSentence;
      }
    }
    if (!end && t.length >= min && ENDS_CLAUSE.test(t)) end = true;
    if (end) close();
  });
  close();
  return pieces.length ? pieces : [s.trim()];
}

// The first piece at which the running share of characters reaches the fraction.
export function pieceAt(pieces, fraction) {
  const total = pieces.reduce((n, p) => n + p.length, 0);
  if (total === 0) return Math.max(0, pieces.length - 1);
  let run = 0;
  for (let i = 0; i < pieces.length; i++) {
    run += pieces[i].length;
    if (run / total >= fraction) return i;
  }
  return pieces.length - 1;
}

export function translationIndex(index, sourceCount, trCount) {
  if (trCount === 0) return -1;
  if (trCount === sourceCount) return index;
  return Math.min(trCount - 1, Math.floor((index / sourceCount) * trCount));
}

export function lineFraction(seg, time) {
  const f = (Number(time) - seg.start) / Math.max(0.5, seg.end - seg.start);
  return Math.min(1, Math.max(0, f));
}

const piecesOf = (src) => displayPieces(src, hasHan(src));

// The current and next line of the audio subtitles: {current, next}, each {zh, src} or null.
export function audioSubtitle(segments, translations, time) {
  const list = segments ?? [];
  if (list.length === 0) return { current: null, next: null };
  let i = currentLineIndex(list, time);
  if (i < 0) i = 0;
  const seg = list[i];
  const src = piecesOf(seg.text);
  const trText = translations?.[i];
  const tr = trText ? displayPieces(trText, true) : [];
  const at = pieceAt(src, lineFraction(seg, time));
  const ti = translationIndex(at, src.length, tr.length);
  const current = { src: src[at], zh: ti >= 0 ? tr[ti] : null };
  let next = null;
  if (at + 1 < src.length) {
    const nti = tr.length === src.length ? at + 1 : ti + 1;
    next = { src: src[at + 1], zh: tr[nti] ?? null };
  } else if (i + 1 < list.length) {
    const ns = list[i + 1];
    const ntr = translations?.[i + 1];
    next = { src: piecesOf(ns.text)[0], zh: ntr ? displayPieces(ntr, true)[0] : null };
  }
  return { current, next };
}

export const OVERLAY_GRACE_S = 1.5;

// The video overlay's line: {zh, src} or null.
export function overlayLine(segments, translations, time) {
  const list = segments ?? [];
  const i = currentLineIndex(list, time);
  if (i < 0) return null;
  const seg = list[i];
  if (Number(time) > seg.end + OVERLAY_GRACE_S) return null;
  const f = lineFraction(seg, time);
  const src = piecesOf(seg.text);
  const at = pieceAt(src, f);
  const trText = translations?.[i];
  const tr = trText ? displayPieces(trText, true) : [];
  const ti = translationIndex(at, src.length, tr.length);
  return { src: src[at], zh: ti >= 0 ? tr[ti] : null };
}
