// Drawing the poster on a 1,080 px wide canvas.
import { LATIN_SERIF, SANS_STACK, posterFamily } from './themes.js';
import { wrapLines } from './wrap.js';

export const W = 1080;
const TAGLINE = '海外好播客 · 中文字幕 · 精读与 AI 问答';

export function mainSize(content, layout) {
  const L = [...(content.zh || content.en || '')].length;
  const g = L > 160 ? 40 : L > 100 ? 46 : L > 50 ? 54 : 62;
  return layout === 'magazine' && L <= 50 ? g + 6 : g;
}

// Measures and heights; `ctx` only needs font and measureText.
export function posterMetrics(ctx, content, theme, font) {
  const layout = theme.layout;
  const s = layout === 'frame' ? 130 : 100;
  const c = W - 2 * s;
  const fam = posterFamily(font);
  const g = mainSize(content, layout);
  ctx.font = `${font.weight} ${g}px ${fam}`;
  const zhLines = content.zh ? wrapLines(ctx, content.zh, c, 14) : [];
  const zhH = Math.round(g * 1.68);
  const hasEn = !!content.en && content.en !== content.zh;
  const b = content.zh ? 28 : g - 6;
  let enLines = [];
  if (hasEn) {
    ctx.font = `italic ${b}px ${LATIN_SERIF}`;
    enLines = wrapLines(ctx, content.en, c, content.zh ? 6 : 14);
  }
  const enH = Math.round(b * 1.55);
  ctx.font = `400 30px ${fam}`;
  const titleLines = content.title ? wrapLines(ctx, content.title, c, 2) : [];
  const E = { classic: 150, timecode: 60, cinema: 110 }[layout] ?? 80;
  const D =
    E +
    zhLines.length * zhH +
    (zhLines.length && enLines.length ? 40 : 0) +
    enLines.length * enH +
    142 +
    titleLines.length * 46 +
    (content.meta ? 44 : 0);
  const O = { magazine: 330, frame: 240 }[layout] ?? 200;
  const R = 380 + s;
  const H = Math.max(1350, O + D + R);
  const A = O + Math.max(0, (H - O - R - D) / 2) + E;
  return { layout, s, c, fam, g, b, zhLines, zhH, enLines, enH, titleLines, E, D, O, R, H, A };
}

function fit(ctx, t, w) {
  let out = t;
  while (ctx.measureText(out).width > w && [...out].length > 2) out = `${[...out].slice(0, -2).join('')}…`;
  return out;
}

function roundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  if (typeof ctx.roundRect === 'function') ctx.roundRect(x, y, w, h, r);
  else ctx.rect(x, y, w, h);
  ctx.fill();
}

let qrLib = null;
// The library reads text as Latin-1 unless told otherwise; addresses may hold Chinese.
export const loadQr = () =>
  (qrLib ??= import('qrcode-generator').then((m) => {
    const qrcode = m.default ?? m;
    qrcode.stringToBytes = (t) => Array.from(new TextEncoder().encode(t));
    return qrcode;
  }));

