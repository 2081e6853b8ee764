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
