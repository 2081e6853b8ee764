// The layer check of web/src: the real tree passes, and a tree with a wrong import fails
// with a message that names the file, the folders and the circle.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';
import { checkImports } from '../../scripts/check-web-imports.mjs';

const here = dirname(fileURLToPath(import.meta.url));

describe('import layers of web/src', () => {
  it('the interface keeps its layers', () => {
    expect(checkImports(join(here, '..', 'src'))).toEqual([]);
  });

  const root = mkdtempSync(join(tmpdir(), 'layers-'));
  afterAll(() => rmSync(root, { recursive: true, force: true }));
  const put = (name, body) => {
    mkdirSync(dirname(join(root, name)), { recursive: true });
    writeFileSync(join(root, name), body);
  };
  put('main.jsx', "import App from './frame/App.jsx';\n");
  put('frame/App.jsx', "import { a } from '../shared/a.js';\nexport default a;\n");
  put('shared/a.js', "import { b } from './b.js';\nexport const a = b;\n");
  put('shared/b.js', "import { a } from './a.js';\nexport const b = () => a;\n");
  put('shared/c.js', "export { page } from '../library/page.jsx';\nimport './c.css';\n");
  put('shared/c.css', '');
  put('library/page.jsx', "export const page = () => import('../frame/App.jsx');\n");
  put('odd/x.js', "export const x = 1;\n");

  it.each([
    ['an import from a lower folder to a higher one', 'shared/c.js imports library/page.jsx: "shared" may not import from "library", a higher layer'],
    ['a lazy import upwards', 'library/page.jsx imports frame/App.jsx: "library" may not import from "frame", a higher layer'],
    ['a circle inside one folder', 'import circle: shared/a.js → shared/b.js → shared/a.js'],
    ['a folder outside the layer list', 'odd/x.js: the folder "odd" is not in the layer list (scripts/check-web-imports.mjs)'],
  ])('fails on %s', (_, problem) => {
    expect(checkImports(root)).toContain(problem);
  });

  it('names each fault once', () => {
    expect(checkImports(root)).toHaveLength(4);
  });
});
