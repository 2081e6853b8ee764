// Web fonts for the poster: a stylesheet added once per address, then the face loaded for
// the characters the poster uses; a 12-second limit, after which the system font serves.
const added = new Map();

function addSheet(href) {
  if (added.has(href)) return added.get(href);
  const p = new Promise((resolve, reject) => {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = href;
    link.onload = () => resolve();
    link.onerror = () => {
      link.remove();
      reject(new Error('stylesheet'));
    };
    document.head.append(link);
  });
  // A failed sheet is forgotten so a later try loads it again.
  p.catch(() => added.delete(href));
  added.set(href, p);
  return p;
}

export async function loadWebFont(font, sample, timeoutMs = 12_000) {
  if (!font.css) return true;
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve(false), timeoutMs);
  });
  const work = (async () => {
    await addSheet(font.css);
    const s = sample || '字';
    await document.fonts.load(`${font.weight} 50px ${font.family}`, s);
    await document.fonts.load(`700 30px ${font.family}`, s);
    return document.fonts.check(`${font.weight} 50px ${font.family}`, [...s].slice(0, 20).join('') || '字');
  })().catch(() => false);
  try {
    return await Promise.race([work, limit]);
  } finally {
    clearTimeout(timer);
  }
}