export async function renderPoster(content, logo, theme, font, canvas = document.createElement('canvas')) {
  const ctx = canvas.getContext('2d');
  const m = posterMetrics(ctx, content, theme, font);
  const { layout, s, c, fam, H, A } = m;
  canvas.width = W;
  canvas.height = H;
  const centred = layout === 'cinema' || layout === 'frame';
  const at = (x) => (centred ? W / 2 : x);
  const set = (f, color, align = 'left') => {
    ctx.font = f;
    ctx.fillStyle = color;
    ctx.textAlign = align;
  };
  if (theme.bg2) {
    const grad = ctx.createLinearGradient(0, 0, 0.4 * W, H);
    grad.addColorStop(0, theme.bg);
    grad.addColorStop(1, theme.bg2);
    ctx.fillStyle = grad;
  } else ctx.fillStyle = theme.bg;
  ctx.fillRect(0, 0, W, H);
  const showLabel = content.show || '播客摘句';

  if (layout === 'magazine') {
    ctx.fillStyle = theme.accent;
    ctx.fillRect(0, 0, W, 250);
    ctx.globalAlpha = 0.85;
    set(`700 22px ${SANS_STACK}`, '#ffffff');
    ctx.fillText('VERNAIR  ·  播客摘句', s, 78);
    ctx.globalAlpha = 1;
    set(`700 64px ${LATIN_SERIF}`, '#ffffff');
    ctx.fillText(fit(ctx, showLabel, c), s, 180);
  } else if (layout === 'cinema') {
    ctx.fillStyle = '#000000';
    ctx.fillRect(0, 0, W, 64);
    ctx.fillRect(0, H - 64, W, 64);
    set(`600 24px ${SANS_STACK}`, theme.muted, 'center');
    ctx.fillText(`Vernair  ·  ${fit(ctx, showLabel, 600)}`, W / 2, 140);
  } else if (layout === 'frame') {
    ctx.strokeStyle = theme.accent;
    ctx.lineWidth = 2;
    ctx.strokeRect(56, 56, 968, H - 112);
    ctx.lineWidth = 6;
    const corners = [
      [56, 56, 1, 1],
      [1024, 56, -1, 1],
      [56, H - 56, 1, -1],
      [1024, H - 56, -1, -1],
    ];
    ctx.beginPath();
    for (const [x, y, dx, dy] of corners) {
      ctx.moveTo(x + 34 * dx, y);
      ctx.lineTo(x, y);
      ctx.lineTo(x, y + 34 * dy);
    }
    ctx.stroke();
    set(`500 26px ${fam}`, theme.soft, 'center');
    ctx.fillText(fit(ctx, showLabel, c), W / 2, 170);
    ctx.fillStyle = theme.accent;
    ctx.fillRect(W / 2 - 20, 196, 40, 3);
  } else {
    if (layout === 'timecode' && content.ts) {
      ctx.globalAlpha = 0.09;
      set(`700 300px ${SANS_STACK}`, theme.accent, 'right');
      ctx.fillText(content.ts, W - s + 20, A + 120);
      ctx.globalAlpha = 1;
    }
    if (logo) ctx.drawImage(logo, s, 84, 46, 46);
    set(`700 30px ${SANS_STACK}`, theme.ink);
    ctx.fillText('Vernair', logo ? s + 60 : s, 118);
    set(`500 24px ${fam}`, theme.soft, 'right');
    ctx.fillText(fit(ctx, showLabel, c - 260), W - s, 116);
    ctx.fillStyle = theme.rule;
    ctx.fillRect(s, 158, c, 2);
  }

  if (layout === 'classic') {
    set(`700 180px ${LATIN_SERIF}`, theme.accent);
    ctx.fillText('“', s - 10, A - 10);
  } else if (layout === 'magazine') {
    ctx.fillStyle = theme.accent;
    ctx.fillRect(s, A - 44, 80, 8);
  } else if (layout === 'cinema' && content.ts) {
    set(`600 30px ${SANS_STACK}`, theme.accent, 'center');
    ctx.fillText(content.ts, W / 2, A - 40);
  } else if (layout === 'frame') {
    set(`700 90px ${LATIN_SERIF}`, theme.accent, 'center');
    ctx.fillText('“', W / 2, A - 4);
  } else if (layout === 'timecode') {
    set(`700 26px ${SANS_STACK}`, theme.accent);
    ctx.fillText(content.ts ? `▶ ${content.ts}` : '▶', s, A - 24);
  }

  const align = centred ? 'center' : 'left';
  let y = A;
  set(`${font.weight} ${m.g}px ${fam}`, theme.ink, align);
  for (const line of m.zhLines) {
    y += m.zhH;
    ctx.fillText(line, at(s), y - 0.28 * m.zhH);
  }
  if (m.zhLines.length && m.enLines.length) y += 40;
  set(`italic ${m.b}px ${LATIN_SERIF}`, m.zhLines.length ? theme.muted : theme.ink, align);
  for (const line of m.enLines) {
    y += m.enH;
    ctx.fillText(line, at(s), y - 0.25 * m.enH);
  }
  y += 96;
  set(`700 32px ${fam}`, theme.ink, align);
  const showText = content.show || '播客';
  const box = ctx.measureText(showText);
  const mid = y + ((box.actualBoundingBoxAscent ?? 0) - (box.actualBoundingBoxDescent ?? 0)) / 2;
  if (centred) ctx.fillText(showText, W / 2, mid);
  else {
    ctx.fillStyle = theme.accent;
    ctx.fillRect(s, y - 2, 40, 4);
    ctx.fillStyle = theme.ink;
    ctx.fillText(showText, s + 60, mid);
  }
  y += 58;
  set(`400 30px ${fam}`, theme.soft, align);
  for (const line of m.titleLines) {
    ctx.fillText(line, at(s), y);
    y += 46;
  }
  if (content.meta) {
    set(`400 24px ${SANS_STACK}`, theme.muted, align);
    ctx.fillText(content.meta, at(s), y + 4);
  }

  const F = H - s - 210 - (layout === 'cinema' ? 30 : 0);
  if (layout !== 'frame') {
    ctx.fillStyle = theme.rule;
    ctx.fillRect(s, F - 44, c, 2);
  }
  set(`700 36px ${SANS_STACK}`, theme.ink);
  ctx.fillText('Vernair', s, F + 52);
  set(`400 25px ${SANS_STACK}`, theme.soft);
  ctx.fillText(TAGLINE, s, F + 100);

  if (content.url) {
    try {
      const qrcode = await loadQr();
      const qr = qrcode(0, 'M');
      qr.addData(content.url, 'Byte');
      qr.make();
      set(`600 25px ${SANS_STACK}`, theme.accent);
      ctx.fillText('扫码收听原节目这一段 →', s, F + 158);
      const left = W - s - 210;
      ctx.fillStyle = '#ffffff';
      roundRect(ctx, left, F, 210, 210, 16);
      const n = qr.getModuleCount();
      const size = 186 / n;
      ctx.fillStyle = '#16171a';
      for (let r = 0; r < n; r++)
        for (let col = 0; col < n; col++)
          if (qr.isDark(r, col)) ctx.fillRect(left + 12 + col * size, F + 12 + r * size, Math.ceil(size), Math.ceil(size));
    } catch {
      // The poster goes out without its code.
    }
  }
  return canvas;
}
