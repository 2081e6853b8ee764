// One grid picture per theme of every view the views walk saved, so a person can look at
// all of them at once: docs/views-light.png and docs/views-dark.png (ImageMagick montage).
//
//   node real/contactSheet.mjs [PICTURES-FOLDER] [OUT-FOLDER]
//   (defaults: build/real-shots and docs)
import { execFile } from 'node:child_process';
import { mkdirSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);

// The pictures of one theme in the order they were taken, Chinese first, with a label
// such as "zh-CN · 03 discover".
export function viewPictures(dir, theme) {
  const re = new RegExp(`--views-${theme}-(zh-CN|en)-(\\d+)-(.+)\\.png$`);
  return readdirSync(dir)
    .map((f) => ({ f, m: re.exec(f) }))
    .filter((x) => x.m)
    .map(({ f, m }) => ({ file: join(dir, f), lang: m[1], n: Number(m[2]), label: `${m[1]} · ${m[2]} ${m[3]}` }))
    .sort((a, b) => (a.lang === b.lang ? a.n - b.n : a.lang === 'zh-CN' ? -1 : 1));
}

// Answers the sheets it wrote.
export async function contactSheets(dir, outDir) {
  mkdirSync(outDir, { recursive: true });
  // ImageMagick's default label font is not installed everywhere; the system's sans is.
  const font = (await run('fc-match', ['-f', '%{file}', 'sans'])).stdout.trim();
  const made = [];
  for (const theme of ['light', 'dark']) {
    const pics = viewPictures(dir, theme);
    if (!pics.length) continue;
    const out = join(outDir, `views-${theme}.png`);
    const args = ['-background', theme === 'dark' ? '#101113' : '#e9eaee', '-fill', theme === 'dark' ? '#e8e9ec' : '#1b1c1f', '-pointsize', '14', ...(font ? ['-font', font] : [])];
    for (const p of pics) args.push('-label', p.label, p.file);
    args.push('-tile', '8x', '-geometry', '400x250+6+6', '-depth', '8', '-define', 'png:compression-level=9', out);
    await run('montage', args, { maxBuffer: 16 << 20 });
    made.push(out);
  }
  return made;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const here = fileURLToPath(new URL('.', import.meta.url));
  const dir = resolve(process.argv[2] ?? join(here, '..', '..', 'build', 'real-shots'));
  const out = resolve(process.argv[3] ?? join(here, '..', '..', 'docs'));
  const made = await contactSheets(dir, out);
  console.log(made.length ? made.join('\n') : `no view pictures in ${dir}`);
}
