// A small Markdown reader for model answers and guides. It produces plain data; the view
// turns that into React elements, so model output never becomes HTML.
import { parseClock } from '../shared/format.js';

const STAMP = String.raw`\[(\d{1,2}:\d{2}(?::\d{2})?)\]`;
const INLINE = new RegExp(
  String.raw`\*\*(.+?)\*\*|\x60([^\x60]+)\x60|${STAMP}(?:\s*[-–~至]\s*${STAMP})?`,
  'g',
);
const LIST_ITEM = /^\s*(?:([-*•])\s+|(\d+)(?:[.)]\s+|、\s*))(.*)$/;
const TS_START = /^\[\d{1,2}:\d{2}/;
const TABLE_RULE = /^[\s|:-]*$/;

// Splits one line of text into text, bold, code and timestamp pieces.
export function parseInline(src) {
  const s = String(src ?? '');
  const out = [];
  let last = 0;
  for (const m of s.matchAll(INLINE)) {
    if (m.index > last) out.push({ t: 'text', v: s.slice(last, m.index) });
    if (m[1] !== undefined) out.push({ t: 'bold', v: parseInline(m[1]) });
    else if (m[2] !== undefined) out.push({ t: 'code', v: m[2] });
    else out.push({ t: 'stamp', label: m[3], seconds: parseClock(m[3]) ?? 0 });
    last = m.index + m[0].length;
  }
  if (last < s.length) out.push({ t: 'text', v: s.slice(last) });
  return out;
}

const cellsOf = (line) =>
  line
    .trim()
    .slice(1, -1)
    .split('|')
    .map((c) => c.trim());

export function parseMarkdown(src) {
  const blocks = [];
  let list = null;
  let table = null;
  const closeList = () => {
    if (!list) return;
    list.timeline = list.items.length > 0 && list.items.every((i) => i.ts);
    blocks.push(list);
    list = null;
  };
  const closeTable = () => {
    if (!table) return;
    if (table.length) blocks.push({ type: 'table', head: table[0], rows: table.slice(1) });
    table = null;
  };
  for (const raw of String(src ?? '').split('\n')) {
    const line = raw.replace(/\s+$/, '');
    const trimmed = line.trim();
    if (trimmed.length >= 2 && trimmed.startsWith('|') && trimmed.endsWith('|')) {
      closeList();
      if (TABLE_RULE.test(trimmed)) continue;
      if (!table) table = [];
      table.push(cellsOf(trimmed).map(parseInline));
      continue;
    }
    closeTable();
    const item = LIST_ITEM.exec(line);
    if (item) {
      const ordered = item[2] !== undefined;
      if (list && list.ordered !== ordered) closeList();
      if (!list) list = { type: 'list', ordered, items: [] };
      const body = item[3];
      list.items.push({ ts: TS_START.test(body), content: parseInline(body) });
      continue;
    }
    if (trimmed.startsWith('>')) {
      closeList();
      blocks.push({ type: 'quote', content: parseInline(trimmed.replace(/^>\s*/, '')) });
      continue;
    }
    closeList();
    if (!trimmed) continue;
    const h = /^(#{1,4})\s+(.*)$/.exec(trimmed);
    if (h) blocks.push({ type: h[1].length <= 2 ? 'h3' : 'h4', content: parseInline(h[2]) });
    else if (trimmed === '---') blocks.push({ type: 'hr' });
    else blocks.push({ type: 'p', content: parseInline(trimmed) });
  }
  closeTable();
  closeList();
  return blocks;
}
