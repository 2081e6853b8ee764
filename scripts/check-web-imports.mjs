#!/usr/bin/env node
// Keeps web/src layered like core/src: a folder may import only from itself and the folders
// before it in LAYERS (files directly in web/src, the entry, sit on top), and no module may
// reach itself again through its imports. Run with no argument for web/src, or with a folder.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

// Lowest first; see web/src/README.md for what each holds.
export const LAYERS = [
  'shared',
  'poster',
  'listening',
  'shortcuts',
  'library',
  'transcripts',
  'translation',
  'subtitles',
  'ai',
  'video',
  'reading',
  'stats',
  'updates',
  'settings',
  'episode',
  'frame',
];

const SOURCE = /\.(jsx?|mjs)$/;
// import … from '…', export … from '…', import '…', import('…')
const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(?\s*)(['"])(\.{1,2}\/[^'"]+)\1/g;

function sources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...sources(p));
    else if (SOURCE.test(name)) out.push(p);
  }
  return out;
}

// The folder a file belongs to: its first folder under the root, '' for the entry files.
const folderOf = (root, file) => {
  const parts = relative(root, file).split(sep);
  return parts.length > 1 ? parts[0] : '';
};
const rank = (folder) => (folder === '' ? LAYERS.length : LAYERS.indexOf(folder));

// Answers a list of problems, each one line; empty when the tree keeps its layers.
export function checkImports(root) {
  const problems = [];
  const graph = new Map();
  for (const file of sources(root)) {
    const from = folderOf(root, file);
    const name = relative(root, file);
    if (rank(from) < 0) problems.push(`${name}: the folder "${from}" is not in the layer list (scripts/check-web-imports.mjs)`);
    const deps = [];
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(SPECIFIER)) {
      const target = resolve(dirname(file), m[2]);
      const rel = relative(root, target);
      if (rel.startsWith('..')) {
        problems.push(`${name} imports ${m[2]}, which lies outside web/src`);
        continue;
      }
      const to = folderOf(root, target);
      if (rank(to) > rank(from)) {
        problems.push(`${name} imports ${rel}: "${from || 'the entry'}" may not import from "${to || 'the entry'}", a higher layer`);
      }
      if (SOURCE.test(target)) deps.push(target);
    }
    graph.set(file, deps);
  }
  // Circles: a depth-first walk that meets a module still on its path.
  const state = new Map(); // 1 on the path, 2 done
  const path = [];
  const seen = new Set();
  const visit = (file) => {
    state.set(file, 1);
    path.push(file);
    for (const dep of graph.get(file) ?? []) {
      if (state.get(dep) === 1) {
        const circle = path.slice(path.indexOf(dep)).concat(dep).map((f) => relative(root, f));
        const key = [...circle].slice(0, -1).sort().join(' ');
        if (!seen.has(key)) {
          seen.add(key);
          problems.push(`import circle: ${circle.join(' → ')}`);
        }
      } else if (!state.has(dep) && graph.has(dep)) visit(dep);
    }
    path.pop();
    state.set(file, 2);
  };
  for (const file of graph.keys()) if (!state.has(file)) visit(file);
  return problems;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'web', 'src'));
  const problems = checkImports(root);
  if (problems.length) {
    console.error(`web/src breaks its import layers (${LAYERS.join(' < ')} < entry):`);
    for (const p of problems) console.error(`  ${p}`);
    process.exit(1);
  }
  console.log('web/src imports keep their layers');
}
