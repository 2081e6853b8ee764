// The page's local storage over a restart on another port: another program holds the port
// the interface had, so the page comes up on a new origin, and its volume, layout and every
// other stored value are there as before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { eventually, launchApp } from '../harness.mjs';

const VALUES = {
  'vernair-volume': JSON.stringify({ level: 0.35, muted: false }),
  'vernair-layout': JSON.stringify({ sidebar: 300, sideOpen: false, panel: 420, panelOpen: true }),
  'vernair-walk-other': 'kept as it was',
};

const readAll = (d) =>
  d.executeScript('const o = {}; for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); o[k] = localStorage.getItem(k); } return o;');

// The core's copy, read from the data folder's database as another program would.
const coreCopy = (dataDir) => {
  try {
    const out = execFileSync('sqlite3', [join(dataDir, 'vernair.db'), "SELECT value FROM settings WHERE key='page-storage'"]).toString().trim();
    return out ? JSON.parse(out) : null;
  } catch {
    return null;
  }
};

const hold = (port) =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });

test('local storage is kept when the interface comes back on another port', async (t) => {
  const app = await launchApp(t);
  let before;
  let port;
  await app.step('values stored by the page reach the core copy', async (d) => {
    await d.executeScript(`for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);`, VALUES);
    before = await readAll(d);
    port = Number(new URL(await d.getCurrentUrl()).port);
    await eventually(d, async () => {
      const copy = coreCopy(app.dataDir);
      return copy && Object.entries(VALUES).every(([k, v]) => copy.items?.[k] === v);
    }, 'the core never got the page storage');
  });

  await app.stop();
  // Another program takes the port: the interface must use the next one.
  const holder = await hold(port);
  t.after(() => holder.close());
  await app.start();

  await app.step('on the new origin every value is back, unchanged', async (d) => {
    const now = Number(new URL(await d.getCurrentUrl()).port);
    assert.notEqual(now, port, 'the interface came back on the held port');
    const after = await readAll(d);
    for (const [k, v] of Object.entries(before)) assert.equal(after[k], v, `${k} changed`);
    await app.screenshot('page-storage-new-port');
  });

  await app.step('a change on the new origin is copied too', async (d) => {
    await d.executeScript("localStorage.setItem('vernair-walk-other', 'changed on the new port')");
    await eventually(d, async () => coreCopy(app.dataDir)?.items?.['vernair-walk-other'] === 'changed on the new port', 'the change was not copied');
  });
});
