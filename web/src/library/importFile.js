// Subscription files of other apps (OPML, Google Takeout, NewPipe, FreeTube) read into
// import entries, and whether an entry is already in the library.
import { sameFeed } from '../shared/catalogue/discover.js';

export const YOUTUBE_WEB = 'https://www.youtube.com';
export const channelPage = (id) => `${YOUTUBE_WEB}/channel/${id}`;

const CHANNEL_IN_URL = /channel_id=(UC[A-Za-z0-9_-]{22})/;
const CSV_LINE = /^(UC[A-Za-z0-9_-]{22})[ \t]*,/;

function unique(entries) {
  const seen = new Set();
  return entries.filter((e) => {
    if (!e.input || seen.has(e.input)) return false;
    seen.add(e.input);
    return true;
  });
}

function fromOpml(textValue) {
  let doc;
  try {
    doc = new DOMParser().parseFromString(textValue, 'application/xml');
  } catch {
    return [];
  }
  const out = [];
  for (const el of doc.getElementsByTagName('outline')) {
    const url = el.getAttribute('xmlUrl') ?? el.getAttribute('xmlurl');
    if (!url) continue;
    const m = CHANNEL_IN_URL.exec(url);
    out.push({ input: m ? channelPage(m[1]) : url, title: el.getAttribute('title') || el.getAttribute('text') || url });
  }
  return out;
}

function freeTubeProfile(p, out) {
  for (const s of Array.isArray(p?.subscriptions) ? p.subscriptions : []) {
    if (typeof s?.id !== 'string') continue;
    out.push({ input: channelPage(s.id), title: s.name || s.id, ...(s.thumbnail ? { thumb: s.thumbnail } : {}) });
  }
}

function fromFreeTubeDb(textValue) {
  const out = [];
  for (const line of textValue.split(/\r?\n/)) {
    let v;
    try {
      v = JSON.parse(line);
    } catch {
      continue;
    }
    for (const s of Array.isArray(v?.subscriptions) ? v.subscriptions : []) {
      if (s?.id) out.push({ input: channelPage(s.id), title: s.name || s.id, ...(s.thumbnail ? { thumb: s.thumbnail } : {}) });
    }
  }
  return out;
}

function fromJson(textValue) {
  let doc;
  try {
    doc = JSON.parse(textValue);
  } catch {
    return [];
  }
  const out = [];
  for (const s of Array.isArray(doc?.subscriptions) ? doc.subscriptions : []) {
    if (typeof s?.url === 'string') out.push({ input: s.url, title: s.name || s.url });
  }
  const items = Array.isArray(doc) ? doc : Array.isArray(doc?.profiles) ? doc.profiles : [];
  for (const item of items) {
    freeTubeProfile(item, out);
    const id = item?.snippet?.resourceId?.channelId;
    if (typeof id === 'string' && id) out.push({ input: channelPage(id), title: item.snippet.title || id });
  }
  return out;
}

function fromTakeoutCsv(textValue) {
  const out = [];
  for (const line of textValue.split(/\r?\n/)) {
    const m = CSV_LINE.exec(line);
    if (!m) continue;
    const rest = line.split(',').slice(2).join(',').trim();
    out.push({ input: channelPage(m[1]), title: rest || m[1] });
  }
  return out;
}

export function parseSubscriptionFile(name, raw) {
  const t = String(raw ?? '').trim();
  if (t.startsWith('<')) return unique(fromOpml(t));
  if (/\.db$/i.test(String(name ?? ''))) {
    const found = fromFreeTubeDb(t);
    if (found.length) return unique(found);
  }
  if (t.startsWith('{') || t.startsWith('[')) return unique(fromJson(t));
  return unique(fromTakeoutCsv(t));
}

export function isSubscribed(input, shows) {
  const list = shows ?? [];
  if (list.some((s) => sameFeed(s.feedUrl, input))) return true;
  const m = /\/channel\/(UC[A-Za-z0-9_-]{22})/.exec(String(input ?? ''));
  if (!m) return false;
  const tail = m[1].slice(2);
  return list.some((s) => String(s.feedUrl ?? '').includes(tail));
}
