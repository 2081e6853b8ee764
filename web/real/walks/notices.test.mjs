// Notices of calls started from a click, in the real window: an export that cannot be
// revealed says where the file is and why, and never reaches the page-wide red box.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, byText, launchApp, notice, pressKeys, shown } from '../harness.mjs';

async function exportFromSettings(app) {
  const d = app.driver;
  await pressKeys(app, 'ctrl+comma');
  await (await byText(d, '.set-tab-btn', '通用')).click();
  await (await byText(d, 'button', '导出 OPML')).click();
}

for (const c of [
  {
    name: 'with a Downloads folder the file is revealed there',
    downloads: true,
    openerExit: 0,
    notice: (home, file) => `已导出到「下载」：${file}`,
    opened: (home) => [join(home, 'Downloads')],
  },
  {
    name: 'without one the notice names the home folder, and a failed reveal says so',
    downloads: false,
    openerExit: 3,
    notice: (home, file) => `已导出到「${home}」：${file}。没能在文件管理器里显示：`,
    opened: (home) => [home],
  },
]) {
  test(`export OPML: ${c.name}`, async (t) => {
    const app = await launchApp(t, {
      openerExit: c.openerExit,
      prepare: async (a) => {
        if (!c.downloads) return;
        mkdirSync(join(a.home, 'Downloads'));
        writeFileSync(join(a.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
      },
    });
    await app.step('exporting from the settings', async () => exportFromSettings(app));
    await app.step('the notice names the folder really written', async (d) => {
      const shown_ = await notice(d, c.openerExit === 0 ? /Vernair-/ : /Vernair-.*没能/);
      const file = /Vernair-\d{8}\.opml/.exec(shown_)?.[0];
      assert.ok(file, shown_);
      assert.ok(shown_.startsWith(c.notice(app.home, file)), shown_);
      assert.ok(existsSync(join(c.downloads ? join(app.home, 'Downloads') : app.home, file)));
      assert.deepEqual(app.opened(), c.opened(app.home));
      await app.screenshot('the notice');
    });
    await app.step('no page-wide error box', async (d) => {
      assert.equal((await d.findElements(By.css('.fatal-error'))).length, 0);
      await shown(d, '[role="dialog"]');
    });
  });
}

// Text cut inside an emoji cannot be read by the core: the call is answered with a refusal
// (it used to be dropped and never settle), and a whole emoji still goes through.
test('a call carrying half an emoji is refused, not left waiting', async (t) => {
  const app = await launchApp(t);
  await app.step('set_blob with a lone half and with a whole emoji', async (d) => {
    await d.wait(async () => d.executeScript('return !!(window.__vernair && window.__vernair.invoke)'), 15000, 'no bridge on the page');
    const settle = (data) =>
      d.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const timer = setTimeout(() => done({ settled: false }), 8000);
         window.__vernair.invoke('set_blob', { episodeId: 'e1', kind: 'zh', data: arguments[0] }).then(
           (v) => { clearTimeout(timer); done({ settled: true, ok: true, v }); },
           (e) => { clearTimeout(timer); done({ settled: true, ok: false, e: String(e) }); });`,
        data,
      );
    const half = await settle('\u{1F600}x'.slice(0, 1));
    assert.deepEqual(half, { settled: true, ok: false, e: '这次调用带的文字里有残缺的字符（例如被截断的表情），无法读取' });
    const whole = await settle('\u{1F600}x');
    assert.equal(whole.settled, true);
    assert.equal(whole.ok, true, JSON.stringify(whole));
    await app.screenshot('the window after both calls');
  });
});
