// The failure ladder of a direct stream: what to ask the core for after a playback failure.
// `tried` records the fresh resolutions already asked for this episode ({hls, mp4}); it
// starts over only for another episode.
export const STREAM_EXPIRED = '视频地址失效，请稍后再试';

export const freshLadder = () => ({ hls: false, mp4: false });

// Answers {tried, fresh: {mode}} for another resolution, or {tried, error} at the end.
export function nextStep(tried, kind, hlsMode) {
  if (kind === 'hls' && !tried.hls && !tried.mp4) return { tried: { ...tried, hls: true }, fresh: { mode: hlsMode } };
  // A stream that came from a fresh mp4 resolution and failed again has nothing left
  // (whatever kind the core answered, so that the ladder always ends).
  if (tried.mp4) return { tried, error: STREAM_EXPIRED };
  return { tried: { ...tried, mp4: true }, fresh: { mode: 'mp4' } };
}

// The mode of the first resolution: the web view's own HLS when it has one.
export function hlsMode(video) {
  try {
    const el = video ?? document.createElement('video');
    return el.canPlayType('application/vnd.apple.mpegurl') ? 'native-hls' : 'proxy-hls';
  } catch {
    return 'proxy-hls';
  }
}
