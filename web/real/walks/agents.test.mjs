// Local agents in the real window: a stand-in agent tool on the search path is detected,
// signed in, chosen automatically when no key is stored, and answers through the core.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, chmodSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { byText, eventually, launchApp, pressKeys, shown } from '../harness.mjs';

const fakeAgent = join(dirname(fileURLToPath(import.meta.url)), '../../../core/tests/support/fake_agent.py');

export function installAgent(app, name = 'claude') {
  const to = join(app.home, 'bin', name);
  copyFileSync(fakeAgent, to);
  chmodSync(to, 0o755);
}

test('a signed-in agent is listed as 可用, chosen automatically and tried', async (t) => {
  const app = await launchApp(t, { prepare: (a) => installAgent(a) });
  await app.step('with no key stored the agent becomes the default model', async (d) => {
    await eventually(d, async () => (await app.call('get_settings'))?.chatProvider === 'cli-claude', 'the agent was not chosen');
    const s = await app.call('get_settings');
    assert.equal(s.translateProvider, 'cli-claude');
    assert.equal(s.autoPicked, 'cli-claude');
  });
  await app.step('the AI settings list it as 可用 with the automatic-choice note', async (d) => {
    await pressKeys(app, 'ctrl+comma');
    await (await byText(d, '[role="tab"]', 'AI')).click();
    await byText(d, '.agents .agent-row .name', 'Claude Code');
    assert.equal(await (await shown(d, '.agents .agent-row .state')).getText(), '默认');
    await shown(d, '.agents .auto-note');
    assert.match(await (await shown(d, '.agent-detail .pill')).getText(), /可用/);
  });
  await app.step('试一下 answers through the agent', async (d) => {
    await (await byText(d, '.agent-detail button', '试一下')).click();
    await eventually(d, async () => /可用 ✓ 你好，世界/.test(await (await shown(d, '.agent-detail .ok')).getText()), 'no answer');
    await app.screenshot('agents-list');
  });
});
