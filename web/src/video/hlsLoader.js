// hls.js is large and only HLS streams need it: it loads as its own chunk, once.
let pending = null;

export function loadHls() {
  if (!pending) {
    pending = import('hls.js').then(
      (m) => m.default,
      (e) => {
        pending = null;
        throw e;
      },
    );
  }
  return pending;
}
