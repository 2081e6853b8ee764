// Finds every text key the code looks up: text('…'), textFor('ctx', '…') and markText('…').
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

function files(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) return n === 'locales' ? [] : files(p);
    return /\.(js|jsx)$/.test(n) ? [p] : [];
  });
}

const STR = String.raw`'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)"`;
const unq = (m, a, b) => (a ?? b).replace(/\\(.)/g, '$1');

export function usedTextKeys(srcDir) {
  const keys = new Map();
  for (const f of files(srcDir)) {
    const src = readFileSync(f, 'utf8');
    const direct = new RegExp(String.raw`\b(?:text|markText)\(\s*(?:${STR})`, 'g');
    for (const m of src.matchAll(direct)) keys.set(unq(...m.slice(0, 3)), f);
    const ctx = new RegExp(String.raw`\btextFor\(\s*(?:${STR})\s*,\s*(?:${STR})`, 'g');
    for (const m of src.matchAll(ctx)) {
      const c = (m[1] ?? m[2]).replace(/\\(.)/g, '$1');
      const k = (m[3] ?? m[4]).replace(/\\(.)/g, '$1');
      keys.set(`${k}@${c}`, f);
    }
  }
  return keys;
}
