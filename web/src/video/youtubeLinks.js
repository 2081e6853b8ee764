// Addresses on YouTube's own hosts: the watch page (opened in the desktop browser) and the
// thumbnails the poster shows. The shell hands the page these hosts from the core's services
// table (so tests can put them on loopback); the built-in hosts stand where it does not.
export const YOUTUBE_WEB = 'https://www.youtube.com';
export const YOUTUBE_IMAGES = 'https://i.ytimg.com';

const shellService = (name) => {
  const v = typeof window !== 'undefined' ? window.__vernair?.services?.[name] : undefined;
  return typeof v === 'string' && /^https?:\/\//.test(v) ? v.replace(/\/+$/, '') : null;
};
export const youtubeWeb = () => shellService('youtube') ?? YOUTUBE_WEB;
export const youtubeImages = () => shellService('youtube-image') ?? YOUTUBE_IMAGES;

// Whole seconds; positions up to 5 s start the video from the beginning.
export function startSeconds(position) {
  const s = Math.floor(Number(position) || 0);
  return s > 5 ? s : 0;
}

export function watchUrl(videoId, position, base = youtubeWeb()) {
  const t = startSeconds(position);
  return `${base}/watch?v=${encodeURIComponent(videoId)}${t ? `&t=${t}s` : ''}`;
}

// The large thumbnail first; `fallback` is the smaller one every video has.
export function posterUrls(videoId, base = youtubeImages()) {
  const id = encodeURIComponent(videoId);
  return { first: `${base}/vi/${id}/maxresdefault.jpg`, fallback: `${base}/vi/${id}/hqdefault.jpg` };
}
