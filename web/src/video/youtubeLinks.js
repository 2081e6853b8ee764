// Addresses on YouTube's own hosts: the watch page (opened in the desktop browser) and the
// thumbnails the poster shows.
export const YOUTUBE_WEB = 'https://www.youtube.com';
export const YOUTUBE_IMAGES = 'https://i.ytimg.com';

// Whole seconds; positions up to 5 s start the video from the beginning.
export function startSeconds(position) {
  const s = Math.floor(Number(position) || 0);
  return s > 5 ? s : 0;
}

export function watchUrl(videoId, position, base = YOUTUBE_WEB) {
  const t = startSeconds(position);
  return `${base}/watch?v=${encodeURIComponent(videoId)}${t ? `&t=${t}s` : ''}`;
}

// The large thumbnail first; `fallback` is the smaller one every video has.
export function posterUrls(videoId, base = YOUTUBE_IMAGES) {
  const id = encodeURIComponent(videoId);
  return { first: `${base}/vi/${id}/maxresdefault.jpg`, fallback: `${base}/vi/${id}/hqdefault.jpg` };
}
