// Line breaking on a canvas: Latin words stay whole, closing punctuation never starts a line.
const TOKEN = /[A-Za-z0-9'’\-.,;:!?%$]+\s*|\s+|[\s\S]/gu;
const NO_START = new Set([...'，。、：；！？）」』》”’,.;:!?)]…—']);

const nonBlank = (s) => s.replace(/\s/g, '').length;

export function wrapLines(ctx, text, width, limit) {
  const s = String(text ?? '');
  const fits = (line) => ctx.measureText(line.replace(/\s+$/, '')).width <= width;
  const lines = [];
  let line = '';
  for (const token of s.match(TOKEN) ?? []) {
    if (lines.length >= limit) break;
    const blank = /^\s+$/.test(token);
    if (!line && blank) continue;
    const next = line + token;
    if (fits(next) || !line) {
      line = next;
      continue;
    }
    if (NO_START.has(token[0]) && [...line].length > 1) {
      const chars = [...line];
      const lastChar = chars.pop();
      lines.push(chars.join(''));
      line = lastChar + token;
    } else {
      lines.push(line);
      line = blank ? '' : token;
    }
  }
  if (lines.length < limit && line.trim()) lines.push(line);
  const out = lines.map((l) => l.replace(/\s+$/, ''));
  if (out.length && out.reduce((n, l) => n + nonBlank(l), 0) < nonBlank(s) - 1) {
    let last = [...out[out.length - 1]];
    while (last.length && ctx.measureText(`${last.join('')}……`).width > width) last.pop();
    out[out.length - 1] = `${last.join('')}……`;
  }
  return out;
}
