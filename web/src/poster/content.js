// The poster's content from a selection and its episode.
const CJK = /[\u4e00-\u9fff]/;
const LEADING_TIME = /^\d{1,2}:\d{2}(?::\d{2})?\s*/;
// Chinese, then non-Latin characters, then a Latin sentence of at least 11 characters.
const SPLIT = /^(.*[\u4e00-\u9fff][^A-Za-z]*?)\s*([A-Z"'“‘(][A-Za-z].{10,})$/su;

export function splitPieces(text) {
  const pieces = String(text ?? '')
    .split(/[\r\n]+/)
    .map((p) => p.replace(LEADING_TIME, '').trim())
    .filter(Boolean);
  const out = [];
  for (const p of pieces) {
    const m = SPLIT.exec(p);
    if (m && !CJK.test(m[2])) out.push(m[1].trim(), m[2].trim());
    else out.push(p);
  }
  return out.filter(Boolean);
}

export function quoteParts(text) {
  const pieces = splitPieces(text);
  const zh = pieces.filter((p) => CJK.test(p)).join('');
  const en = pieces.filter((p) => !CJK.test(p)).join(' ');
  const needsTranslation = !zh || /[A-Za-z]{6}/.test(zh);
  return needsTranslation ? { zh: '', en: pieces.join(' '), needsTranslation } : { zh, en, needsTranslation };
}

export function labelSeconds(ts) {
  if (!ts) return 0;
  return String(ts)
    .split(':')
    .reduce((acc, f) => acc * 60 + (Number(f) || 0), 0);
}

export function posterUrl(ep, ts) {
  if (!ep) return null;
  const t = labelSeconds(ts);
  if (ep.video) {
    const u = new URL('https://www.youtube.com/watch');
    u.searchParams.set('v', ep.video);
    if (t > 0) u.searchParams.set('t', `${Math.floor(t)}s`);
    return u.href;
  }
  return ep.link || null;
}

export function posterMeta(ep, ts) {
  const parts = [];
  const published = Number(ep?.published);
  if (published > 0) parts.push(new Date(published).toLocaleDateString('zh-CN'));
  if (ts) parts.push(`第 ${ts}`);
  return parts.join(' · ');
}

export function saveName(title) {
  return title ? `Vernair 摘句 ${title.slice(0, 20)}` : 'Vernair 摘句';
}

// translate(texts) answers the translations or throws; failures leave the source text.
export async function prepareContent(text, ts, ep, translate) {
  const q = quoteParts(text);
  let zh = q.zh;
  if (q.needsTranslation) {
    try {
      zh = String((await translate([q.en]))?.[0] ?? '');
    } catch {
      zh = '';
    }
  }
  let title = '';
  if (ep) {
    title = ep.title ?? '';
    try {
      const t = (await translate([title]))?.[0];
      if (t) title = String(t);
    } catch {
      // The untranslated title stays.
    }
  }
  return {
    zh,
    en: q.en,
    title,
    show: ep?.showTitle ?? '',
    meta: posterMeta(ep, ts),
    url: posterUrl(ep, ts),
    ts: ts || null,
  };
}
