// Machine looks at the page in the real window: accessibility (axe-core, injected into the
// page), text that is cut or covered, and the episode page's layout at a window width.
// Each answers a list of readable problems (empty when all is well), so a walk can visit
// every view first and then name everything it found.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Muted colours of the palette sit between 3:1 and 4.5:1 against the surfaces they are
// drawn on; the palette keeps them for times, hints and counts, which are secondary text.
// Anything else under 4.5:1, and anything at all under 3:1, is a fault.
export const KEPT_CONTRAST = [
  { fg: '#8b8f98', why: '--muted (light): times, hints and counts, secondary by design' },
  { fg: '#80848d', why: '--muted (dark): times, hints and counts, secondary by design' },
  { fg: '#e8582a', why: '--accent (light) on the panel: the active line time, bold, next to its line' },
  { fg: '#1f8a5b', why: '--ok (light): success text such as the default model, the palette\'s green' },
];

const hex = (rgb) => String(rgb ?? '').toLowerCase();

// Runs axe-core on the page (or inside `context`, a CSS selector) and answers the
// serious and critical violations, minus the kept contrast cases. `where` names the view.
export async function axeProblems(d, where, { context = null } = {}) {
  await d.executeScript(`if (!window.axe) { ${AXE_SOURCE}\n }`);
  const result = await d.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const ctx = arguments[0] ? document.querySelector(arguments[0]) : document;
     window.axe.run(ctx, { resultTypes: ['violations'] })
       .then((r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
          nodes: v.nodes.map((n) => ({ target: n.target.join(' '), html: n.html.slice(0, 160), impact: n.impact,
            data: (n.any[0] || n.all[0] || n.none[0] || {}).data || null })) }))))
       .catch((e) => done({ error: String(e && e.message || e) }));`,
    context,
  );
  if (result?.error) return [`${where}: axe did not run: ${result.error}`];
  const problems = [];
  for (const v of result) {
    for (const n of v.nodes) {
      const impact = n.impact ?? v.impact;
      if (v.id === 'color-contrast' && n.data?.contrastRatio) {
        const ratio = n.data.contrastRatio;
        const kept = KEPT_CONTRAST.find((k) => hex(n.data.fgColor) === k.fg && (!k.bgs || k.bgs.includes(hex(n.data.bgColor))));
        if (ratio >= 3 && kept) continue;
        problems.push(`${where}: contrast ${ratio}:1 (${n.data.fgColor} on ${n.data.bgColor}, ${n.data.fontSize}) at ${n.target}: ${n.html}`);
        continue;
      }
      if (impact !== 'serious' && impact !== 'critical') continue;
      problems.push(`${where}: ${v.id} (${impact}) ${v.help} at ${n.target}: ${n.html}`);
    }
  }
  return problems;
}

// Text that is cut or covered. In the page: every shown element with text of its own is
// looked at:
// - cut: its content is wider (or, for a one-line box, taller) than its box while its
//   overflow is hidden, unless the cut ends in an ellipsis (text-overflow or a line clamp)
//   and the whole text is reachable (its own title or an ancestor's, or a label);
// - squeezed: a scrolling box less than 24 px high whose content overflows (a menu drawn
//   as a thin strip);
// - covered: an element fully inside the window and its scrolling boxes whose centre is
//   taken by an unrelated element (the docked bar over the notes, a pop-up over a list).
// `scope` limits the look to a selector (an open dialog).
const CLIP_SCRIPT = `
  const scope = arguments[0] ? document.querySelector(arguments[0]) : document.body;
  const out = [];
  if (!scope) return ['nothing matches ' + arguments[0]];
  const vw = window.innerWidth, vh = window.innerHeight;
  const name = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += '#' + el.id;
    if (el.classList.length) s += '.' + [...el.classList].join('.');
    const t = (el.innerText || '').trim().replace(/\\s+/g, ' ').slice(0, 50);
    return s + (t ? ' "' + t + '"' : '');
  };
  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  const visible = (el) => {
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden' || cs.display === 'none' || Number(cs.opacity) === 0) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const reachable = (el, text) => {
    for (let e = el; e && e !== document.body; e = e.parentElement) {
      const t = (e.getAttribute('title') || '') + ' ' + (e.getAttribute('aria-label') || '');
      if (t.replace(/\\s+/g, '').includes(text.replace(/\\s+/g, ''))) return true;
    }
    return false;
  };
  const hiddenUp = (el) => { for (let e = el; e; e = e.parentElement) if (getComputedStyle(e).opacity === '0') return true; return false; };
  const els = [scope, ...scope.querySelectorAll('*')].filter((el) => !el.closest('svg') && !el.closest('.sr-only') && visible(el) && !hiddenUp(el));
  for (const el of els) {
    const cs = getComputedStyle(el);
    const scrolls = /(auto|scroll)/.test(cs.overflowY) || /(auto|scroll)/.test(cs.overflowX);
    if (scrolls && el.clientHeight < 24 && el.scrollHeight > el.clientHeight + 2 && el.children.length)
      out.push('squeezed: ' + name(el) + ' is ' + el.clientWidth + 'x' + el.clientHeight + ' px and hides ' + el.scrollHeight + ' px of content');
    if (!ownText(el) || ['INPUT', 'TEXTAREA', 'SELECT', 'OPTION'].includes(el.tagName)) continue;
    const text = (el.innerText || '').trim();
    if (!text) continue;
    const clipsX = /(hidden|clip)/.test(cs.overflowX), clipsY = /(hidden|clip)/.test(cs.overflowY);
    const wide = clipsX && el.scrollWidth > el.clientWidth + 1;
    const tall = clipsY && el.scrollHeight > el.clientHeight + 2;
    if (wide || tall) {
      const ellipsis = (wide && cs.textOverflow === 'ellipsis') || (tall && cs.webkitLineClamp && cs.webkitLineClamp !== 'none');
      if (!ellipsis) out.push('cut without an ellipsis: ' + name(el) + ' (' + el.scrollWidth + 'x' + el.scrollHeight + ' in ' + el.clientWidth + 'x' + el.clientHeight + ')');
      else if (!reachable(el, text) && !el.closest('.lines, .md, .notes-body, .ep-hit-snippet, .disc-intro, .disc-sub, .quick-prompts, .ep-card, .gen-warn, .asub, .video-subs'))
        out.push('cut and its whole text is nowhere to read: ' + name(el));
    }
    // Covered: only elements fully on view inside every scrolling or clipping box above.
    const r = el.getBoundingClientRect();
    if (r.left < 0 || r.top < 0 || r.right > vw || r.bottom > vh) {
      if (r.right > vw + 1 && r.left < vw && cs.position !== 'fixed' && !el.closest('.card-strip, .md-table, [class*="strip"]')) {
        let inScroller = false;
        for (let e = el.parentElement; e; e = e.parentElement) { const c = getComputedStyle(e); if (/(auto|scroll|hidden|clip)/.test(c.overflowX)) { inScroller = true; break; } }
        if (!inScroller) out.push('past the window\\'s right edge: ' + name(el) + ' ends at ' + Math.round(r.right) + ' of ' + vw + ' px');
      }
      continue;
    }
    let inside = true;
    for (let e = el.parentElement; e && inside; e = e.parentElement) {
      const c = getComputedStyle(e);
      if (/(auto|scroll|hidden|clip)/.test(c.overflowX + c.overflowY)) {
        const b = e.getBoundingClientRect();
        if (r.top < b.top - 1 || r.bottom > b.bottom + 1 || r.left < b.left - 1 || r.right > b.right + 1) inside = false;
      }
    }
    if (!inside) continue;
    const x = r.left + r.width / 2, y = r.top + Math.min(r.height / 2, 10);
    const hit = document.elementFromPoint(x, y);
    if (!hit || hit === el || el.contains(hit) || hit.contains(el)) continue;
    // A label laid over its own control (a badge on a cover) belongs to it.
    if (hit.closest('label, button, a') && hit.closest('label, button, a') === el.closest('label, button, a')) continue;
    out.push('covered: ' + name(el) + ' lies under ' + name(hit));
  }
  return [...new Set(out)];
`;

export async function clipProblems(d, where, { scope = null } = {}) {
  const found = await d.executeScript(CLIP_SCRIPT, scope);
  return found.map((p) => `${where}: ${p}`);
}

// The episode page at the window's present width: below 1,100 px the side panel stands
// under the left column and is at least 560 px tall, at 1,100 px and more beside it; the
// top bar shows its whole search placeholder and its key hint either way.
export async function layoutProblems(d, where) {
  const m = await d.executeScript(`
    const r = (s) => { const e = document.querySelector(s); if (!e) return null; const b = e.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom, width: b.width, height: b.height }; };
    const input = document.querySelector('.topbar-search input');
    let placeholder = null;
    if (input) {
      const c = document.createElement('canvas').getContext('2d');
      const cs = getComputedStyle(input);
      c.font = cs.fontSize + ' ' + cs.fontFamily;
      placeholder = { need: Math.ceil(c.measureText(input.placeholder).width), room: input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight), text: input.placeholder };
    }
    const kbd = document.querySelector('.topbar-search kbd');
    const kb = kbd && kbd.getBoundingClientRect(), box = kbd && kbd.closest('.topbar-search').getBoundingClientRect();
    return { width: window.innerWidth, main: r('.ep-main'), panel: r('.side-panel'), cover: r('.stage-cover') || r('.video-slot'), placeholder,
      kbd: kbd ? { shown: kb.width > 0 && kb.right <= box.right + 0.5 && kb.left >= box.left - 0.5, text: kbd.textContent } : null };
  `);
  const out = [];
  const say = (s) => out.push(`${where} (${m.width} px): ${s}`);
  if (!m.main || !m.panel) return [`${where}: the episode page or its side panel is missing`];
  if (m.width < 1100) {
    if (m.panel.top < m.main.top + 40) say(`the side panel stands beside the left column (panel at x ${Math.round(m.panel.left)}, y ${Math.round(m.panel.top)}) instead of under it`);
    if (m.panel.height < 560) say(`the side panel is ${Math.round(m.panel.height)} px tall, less than 560`);
    if (m.main.width < m.width * 0.6) say(`the left column is only ${Math.round(m.main.width)} px wide`);
  } else if (m.panel.left < m.main.right - 1) {
    say('the side panel does not stand beside the left column');
  }
  if (m.placeholder && m.placeholder.need > m.placeholder.room + 1) say(`the search placeholder "${m.placeholder.text}" needs ${m.placeholder.need} px and has ${Math.round(m.placeholder.room)}`);
  if (m.kbd && !m.kbd.shown) say(`the key hint "${m.kbd.text}" is cut`);
  return out;
}

// Sets the window's inner width (the page's own width) to `width` px.
export async function setPageWidth(d, width, height = 900) {
  for (let i = 0; i < 3; i++) {
    const inner = await d.executeScript('return [window.innerWidth, window.innerHeight]');
    const rect = await d.manage().window().getRect();
    await d.manage().window().setRect({ width: rect.width + (width - inner[0]), height: rect.height + (height - inner[1]) });
    await d.sleep(300);
    const now = await d.executeScript('return window.innerWidth');
    if (Math.abs(now - width) <= 1) return;
  }
  throw new Error(`the page did not become ${width} px wide`);
}

// The problems of a walk, one line per kind: the same finding on the twenty tiles of a
// grid is one line with its count.
export function summarise(problems) {
  const counts = new Map();
  for (const p of problems) {
    const key = p.replace(/:nth-child\(\d+\)/g, '').replace(/ \(\d+x\d+ in \d+x\d+\)$/, '');
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return [...counts].map(([k, n]) => (n > 1 ? `${k} (×${n})` : k));
}
