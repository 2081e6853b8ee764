// The frame that hosts YouTube's player: another origin than the interface, no bridge, and
// nothing it posts runs a command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, eventually, launchApp } from '../harness.mjs';

test('the embed frame reaches no command', async (t) => {
  const app = await launchApp(t);
  const d = app.driver;
  await app.step('the interface holds only its own scripts', async () => {
    const foreign = await d.executeScript(
      'return [...document.scripts].filter((s) => s.src && new URL(s.src).origin !== location.origin).map((s) => s.src)',
    );
    assert.deepEqual(foreign, []);
  });
  await app.step('the embed page loads on the loopback address', async () => {
    await d.executeScript(`
      const f = document.createElement('iframe');
      f.id = 'probe-embed';
      f.src = 'http://127.0.0.1:' + location.port + '/yt-embed.html';
      document.body.appendChild(f);
    `);
    const frame = await eventually(d, async () => (await d.findElements(By.css('#probe-embed')))[0], 'no frame');
    await d.switchTo().frame(frame);
    await eventually(d, async () => (await d.executeScript('return document.readyState')) === 'complete', 'not loaded');
    assert.equal(await d.executeScript('return location.origin'), `http://127.0.0.1:${new URL(await d.executeScript('return document.querySelector("script").dataset.parent')).port}`);
  });
  await app.step('a script in the frame finds no bridge and its calls and forged messages do nothing', async () => {
    const seen = await d.executeScript(`
      const out = { own: typeof window.__vernair };
      try { out.parent = typeof parent.__vernair; } catch (e) { out.parent = 'blocked'; }
      const call = JSON.stringify({ page: 'p', id: 1, cmd: 'set_settings', args: { settings: { uiLang: 'ja' } } });
      try { window.webkit.messageHandlers.vernair.postMessage(call); out.handler = 'posted'; } catch (e) { out.handler = 'none'; }
      parent.postMessage({ tag: 'vernair-yt', op: 'error', code: 150 }, '*');
      parent.postMessage({ cmd: 'set_settings', args: { settings: { uiLang: 'ja' } } }, '*');
      return out;
    `);
    assert.equal(seen.own, 'undefined');
    assert.equal(seen.parent, 'blocked');
    await d.switchTo().defaultContent();
    await sleep(800);
    assert.equal((await app.call('get_settings')).uiLang, 'zh-CN');
    assert.equal(await d.executeScript("return localStorage.getItem('vernair-yt-blocked')"), null);
  });
});
