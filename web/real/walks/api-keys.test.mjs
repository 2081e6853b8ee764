// API keys in the real window: a key stored by a failed connection test is replaced through
// "更换", and the next request carries exactly the new key to the loopback service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { By, byText, clickText, eventually, launchApp, pressKeys, shown } from '../harness.mjs';

const GOOD = 'sk-good-123';

// An OpenAI-style service that knows one key and refuses every other with 401.
function keyedService(fake) {
  fake.route('POST', '/custom/v1/chat/completions', (req, res, body) => {
    if (req.headers.authorization !== `Bearer ${GOOD}`) {
      res.writeHead(401, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ error: { message: 'Incorrect API key provided', type: 'invalid_request_error' } }));
    }
    const json = JSON.parse(body);
    if (json.stream) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: 'pong' } }] })}\n\n`);
      return res.end('data: [DONE]\n\n');
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'pong' } }] }));
  });
  return () => fake.requests('/custom/v1/chat/completions').map((r) => r.headers.authorization);
}

test('更换 starts from an empty box and the next test sends exactly the new key', async (t) => {
  let seen;
  const app = await launchApp(t, {
    prepare: async (a) => {
      seen = keyedService(a.fake);
      await a.call('set_settings', {
        settings: {
          uiLang: 'zh-CN',
          onboarded: true,
          providers: { custom: { id: 'custom', baseUrl: `${a.fake.origin}/custom/v1`, model: 'tide-1', protocol: 'openai' } },
        },
      });
    },
  });
  const keyInput = '.provider-detail .key-box input[type="password"]';

  await app.step('AI → 其他（OpenAI 兼容） shows its key box', async (d) => {
    await pressKeys(app, 'ctrl+comma');
    await (await byText(d, '[role="tab"]', 'AI')).click();
    // The row's name is cut with an ellipsis, which WebKit's driver reads as no text.
    await eventually(d, () => d.executeScript(`
      const row = [...document.querySelectorAll('.provider-row.slim')].find((r) => r.querySelector('.provider-name')?.textContent === '其他（OpenAI 兼容）');
      row?.click();
      return !!row;`), 'no row for the custom service');
    await byText(d, '.provider-detail h4', '其他（OpenAI 兼容）');
    await shown(d, keyInput);
  });

  await app.step('a wrong key typed and tested is stored and refused', async (d) => {
    await (await shown(d, keyInput)).sendKeys('sk-bad-999');
    await clickText(d, '.provider-detail .test-row .btn', '测试连接');
    await shown(d, '.provider-detail .test-row .inline-error');
    assert.deepEqual(seen(), ['Bearer sk-bad-999']);
    await byText(d, '.provider-detail .key-box.saved span', '已保存');
  });

  await app.step('更换 opens an empty box; the right key saved and tested is the only key sent', async (d) => {
    await clickText(d, '.provider-detail .key-box.saved .btn', '更换');
    const box = await shown(d, keyInput);
    assert.equal(await box.getAttribute('value'), '');
    assert.equal(await d.executeScript('return document.querySelector(arguments[0]).value', keyInput), '');
    await box.sendKeys(GOOD);
    await clickText(d, '.provider-detail .key-box .btn', '保存');
    await byText(d, '.provider-detail .key-box.saved span', '已保存');
    await clickText(d, '.provider-detail .test-row .btn', '测试连接');
    const ok = await shown(d, '.provider-detail .test-row .test-ok');
    await eventually(d, async () => /^可用 ✓ pong/.test(await ok.getText()), 'the test did not succeed');
    assert.deepEqual(seen(), ['Bearer sk-bad-999', `Bearer ${GOOD}`]);
    await app.screenshot('key-replaced');
  });

  await app.step('更换 with a new key typed and tested at once sends that key alone', async (d) => {
    await clickText(d, '.provider-detail .key-box.saved .btn', '更换');
    const box = await shown(d, keyInput);
    assert.equal(await d.executeScript('return document.querySelector(arguments[0]).value', keyInput), '');
    await box.sendKeys('sk-other-7');
    await clickText(d, '.provider-detail .test-row .btn', '测试连接');
    await shown(d, '.provider-detail .test-row .inline-error');
    assert.equal(seen().at(-1), 'Bearer sk-other-7');
    assert.equal((await d.findElements(By.css(keyInput))).length, 0);
  });
});
