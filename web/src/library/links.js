// What the search boxes treat as a link, and which directory a search text goes to.

// Hosts whose addresses are subscription inputs even without a scheme.
const LINK_HOSTS = ['youtube.com', 'youtu.be', 'xiaoyuzhoufm.com', 'xyzfm.space', 'podcasts.apple.com'];

// Words typed where a link goes (spaces, or no dot at all): not an address to fetch.
export function plainWords(value) {
  const t = String(value ?? '').trim();
  if (!t || /^https?:\/\//i.test(t) || t.startsWith('@')) return false;
  return /\s/.test(t) || !t.includes('.');
}

export function looksLikeLink(value) {
  const t = String(value ?? '').trim();
  if (!t) return false;
  if (/^https?:\/\//i.test(t) || t.startsWith('@')) return true;
  const lower = t.toLowerCase();
  if (LINK_HOSTS.some((h) => lower.includes(h))) return true;
  return /\S\.(xml|rss)(?=$|[\s?#/])/i.test(t);
}

// Chinese names are found in the Chinese store of the directory.
export const directoryCountry = (term) => (/[\u4e00-\u9fff]/.test(term) ? 'CN' : 'US');
