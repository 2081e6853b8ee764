// Close-reading articles come from a web site: they are parsed in an inert document and
// rebuilt as a plain tree, so no script, handler, style or remote image of theirs ever runs.
export const ALLOWED = new Set([
  'P', 'H2', 'H3', 'H4', 'BLOCKQUOTE', 'UL', 'OL', 'LI', 'STRONG', 'EM', 'B', 'I', 'A', 'BR', 'HR',
  'SPAN', 'ASIDE', 'FIGURE', 'FIGCAPTION', 'CODE', 'PRE',
]);
export const REMOVED = new Set([
  'SCRIPT', 'STYLE', 'IFRAME', 'BUTTON', 'FORM', 'INPUT', 'SVG', 'IMG', 'VIDEO', 'AUDIO',
]);

const TIME_MARK = /^[0-9:]+$/;

function safeHref(raw) {
  if (typeof raw !== 'string') return null;
  try {
    const u = new URL(raw.trim());
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

// Children are cleaned before their parent decides whether it stays or is unwrapped.
function clean(node) {
  if (node.nodeType === 3) return [{ text: node.nodeValue }];
  if (node.nodeType !== 1) return [];
  const tag = node.tagName.toUpperCase();
  if (REMOVED.has(tag)) return [];
  const children = [];
  for (const c of node.childNodes) children.push(...clean(c));
  if (!ALLOWED.has(tag)) return children;
  const el = { tag: tag.toLowerCase(), attrs: {}, children };
  if (tag === 'A') {
    const href = safeHref(node.getAttribute('href'));
    if (href) el.attrs.href = href;
  }
  const t = node.getAttribute('data-t');
  if (t && TIME_MARK.test(t)) {
    el.attrs['data-t'] = t;
    el.attrs.className = 'ts';
  }
  return [el];
}

// An inert document: no scripts run and no resources load while it is parsed.
export function sanitizeArticle(html, impl = document.implementation) {
  const doc = impl.createHTMLDocument('');
  const box = doc.createElement('div');
  box.innerHTML = String(html ?? '');
  const out = [];
  for (const c of box.childNodes) out.push(...clean(c));
  return out;
}

const SPOKEN = new Set(['p', 'h2', 'h3', 'h4', 'li', 'blockquote']);

function textOf(node) {
  if ('text' in node) return node.text;
  return node.children.map(textOf).join('');
}

// The read-aloud text: block texts without their time marks.
export function spokenText(tree) {
  const out = [];
  const walk = (nodes) => {
    for (const n of nodes) {
      if ('text' in n) continue;
      if (SPOKEN.has(n.tag)) {
        const t = textOfWithoutMarks(n).trim();
        if (t) out.push(t);
      } else walk(n.children);
    }
  };
  const textOfWithoutMarks = (n) =>
    'text' in n ? n.text : n.attrs['data-t'] ? '' : n.children.map(textOfWithoutMarks).join('');
  walk(tree);
  return out.join('\n');
}

export { textOf };

// Colon-separated fields read as base-60 digits; anything else is 0.
export function clockSeconds(t) {
  if (!t) return 0;
  return String(t)
    .split(':')
    .reduce((acc, f) => acc * 60 + (Number(f) || 0), 0);
}
