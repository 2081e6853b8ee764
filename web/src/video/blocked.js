// Videos whose owner forbids embedded playback: opened straight in direct playback next time.
const KEY = 'vernair-yt-blocked';
const KEEP = 500;

function read() {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function isEmbedBlocked(videoId) {
  return !!videoId && read().includes(videoId);
}

export function markEmbedBlocked(videoId) {
  if (!videoId) return;
  const list = read();
  if (list.includes(videoId)) return;
  list.push(videoId);
  try {
    localStorage.setItem(KEY, JSON.stringify(list.slice(-KEEP)));
  } catch {
    // A full or refused storage only costs the shortcut next time.
  }
}
