// Every Chinese text literal of the core's sources, and the rule by which a table covers
// one: a key matches it whole, with each "{…}" placeholder standing for any text, or the
// literal is the key's text up to its first placeholder or after its last one (a piece
// the core joins with a runtime value: "订阅源格式错误：" + the parser's text).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

function sources(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(cpp|h)$/.test(n) ? [p] : [];
  });
}

const unescapeCpp = (s) =>
  s.replace(/\\(n|t|"|\\|')/g, (_, c) => ({ n: '\n', t: '\t', '"': '"', '\\': '\\', "'": "'" })[c]);

// Comments out, then every "…" literal (raw strings have none of these texts).
export function coreChineseLiterals(srcDir) {
  const found = new Map();
  for (const file of sources(srcDir)) {
    const code = readFileSync(file, 'utf8')
      .replace(/\/\*[\s\S]*?\*\//g, ' ')
      .replace(/(^|[^:"\\])\/\/[^\n]*/g, '$1');
    for (const m of code.matchAll(/(?<![A-Za-z0-9_'])(?:u8)?"((?:[^"\\\n]|\\.)*)"/g)) {
      const text = unescapeCpp(m[1]);
      if (/[\u3400-\u9fff]/.test(text) && !found.has(text)) found.set(text, relative(srcDir, file));
    }
  }
  return found;
}

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

export function coverage(table) {
  const keys = Object.keys(table);
  const patterns = keys.map((k) => new RegExp(`^${k.split(/\{[^{}]*\}/).map(escapeRe).join('[\\s\\S]*?')}$`));
  return (literal) =>
    patterns.some((re) => re.test(literal)) ||
    keys.some(
      (k) =>
        (k.startsWith(literal) && k[literal.length] === '{') ||
        (k.endsWith(literal) && k[k.length - literal.length - 1] === '}'),
    );
}
