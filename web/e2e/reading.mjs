// Browser walks of the statistics view, the update card and the about tab on the fake core.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { mkdirSync, writeFileSync } from 'node:fs';
import { listeningRows } from './readingData.mjs';

// A scripted updater in the page: `window.__updatePlan` says what check and download do.
const FAKE_UPDATER = `
window.__updateLog = [];
Object.defineProperty(window.__vernair, 'updater', { value: {
  check: () => { window.__updateLog.push('check'); const p = window.__updatePlan || {};
    return p.checkFails ? Promise.reject(p.checkFails) : Promise.resolve(p.update || null); },
  download: (_u, onEvent) => new Promise((resolve, reject) => {
    const p = window.__updatePlan || {}; window.__updateLog.push('download');
    onEvent({ event: 'Started', data: p.total ? { contentLength: p.total } : {} });
    window.__updateStep = (n) => onEvent({ event: 'Progress', data: { chunkLength: n } });
    window.__updateFinish = (fail) => (fail ? reject(fail) : resolve('bytes'));
  }),
  install: () => { window.__updateLog.push('install'); return Promise.resolve(); },
}, configurable: true });
window.__vernair.relaunch = () => { window.__updateLog.push('relaunch'); return Promise.resolve(); };
`;

export function readingTests({ test, openPage, calls, getBase, shotsDir }) {
  async function open(extra = {}, opts = {}) {
    const r = await openPage({ settings: { uiLang: 'zh-CN', autoUpdate: false }, ...extra }, { delays: {}, ...opts });
    await r.context.addInitScript({ content: FAKE_UPDATER });
    return r;
  }

  test('the update card goes through its states with a fake updater', async () => {
    const { context, page, errors } = await open();
    await page.addInitScript(() => {
      window.__updatePlan = { update: { version: '0.3.0', body: '修好了一些问题' }, total: 1000 };
    });
    await page.goto(getBase());
    await page.locator('.app').waitFor();
    await page.getByRole('button', { name: '设置' }).click();
    await page.getByRole('tab', { name: '关于' }).click();
    await page.getByRole('button', { name: '检查更新' }).click();
    const card = page.locator('.update-card');
    await card.getByText('Vernair 0.3.0 可以更新了').waitFor();
    await page.getByText('Vernair 0.3.0 可以更新了', { exact: true }).last().waitFor();
    assert.equal(await calls(page, 'ui_check').then((c) => c.length), 1);
    assert.equal(await calls(page, 'refresh_config').then((c) => c.length), 1);
    // The sidebar shows the dot and the pill; its title points at the update.
    assert.equal(await page.locator('.update-pill').count(), 1);
    await card.getByRole('button', { name: '更新并重启' }).click();
    await card.getByText('正在下载新版本 0%').waitFor({ timeout: 3000 }).catch(() => {});
    await page.evaluate(() => window.__updateStep(400));
    await card.getByText('正在下载新版本 40%').waitFor();
    await page.evaluate(() => window.__updateFinish());
    await page.waitForFunction(() => window.__updateLog.includes('relaunch'));
    assert.deepEqual(await page.evaluate(() => window.__updateLog), ['check', 'download', 'install', 'relaunch']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a download without length shows the plain title and an 8 % bar; a failure offers the website', async () => {
    const { context, page, errors } = await open();
    await page.addInitScript(() => {
      window.__updatePlan = { update: { version: '0.3.1' } };
    });
    await page.goto(getBase());
    await page.locator('.app').waitFor();
    await page.getByRole('button', { name: '设置' }).click();
    await page.getByRole('tab', { name: '关于' }).click();
    await page.getByRole('button', { name: '检查更新' }).click();
    const card = page.locator('.update-card');
    await card.getByRole('button', { name: '更新并重启' }).click();
    await card.getByText('正在下载新版本…').waitFor();
    assert.equal(await card.locator('.update-bar > span').evaluate((e) => e.style.width), '8%');
    await page.evaluate(() => window.__updateFinish('下载中断（502）'));
    await card.getByText('更新没有完成').waitFor();
    await card.getByText('下载中断（502）').waitFor();
    await page.getByText('检查更新失败：下载中断（502）').waitFor();
    await card.getByRole('button', { name: '去官网下载' }).click();
    const opened = await calls(page, '#openUrl');
    assert.match(opened.at(-1).url, /^https:\/\//);
    // Closing hides the card for this version only.
    await card.getByRole('button', { name: '稍后' }).click();
    await card.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a manual check that finds nothing says so; a failing one shows the message', async () => {
    const { context, page } = await open();
    await page.goto(getBase());
    await page.locator('.app').waitFor();
    await page.getByRole('button', { name: '设置' }).click();
    await page.getByRole('tab', { name: '关于' }).click();
    await page.getByRole('button', { name: '检查更新' }).click();
    await page.getByText('已经是最新版本').waitFor();
    await page.evaluate(() => {
      window.__updatePlan = { checkFails: '连不上更新服务器' };
    });
    await page.getByRole('button', { name: '检查更新' }).click();
    await page.getByText('检查更新失败：连不上更新服务器').waitFor();
    // Without a known version the card stays away.
    assert.equal(await page.locator('.update-card').count(), 0);
    await context.close();
  });

  test('the statistics view computes from the rows and fetches its chunk on first open', async () => {
    const { context, page, errors } = await open({}, { timezoneId: 'Asia/Shanghai' });
    const rows = listeningRows();
    await page.addInitScript((r) => {
      window.__vernair.__fake.commands.listening_stats = () => r;
    }, rows);
    const chunks = [];
    page.on('request', (req) => {
      if (/StatsView-.*\.js$/.test(req.url())) chunks.push(req.url());
    });
    await page.goto(getBase());
    await page.locator('.app').waitFor();
    assert.deepEqual(chunks, []);
    await page.getByRole('button', { name: '收听统计' }).click();
    await page.getByRole('heading', { name: '收听统计' }).waitFor();
    await page.getByText('你把时间给了谁').waitFor();
    assert.equal(chunks.length, 1);
    const since = (await calls(page, 'listening_stats'))[0].since;
    assert.match(since, /^\d{4}-\d{2}-\d{2}$/);
    await page.getByRole('radio', { name: '近一年' }).click();
    await page.getByText('近一年，你听了').waitFor();
    assert.ok(await page.getByText('夜航者').isVisible());
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('no listening rows show the empty state', async () => {
    const { context, page } = await open();
    await page.goto(getBase());
    await page.locator('.app').waitFor();
    await page.getByRole('button', { name: '收听统计' }).click();
    await page.getByText('还没有收听记录').waitFor();
    await page.getByRole('button', { name: '去听一集' }).click();
    await page.getByRole('button', { name: '首页' }).and(page.locator('[aria-current=page]')).waitFor();
    await context.close();
  });

  // A reading area of the page with one subtitle row, selected as a user would drag.
  async function selectLine(page, zh, en) {
    await page.evaluate(([a, b]) => {
      const box = document.createElement('div');
      box.className = 'lines';
      box.style.cssText = 'position:fixed;left:300px;top:300px;width:600px;background:var(--bg);padding:12px;z-index:5';
      box.innerHTML = `<div class="line"><span class="line-time">12:34</span><div class="line-text"><div class="zh"></div><div class="orig"></div></div></div>`;
      box.querySelector('.zh').textContent = a;
      box.querySelector('.orig').textContent = b;
      document.body.append(box);
      const r = document.createRange();
      r.setStart(box.querySelector('.zh').firstChild, 0);
      r.setEnd(box.querySelector('.orig').firstChild, b.length);
      const sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(r);
    }, [zh, en]);
  }

  const EPISODE = {
    id: 'ep-1', showId: 'show-1', title: 'Why the ocean is getting louder', showTitle: 'The Long Signal: Conversations on Science',
    link: 'https://feeds.example.test/long-signal/1', published: Date.UTC(2026, 10, 3), video: '',
  };

  // The episode's page is on view, so the poster and the copy name it.
  async function onEpisodePage(page) {
    await page.locator('.side-show', { hasText: 'The Long Signal' }).click();
    await page.locator('.show-page .ep-row').first().click();
    await page.getByRole('heading', { name: 'Why the ocean is getting louder' }).first().waitFor();
  }

  async function withEpisode(page) {
    await page.addInitScript((ep) => {
      const f = window.__vernair.__fake;
      f.commands.get_episode = () => ep;
      f.commands.translate_texts = ({ texts }) => texts.map((t) => (t === ep.title ? '海洋为什么越来越吵' : ''));
      window.__saved = [];
      f.commands.save_image = ({ name, base64 }) => {
        window.__saved.push({ name, base64 });
        return `/home/listener/Downloads/${name}.png`;
      };
    }, EPISODE);
  }

  test('selecting a subtitle line shows the toolbar; copy carries the source; the poster saves', async () => {
    const { context, page, errors } = await open({ episodes: [{ ...EPISODE, progress: 0, duration: 3600 }] });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: getBase() });
    await withEpisode(page);
    await page.goto(getBase());
    await page.locator('.app').waitFor();
    await onEpisodePage(page);
    await selectLine(page, '海洋正在变得越来越吵。', 'The ocean is getting louder every year.');
    const bar = page.getByRole('toolbar', { name: '选中文字操作' });
    await bar.waitFor();
    await bar.getByRole('button', { name: '复制' }).click();
    await page.getByRole('status').filter({ hasText: '已复制，带出处' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(
      copied,
      '“海洋正在变得越来越吵。 The ocean is getting louder every year.”\n——《Why the ocean is getting louder》 · The Long Signal · 12:34\nhttps://feeds.example.test/long-signal/1',
    );
    // A mix with English words goes to Chinese.
    await bar.getByRole('button', { name: '翻译' }).click();
    await bar.getByText('没有翻译结果').waitFor();
    assert.equal((await calls(page, 'translate_texts')).at(-1).target, 'zh-CN');
    await bar.getByRole('button', { name: '生成海报' }).click();
    const dialog = page.getByRole('dialog', { name: '分享海报' });
    await dialog.getByRole('img', { name: '海报预览' }).waitFor();
    // The quote stays selected behind the dialog: the toolbar must not come back over it.
    await selectLine(page, '海洋正在变得越来越吵。', 'The ocean is getting louder every year.');
    await page.waitForTimeout(600);
    assert.equal(await bar.count(), 0);
    await dialog.getByRole('button', { name: '复制图片' }).click();
    await page.getByRole('status').filter({ hasText: '图片已复制' }).waitFor();
    const copiedImage = await page.evaluate(async () => {
      const [item] = await navigator.clipboard.read();
      const bitmap = await createImageBitmap(await item.getType('image/png'));
      return { types: item.types, width: bitmap.width };
    });
    assert.deepEqual(copiedImage, { types: ['image/png'], width: 1080 });
    await dialog.getByRole('button', { name: '保存图片' }).click();
    await page.getByRole('status').filter({ hasText: '已保存到 下载/Vernair 摘句' }).waitFor();
    const saved = await page.evaluate(() => window.__saved);
    assert.equal(saved.length, 1);
    assert.match(saved[0].base64, /^data:image\/png;base64,/);
    const png = Buffer.from(saved[0].base64.split(',')[1], 'base64');
    assert.equal(png.readUInt32BE(16), 1080);
    assert.ok(png.readUInt32BE(20) >= 1350);
    assert.deepEqual(errors, []);
    await context.close();
  });

  if (shotsDir) {
    test('pictures of a poster in each theme', async () => {
      mkdirSync(shotsDir, { recursive: true });
      const { context, page, errors } = await open({ episodes: [{ ...EPISODE, progress: 0, duration: 3600 }] });
      await withEpisode(page);
      await page.goto(getBase());
      await page.locator('.app').waitFor();
      await onEpisodePage(page);
      await selectLine(page, '我们以为海洋是安静的，其实它一直在说话，只是我们没有认真听。', 'We thought the ocean was quiet. It has always been talking; we just never listened.');
      await page.getByRole('toolbar', { name: '选中文字操作' }).getByRole('button', { name: '生成海报' }).click();
      const dialog = page.getByRole('dialog', { name: '分享海报' });
      for (const [id, label] of [['paper', '纸白 · 经典'], ['warm', '暖橙 · 杂志'], ['night', '墨夜 · 电影'], ['bamboo', '竹青 · 书签'], ['sand', '砂岩 · 时间码']]) {
        const before = await page.evaluate(() => window.__saved.length);
        await dialog.getByRole('button', { name: label }).click();
        await page.waitForTimeout(300);
        await dialog.getByRole('img', { name: '海报预览' }).waitFor();
        await dialog.getByRole('button', { name: '保存图片' }).click();
        await page.waitForFunction((n) => window.__saved.length > n, before);
        const data = await page.evaluate(() => window.__saved.at(-1).base64);
        writeFileSync(join(shotsDir, `poster-${id}.png`), Buffer.from(data.split(',')[1], 'base64'));
      }
      await page.screenshot({ path: join(shotsDir, 'poster-dialog.png') });
      assert.deepEqual(errors, []);
      await context.close();
    });

    test('screenshots of the statistics view and the about tab, light and dark', async () => {
      mkdirSync(shotsDir, { recursive: true });
      for (const scheme of ['light', 'dark']) {
        const { context, page, errors } = await open({}, { colorScheme: scheme, timezoneId: 'Asia/Shanghai' });
        const rows = listeningRows();
        await page.addInitScript((r) => {
          window.__vernair.__fake.commands.listening_stats = () => r;
        }, rows);
        await page.goto(getBase());
        await page.locator('.app').waitFor();
        await page.getByRole('button', { name: '收听统计' }).click();
        await page.getByText('你把时间给了谁').waitFor();
        await page.waitForTimeout(300);
        await page.locator('.stats').screenshot({ path: join(shotsDir, `stats-${scheme}.png`) });
        await page.getByRole('button', { name: '设置', exact: true }).click();
        await page.getByRole('tab', { name: '关于' }).click();
        await page.getByRole('img', { name: '赞赏码' }).waitFor();
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(shotsDir, `about-${scheme}.png`) });
        assert.deepEqual(errors, []);
        await context.close();
      }
    });
  }
}
