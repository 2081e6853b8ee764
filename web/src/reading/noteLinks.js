// Plain-text show notes as runs: text, web addresses and clock times.
const URL_PART = String.raw`https?:\/\/[^\s<>"'\uFF09)\u3011]+`;
// Whole words only: no letter, digit or colon glued to either side.
const TIME_PART = String.raw`(?<![\p{L}\p{N}:])(?:\d{1,2}:)?\d{1,2}:\d{2}(?![\p{L}\p{N}]|:\d)`;
const PATTERN = new RegExp(`(${URL_PART})|(${TIME_PART})`, 'giu');

export function linkLabel(url) {
  const bare = url.replace(/^https?:\/\//i, '').replace(/^www\./i, '');
  return bare.slice(0, 60);
}

export function timeSeconds(t) {
  return t.split(':').reduce((acc, f) => acc * 60 + Number(f), 0);
}

export function linkNotes(text) {
  const s = String(text ?? '');
  const runs = [];
  let last = 0;
  for (const m of s.matchAll(PATTERN)) {
    if (m.index > last) runs.push({ kind: 'text', text: s.slice(last, m.index) });
    if (m[1]) runs.push({ kind: 'link', url: m[1], label: linkLabel(m[1]) });
    else runs.push({ kind: 'time', text: m[2], seconds: timeSeconds(m[2]) });
    last = m.index + m[0].length;
  }
  if (last < s.length) runs.push({ kind: 'text', text: s.slice(last) });
  return runs;
}
