// The browser tests' fake core says what the real core says where the page shows it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { vernairCall } from '../harness.mjs';
import { OFFLINE_TRANSLATE_MESSAGE, createFakeCore, unknownCommandMessage } from '../../fake/fakeCore.js';

test('the fake core fails as the real one does', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'vernair-fake-check-'));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  // Port 9 on loopback refuses: the translation services are out of reach.
  const env = { ...process.env, XDG_DATA_HOME: home, VERNAIR_BASE_TRANSLATE_PUBLIC: 'http://127.0.0.1:9', VERNAIR_BASE_MAKER_TRANSLATE: 'http://127.0.0.1:9' };
  const dataDir = join(home, 'data');
  const real = (cmd, args) => vernairCall(dataDir, env, cmd, args).then(() => assert.fail(`${cmd} succeeded`), (e) => e.coreMessage);
  const fake = createFakeCore({ offline: true });
  const fakeFail = (cmd, args) => fake.invoke(cmd, args).then(() => assert.fail(`${cmd} succeeded`), (e) => e);

  assert.equal(await real('no_such_command', {}), unknownCommandMessage('no_such_command'));
  assert.equal(await fakeFail('no_such_command', {}), await real('no_such_command', {}));
  // The real core names the host it could not reach; the fake names the public service's.
  const offline = await real('translate_texts', { texts: ['hello'], target: 'zh-CN' });
  assert.equal(offline.replaceAll('127.0.0.1', 'translate.googleapis.com'), OFFLINE_TRANSLATE_MESSAGE);
  assert.equal(await fakeFail('translate_texts', { texts: ['hello'], target: 'zh-CN' }), OFFLINE_TRANSLATE_MESSAGE);
});
