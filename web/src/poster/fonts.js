// Web fonts for the poster: the system's copy when it has one; else a stylesheet added once
// per address, then the face loaded for the characters the poster uses; a 12-second limit,
// after which the system font serves.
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

// The same design installed on the system (Debian's Noto CJK fonts, under their own
// names) serves under the font's family, with nothing downloaded. The bold face falls back
// to the family's regular name, which a web view matching by family resolves to its bold.
async function addLocalFaces(font, fonts = globalThis.document?.fonts, Face = globalThis.FontFace) {
  if (!font.local || !fonts || typeof Face !== 'function') return false;
  const family = font.family.replace(/^"|"$/g, '');
  const src = (names) => names.map((n) => `local("${n}")`).join(', ');
  try {
    const regular = await new Face(family, src(font.local), { weight: String(font.weight) }).load();
    const bold = await new Face(family, src([...(font.localBold ?? []), ...font.local]), { weight: '700' })
      .load()
      .catch(() => null);
    fonts.add(regular);
    if (bold) fonts.add(bold);
    return true;
  } catch {
    return false;
  }
}

const local = new Map();

export async function loadWebFont(font, sample, timeoutMs = 12_000, env = {}) {
  if (!font.css) return true;
  if (font.local) {
    if (!local.has(font.id)) local.set(font.id, addLocalFaces(font, env.fonts, env.FontFace));
    if (await local.get(font.id)) return true;
  }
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
