// Browser tests of the library views: subscribing, show and channel pages, home, import,
// discover and the first run, on the fake core.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { libraryData } from './libraryData.mjs';

export function libraryTests({ test, openPage, base, calls, shotsDir }) {
  const zh = { uiLang: 'zh-CN', onboarded: true };
  const open = async (extra = {}, pageOptions = {}) => {
    const data = libraryData();
    const { channelInput, ...options } = data;
    const r = await openPage({ settings: zh, ...options, ...extra }, { delays: {}, ...pageOptions });
    // Episodes that start playing get a short tone from the test server instead of a dead host.
    await r.context.route('https://media.example.test/**', async (route) => {
      const response = await route.fetch({ url: `${base()}media/tone-60.wav`, headers: route.request().headers() });
      await route.fulfill({ response });
    });
    await r.page.goto(base());
    await r.page.locator('.app .sidebar').waitFor();
    return { ...r, data, channelInput };
  };
  const toast = (page, textValue) => page.getByRole('status').filter({ hasText: textValue }).waitFor();
  const fakeState = (page, key) => page.evaluate((k) => window.__vernair.__fake.state[k], key);
  const searchBox = (page) => page.locator('.topbar-search input');

  test('a feed pasted into the top bar subscribes and opens the show, newest first with durations', async () => {
    const { context, page, errors } = await open();
    const box = searchBox(page);
    await box.fill('https://feeds.example.test/harbor-notes');
    await page.locator('.topbar-search').getByText('回车订阅').waitFor();
    await box.press('Enter');
    await toast(page, '已订阅「Harbor Notes」');
    await page.locator('.show-page h1', { hasText: 'Harbor Notes' }).waitFor();
    const titles = await page.locator('.ep-row .ep-title').allTextContents();
    assert.deepEqual(titles.slice(0, 3), ['Night shift on the pier', 'Ropes and knots', 'The harbour master']);
    assert.match(await page.locator('.ep-row').first().locator('.ep-meta').textContent(), /25 分钟/);
    assert.match(await page.locator('.ep-row').nth(2).locator('.ep-meta').textContent(), /1 小时 2 分/);
    const side = page.locator('.side-show', { hasText: 'Harbor Notes' });
    assert.equal(await side.locator('.count').textContent(), '3');
    assert.equal(await box.inputValue(), '');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the top bar searches the directory after a pause, by script, and Enter takes the first result', async () => {
    const { context, page, errors } = await open();
    const box = searchBox(page);
    await box.fill('海港');
    await page.locator('.search-drop .result-row').first().waitFor();
    await box.fill('harbor');
    await page.locator('.search-drop', { hasText: 'Harbor Lights Radio' }).waitFor();
    const searches = await calls(page, 'search_podcasts');
    assert.deepEqual(searches, [{ term: '海港', country: 'CN' }, { term: 'harbor', country: 'US' }]);
    await box.fill('zzz');
    await page.locator('.search-drop').getByText('没有找到，换个关键词试试').waitFor();
    await box.fill('harbor');
    await page.locator('.search-drop .result-row').nth(1).waitFor();
    await box.press('Enter');
    await toast(page, '已订阅「Harbor Notes」');
    assert.deepEqual((await calls(page, 'add_subscription')).map((a) => a.input), ['https://feeds.example.test/harbor-notes']);
    // Escape clears the box and leaves it.
    await box.fill('something');
    await box.press('Escape');
    assert.equal(await box.inputValue(), '');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('search-input')), false);
    assert.equal(await page.locator('.topbar-search kbd').textContent(), 'Ctrl+L');
    await page.keyboard.press('Control+l');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('search-input')), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a video link opens the single episode instead of a show page', async () => {
    const { context, page } = await open();
    await searchBox(page).fill('https://www.youtube.com/watch?v=abcdefghijk');
    await searchBox(page).press('Enter');
    await page.locator('.episode-page h1.episode-title', { hasText: 'A video about waves' }).waitFor();
    assert.equal(await page.getByRole('status').filter({ hasText: '已订阅' }).count(), 0);
    await context.close();
  });

  test('the add dialog keeps a failure as its error line and subscribes from each tab', async () => {
    const { context, page, errors } = await open();
    await page.getByRole('button', { name: '添加节目' }).click();
    const dialog = page.getByRole('dialog', { name: '添加节目' });
    await dialog.getByRole('tab', { name: '链接或 RSS' }).click();
    const add = dialog.getByRole('button', { name: '添加', exact: true });
    assert.equal(await add.isDisabled(), true);
    await dialog.getByRole('textbox').fill('https://feeds.example.test/broken');
    await add.click();
    await dialog.getByRole('alert').filter({ hasText: '这个订阅源里没有可播放的节目' }).waitFor();
    await dialog.getByRole('tab', { name: '搜索节目' }).click();
    assert.equal(await dialog.getByRole('alert').count(), 0);
    await dialog.getByRole('textbox').fill('Harbor');
    await dialog.locator('.result-row', { hasText: 'Harbor Lights Radio' }).waitFor();
    await dialog.getByRole('textbox').press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await page.locator('.show-page h1', { hasText: 'Harbor Notes' }).waitFor();
    // Enter in the dialog skips a first result that is already subscribed.
    await page.getByRole('button', { name: '添加节目' }).click();
    await dialog.getByRole('textbox').fill('Harbor');
    await dialog.locator('.result-row').first().getByText('已订阅').waitFor();
    await dialog.getByRole('textbox').press('Enter');
    await page.waitForTimeout(200);
    // The failed feed and the first result; nothing more.
    assert.equal((await calls(page, 'add_subscription')).length, 2);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the show page searches notes and transcripts, and a transcript hit opens the episode at its time', async () => {
    const { context, page, errors } = await open();
    await page.locator('.side-show', { hasText: 'The Long Signal' }).click();
    await page.locator('.show-page .ep-row').first().waitFor();
    assert.equal(await page.locator('.show-page .kicker').first().textContent(), '播客 · Mara Ilves');
    await page.keyboard.press('Control+f');
    await page.keyboard.type('tidal');
    await page.getByText('找到 2 集 · 点字幕匹配会从那一句开始播放').waitFor();
    assert.equal(await page.locator('.ep-hit-where').first().textContent(), '简介');
    assert.equal(await page.locator('.ep-hit mark').first().textContent(), 'tidal');
    await page.locator('.ep-row', { hasText: '字幕 12:34' }).click();
    await page.locator('.episode-page h1.episode-title', { hasText: 'A history of the barometer' }).waitFor();
    assert.deepEqual(await calls(page, 'set_progress'), [{ id: 'e2', seconds: 753.2 }]);
    await page.getByRole('button', { name: '返回' }).click();
    await page.getByPlaceholder('搜索本节目（Ctrl+F）').fill('nothing like this');
    await page.getByText('没有找到「nothing like this」').waitFor();
    await page.getByRole('button', { name: '清除搜索' }).click();
    await page.getByRole('heading', { name: '全部单集' }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the month filter narrows the list and filters count unplayed and subtitled episodes', async () => {
    const { context, page } = await open();
    await page.locator('.side-show', { hasText: 'The Long Signal' }).click();
    await page.locator('.month-filter').waitFor();
    const rows = page.locator('.show-page .ep-row');
    assert.equal(await rows.count(), 6);
    const cell = page.locator('.month-cell:not([disabled])').first();
    await cell.click();
    assert.ok((await rows.count()) < 6);
    await page.locator('.month-head .chip button').click();
    assert.equal(await rows.count(), 6);
    await page.getByRole('button', { name: '有字幕', exact: true }).click();
    assert.equal(await rows.count(), 1);
    await page.getByRole('button', { name: '未听' }).click();
    assert.equal(await rows.count(), 4);
    await context.close();
  });

  test('unsubscribing asks first, returns home and the library no longer has the show', async () => {
    const { context, page, errors } = await open();
    await page.locator('.side-show', { hasText: 'The Long Signal' }).click();
    await page.getByRole('button', { name: '更多' }).click();
    await page.getByRole('menuitem', { name: '取消订阅' }).click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText('取消订阅「The Long Signal: Conversations on Science」？').waitFor();
    await confirm.getByRole('button', { name: '取消订阅' }).click();
    await page.locator('.home').waitFor();
    assert.equal(await page.locator('.side-show', { hasText: 'The Long Signal' }).count(), 0);
    const shows = await fakeState(page, 'shows');
    assert.deepEqual(shows.map((s) => s.id), ['show-3']);
    // Episodes with a transcript stay.
    const eps = await fakeState(page, 'episodes');
    assert.deepEqual(eps.filter((e) => e.showId === 'show-1').map((e) => e.id), ['e2']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  const HARDFORK = 'https://hardfork.morvel.ai';
  const hardforkShow = { id: 'show-hf', kind: 'morvel', title: 'Hard Fork', author: 'The New York Times', cover: null, feedUrl: `${HARDFORK}/`, link: null, description: 'Tech news.', updatedAt: 0 };
  const hfEpisodes = (n) =>
    Array.from({ length: n }, (_, i) => ({
      id: `hf${i}`, showId: 'show-hf', guid: `hf${i}`, title: `Hard Fork episode ${i}`, published: Date.now() - i * 20 * 86_400_000,
      duration: 3600, audioUrl: 'https://media.example.test/hf.mp3', videoId: null, link: null, cover: null, notes: '', transcriptUrl: null,
      transcriptType: null, progress: 0, hasTranscript: false, deep: true,
    }));

  test('a curated sidebar channel opens its page: the cached copy at once, a fresh preview only at 30 minutes', async () => {
    for (const [age, fresh] of [[29 * 60_000, false], [30 * 60_000, true]]) {
      const { context, page, errors } = await open(
        {
          cached: { [HARDFORK]: { show: hardforkShow, episodes: hfEpisodes(2), ageMs: age } },
          previews: { [HARDFORK]: { show: hardforkShow, episodes: hfEpisodes(5) } },
        },
        { delays: { preview_show: 400 } },
      );
      await page.locator('.side-show.curated', { hasText: '硬分叉' }).click();
      await page.locator('.channel-page h1', { hasText: '硬分叉' }).waitFor();
      assert.equal(await page.locator('.channel-page .desc').textContent(), '两位科技记者每周聊 AI 和科技圈的新鲜事。');
      assert.equal(await page.locator('.channel-page .kicker').textContent(), '岚舟精读 · 中文标题、精读长文与原文文稿');
      await page.getByText('2 期节目 · 不订阅也可以直接收听').waitFor();
      if (fresh) {
        await page.getByText('正在更新…').waitFor();
        await page.getByText('5 期节目 · 不订阅也可以直接收听').waitFor();
      } else {
        await page.waitForTimeout(600);
        assert.equal(await page.locator('.channel-page .ep-row').count(), 2);
      }
      assert.equal((await calls(page, 'preview_show')).length, fresh ? 1 : 0);
      assert.ok(await page.locator('.side-show.curated.active').isVisible());
      // Subscribing names the entry and opens the new show's page.
      page.evaluate(() => {
        const f = window.__vernair.__fake.state;
        f.feeds['https://hardfork.morvel.ai'] = { show: { id: 'show-hf', kind: 'morvel', title: 'Hard Fork', author: null, cover: null, feedUrl: 'https://hardfork.morvel.ai/', link: null, description: null, updatedAt: 0 }, episodes: [] };
      });
      await page.locator('.channel-page').getByRole('button', { name: '订阅', exact: true }).click();
      await toast(page, '已订阅「硬分叉」');
      await page.locator('.show-page:not(.channel-page) h1').waitFor();
      assert.equal(await page.locator('.side-show.curated', { hasText: '硬分叉' }).count(), 0);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test('a failed preview with nothing cached shows its message and a retry', async () => {
    const { context, page, errors } = await open({ previews: { [HARDFORK]: '连不上 hardfork.morvel.ai：超时。请检查网络或代理设置' } });
    await page.locator('.side-show.curated', { hasText: '硬分叉' }).click();
    const alert = page.getByRole('alert').filter({ hasText: '连不上 hardfork.morvel.ai' });
    await alert.waitFor();
    await page.evaluate((p) => {
      window.__vernair.__fake.state.previews['https://hardfork.morvel.ai'] = p;
    }, { show: hardforkShow, episodes: hfEpisodes(3) });
    await alert.getByRole('button', { name: '重试' }).click();
    await page.getByText('3 期节目 · 不订阅也可以直接收听').waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a failing home list shows its message and a retry, never an endless placeholder', async () => {
    const { context, page, errors } = await open({ failing: { list_episodes: '数据库已锁定' } });
    const alert = page.getByRole('alert').filter({ hasText: '数据库已锁定' });
    await alert.waitFor();
    await page.evaluate(() => {
      delete window.__vernair.__fake.state.failing.list_episodes;
    });
    await alert.getByRole('button', { name: '重试' }).click();
    await page.locator('.card-grid .ep-card').first().waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('home: continue card, up next, latest with subtitles first, grouped full list and recommendations', async () => {
    const { context, page, errors } = await open({ shared: ['e1'] });
    await page.locator('.continue-card').waitFor();
    assert.match(await page.locator('.continue-card').textContent(), /A history of the barometer/);
    assert.match(await page.locator('.continue-card').textContent(), /还剩 26 分钟/);
    // Finished episodes (e3 at 98 %) leave the grid; e1 is marked by the shared service, e2 has a transcript.
    await page.locator('.card-grid .ep-card .badge', { hasText: '有字幕' }).nth(1).waitFor();
    const titles = await page.locator('.card-grid .ep-card .ep-title').allTextContents();
    assert.deepEqual(titles.slice(0, 2), ['Why the tides remember the moon', 'A history of the barometer']);
    assert.ok(!titles.includes('Counting birds at dawn'));
    assert.deepEqual(await calls(page, 'shared_exists'), [{ episodeIds: ['e1', 'm1', 'm2', 'e4', 'e5', 'e6'] }]);
    assert.equal(await page.locator('.home-side .rec-row').count(), 6);
    assert.equal(await page.locator('.home-side .show-tile').count(), 2);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('home lists more than nine episodes in date groups with "加载更多"', async () => {
    const data = libraryData();
    const many = Array.from({ length: 45 }, (_, i) => ({ ...data.episodes[0], id: `x${i}`, title: `Episode ${i}`, published: Date.now() - i * 86_400_000 * 0.9 }));
    const { context, page } = await open({ episodes: many });
    await page.locator('.card-grid .ep-card').nth(8).waitFor();
    assert.equal(await page.locator('.card-grid .ep-card').count(), 9);
    await page.getByRole('button', { name: '查看全部' }).click();
    assert.equal(await page.locator('.home-main .ep-row').count(), 40);
    const heads = await page.locator('.home-main .ep-group-head').allTextContents();
    assert.deepEqual(heads.slice(0, 3), ['今天', '昨天', '本周']);
    await page.getByRole('button', { name: '加载更多' }).click();
    assert.equal(await page.locator('.home-main .ep-row').count(), 45);
    assert.equal(await page.getByRole('button', { name: '加载更多' }).count(), 0);
    await context.close();
  });

  test('a recommendation subscribes in place with the catalogue name', async () => {
    const { context, page, errors } = await open({ shows: [], episodes: [], feeds: { 'https://rss.morvel.ai/sources/tidalquay': { show: { id: 'tq', kind: 'morvel', title: 'Tidal Quay｜澜川夜谈', author: null, cover: null, feedUrl: 'https://rss.morvel.ai/sources/tidalquay', link: null, description: null, updatedAt: 0 }, episodes: [] } } });
    await page.getByText('还没有订阅节目').waitFor();
    const row = page.locator('.rec-row', { hasText: '澜川夜谈' });
    await row.getByRole('button', { name: '订阅' }).click();
    await toast(page, '已订阅「澜川夜谈」');
    await page.locator('.side-show', { hasText: '澜川夜谈' }).waitFor();
    assert.equal(await page.locator('.rec-row .rec-name', { hasText: '澜川夜谈' }).count(), 0);
    assert.match(await page.locator('.rec-row .rec-why').first().textContent(), /因为你在听「澜川夜谈」/);
    assert.ok(await page.locator('.home').isVisible());
    assert.deepEqual(errors, []);
    await context.close();
  });

  const opml = `<?xml version="1.0"?><opml version="1.0"><body>
    <outline text="The Long Signal" xmlUrl="https://feeds.example.test/long-signal/" />
    <outline text="Harbor Notes" xmlUrl="https://feeds.example.test/harbor-notes" />
    <outline text="Broken" xmlUrl="https://feeds.example.test/broken" />
    <outline text="Wave Lab" xmlUrl="https://www.youtube.com/feeds/videos.xml?channel_id=UCwavelab000000000000000" />
  </body></opml>`;

  async function openImport(page) {
    await page.getByRole('button', { name: '添加节目' }).click();
    const dialog = page.getByRole('dialog', { name: '添加节目' });
    await dialog.getByRole('tab', { name: '导入订阅' }).click();
    return dialog;
  }

  test('an OPML file imports what is not subscribed, three at a time, and names the failures', async () => {
    const { context, page, errors } = await open(
      { feeds: { ...libraryData().feeds, 'https://www.youtube.com/channel/UCwavelab000000000000000': { show: { id: 'show-wave', kind: 'youtube', title: 'Wave Lab', author: null, cover: null, feedUrl: 'https://www.youtube.com/feeds/videos.xml?playlist_id=UUwavelab000000000000000', link: null, description: null, updatedAt: 0 }, episodes: [] } } },
      { delays: { add_subscription: 150 } },
    );
    const dialog = await openImport(page);
    await dialog.locator('input[type=file]').setInputFiles({ name: 'subs.opml', mimeType: 'text/xml', buffer: Buffer.from(opml) });
    await dialog.getByText('找到 4 个，其中 3 个还没订阅').waitFor();
    assert.equal(await dialog.locator('.import-row.subscribed').count(), 1);
    assert.equal(await dialog.locator('.import-row.subscribed input').isChecked(), true);
    await dialog.getByRole('button', { name: '全不选' }).click();
    assert.equal(await dialog.getByRole('button', { name: '订阅 0 个' }).isDisabled(), true);
    await dialog.getByRole('button', { name: '全选' }).click();
    await dialog.getByRole('button', { name: '订阅 3 个' }).click();
    await dialog.getByText(/正在订阅 \d \/ 3/).waitFor();
    await toast(page, '已导入 2 个，1 个没有成功');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => window.__vernair.__fake.state.peak.add_subscription), 3);
    await page.locator('.side-show', { hasText: 'Wave Lab' }).waitFor();
    // The channel now counts as subscribed through its uploads-playlist feed.
    const again = await openImport(page);
    await again.locator('input[type=file]').setInputFiles({ name: 'subs.opml', mimeType: 'text/xml', buffer: Buffer.from(opml) });
    await again.getByText('找到 4 个，其中 1 个还没订阅').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the import tells a file of no known form, a browser failure and the permission panel apart', async () => {
    const { context, page, errors } = await open({
      browserSubs: {
        chrome: '这个浏览器里没有登录 YouTube，或者还没有订阅任何频道',
        edge: 'macOS 需要你允许 Vernair 读取 Edge 的数据',
        firefox: [{ id: 'UCwavelab000000000000000', title: 'Wave Lab', thumbnail: null }],
      },
    });
    const dialog = await openImport(page);
    await dialog.locator('input[type=file]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('just some words\n') });
    await dialog.getByRole('alert').filter({ hasText: '文件里没有找到订阅' }).waitFor();
    await dialog.getByRole('button', { name: '从浏览器导入' }).click();
    await dialog.getByRole('alert').filter({ hasText: '这个浏览器里没有登录 YouTube' }).waitFor();
    await dialog.getByLabel('浏览器').selectOption('edge');
    assert.equal(await dialog.getByRole('alert').count(), 0);
    await dialog.getByRole('button', { name: '从浏览器导入' }).click();
    await dialog.getByText('macOS 需要你允许 Vernair 读取 Edge 的数据，才能借用它的 YouTube 登录。').waitFor();
    await page.evaluate(() => {
      window.__vernair.__fake.state.browserSubs.edge = [{ id: 'UCwavelab000000000000000', title: 'Wave Lab', thumbnail: null }];
      window.__vernair.__fake.emit('__focus', false);
      window.__vernair.__fake.emit('__focus', true);
    });
    await dialog.getByText('找到 1 个，其中 1 个还没订阅').waitFor();
    assert.deepEqual((await calls(page, 'youtube_subscriptions')).map((a) => a.browser), ['chrome', 'edge', 'edge']);
    await dialog.getByRole('button', { name: '返回' }).click();
    await dialog.getByText('小宇宙和其他播客 App').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('discover filters by topic, hides the banner on request and subscribes a tile', async () => {
    const { context, page, errors } = await open();
    await page.getByRole('button', { name: '发现' }).click();
    await page.locator('.maker-banner').waitFor();
    const all = await page.locator('.disc-tile').count();
    assert.equal(all, 61);
    await page.getByRole('button', { name: 'AI 工程', exact: true }).click();
    assert.equal(await page.locator('.maker-banner').count(), 0);
    const names = await page.locator('.disc-tile .disc-name').allTextContents();
    assert.deepEqual(names, ['潜空间', '卡帕西讲 AI', '机器学习街谈', '3Blue1Brown 数学动画']);
    await page.getByRole('button', { name: '全部', exact: true }).click();
    await page.locator('.maker-banner').getByRole('button', { name: '不再显示', exact: true }).click();
    await toast(page, '好的，不再显示。可以在设置 › 通用里重新打开');
    await page.locator('.disc-tile', { hasText: '澜川夜谈' }).waitFor();
    assert.equal(await fakeState(page, 'settings').then((s) => s.homeBannerHidden), true);
    await page.evaluate(() => {
      window.__vernair.__fake.state.feeds['https://changelog.com/practicalai/feed'] = { show: { id: 'pai', kind: 'podcast', title: 'Practical AI', author: null, cover: null, feedUrl: 'https://changelog.com/practicalai/feed', link: null, description: null, updatedAt: 0 }, episodes: [] };
    });
    await page.locator('.disc-tile', { hasText: '实用 AI' }).getByRole('button', { name: '订阅' }).click();
    await toast(page, '已订阅「实用 AI」');
    await page.locator('.show-page h1', { hasText: '实用 AI' }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the first run subscribes five entries, never more than three at once, under a welcome card', async () => {
    const { context, page, errors } = await open({ shows: [], episodes: [], settings: null, feeds: {} }, { delays: { add_subscription: 300 } });
    await page.getByText('欢迎使用 Vernair').waitFor();
    await page.getByText(/正在为你准备几档精选节目…/).waitFor();
    await page.getByText(/已经为你订阅了 0 档精选节目/).waitFor({ timeout: 5000 });
    assert.equal((await calls(page, 'add_subscription')).length, 5);
    assert.equal(await page.evaluate(() => window.__vernair.__fake.state.peak.add_subscription), 3);
    assert.equal((await fakeState(page, 'settings')).onboarded, true);
    await page.locator('.welcome-card').getByRole('button', { name: '导入 YouTube / 小宇宙订阅' }).click();
    await page.getByRole('tab', { name: '导入订阅', selected: true }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the recent view opens on the favourites, which play as a queue and leave out finished ones', async () => {
    const favs = JSON.stringify([{ id: 'e3', at: 3 }, { id: 'e1', at: 2 }, { id: 'gone', at: 1 }]);
    const { context, page, errors } = await open({ blobs: { '_app/favorites': favs } });
    await page.locator('.home-section').getByRole('button', { name: '全部 · 收藏 3' }).click();
    await page.getByRole('tab', { name: '收藏 3', selected: true }).waitFor();
    assert.deepEqual(await page.locator('.recent-page .ep-row .ep-title').allTextContents(), ['Counting birds at dawn', 'Why the tides remember the moon']);
    await page.getByRole('button', { name: '全部播放（1 集）' }).click();
    await page.locator('.episode-page h1.episode-title', { hasText: 'Why the tides remember the moon' }).waitFor();
    await page.getByRole('button', { name: '返回' }).click();
    await page.getByRole('tab', { name: '最近播放' }).click();
    await page.locator('.recent-page .ep-row').first().waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the show page: a failed list offers a retry, a failed update is a notice and the list stays', async () => {
    const { context, page, errors } = await open({ failing: { list_episodes: '数据库已锁定' } });
    await page.locator('.side-show', { hasText: 'The Long Signal' }).click();
    const alert = page.locator('.show-page').getByRole('alert').filter({ hasText: '数据库已锁定' });
    await alert.waitFor();
    await page.evaluate(() => {
      const f = window.__vernair.__fake.state;
      delete f.failing.list_episodes;
      f.failing.refresh_show = '连不上 feeds.example.test：超时。请检查网络或代理设置';
    });
    await alert.getByRole('button', { name: '重试' }).click();
    await page.locator('.show-page .ep-row').first().waitFor();
    await page.getByRole('button', { name: '检查更新' }).click();
    await toast(page, '连不上 feeds.example.test：超时。请检查网络或代理设置');
    assert.equal(await page.locator('.show-page .ep-row').count(), 6);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an English interface shows the library views in English, with the shows under their own names', async () => {
    const { context, page, errors } = await open({ settings: { uiLang: 'en', onboarded: true } });
    await page.getByRole('heading', { name: 'Latest episodes' }).waitFor();
    await page.getByRole('heading', { name: 'Recommended for you' }).waitFor();
    assert.ok(await page.locator('.rec-row .rec-name', { hasText: 'Tidal Quay｜澜川夜谈' }).isVisible());
    await page.getByRole('button', { name: 'Discover', exact: true }).click();
    await page.getByRole('button', { name: 'AI Engineering', exact: true }).click();
    assert.deepEqual(await page.locator('.disc-tile .disc-name').allTextContents(), ['Latent Space', 'Andrej Karpathy', 'Machine Learning Street Talk', '3Blue1Brown']);
    await page.locator('.side-show', { hasText: 'The Long Signal' }).click();
    await page.getByRole('heading', { name: 'All episodes' }).waitFor();
    assert.equal(await page.locator('.show-page .kicker').first().textContent(), 'Podcast · Mara Ilves');
    assert.deepEqual(errors, []);
    await context.close();
  });

  if (shotsDir) {
    test('screenshots of home, a show page, a channel page and the import list, light and dark', async () => {
      mkdirSync(shotsDir, { recursive: true });
      const dir = mkdtempSync(join(tmpdir(), 'vernair-shots-'));
      writeFileSync(join(dir, 'subs.opml'), opml);
      for (const scheme of ['light', 'dark']) {
        const { context, page, errors } = await open(
          { cached: { [HARDFORK]: { show: hardforkShow, episodes: hfEpisodes(8), ageMs: 0 } } },
          { colorScheme: scheme },
        );
        await page.locator('.card-grid .ep-card').first().waitFor();
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(shotsDir, `home-${scheme}.png`) });
        await page.locator('.side-show', { hasText: 'The Long Signal' }).click();
        await page.locator('.month-filter').waitFor();
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(shotsDir, `show-${scheme}.png`) });
        await page.locator('.side-show.curated', { hasText: '硬分叉' }).click();
        await page.locator('.channel-page .ep-row').first().waitFor();
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(shotsDir, `channel-${scheme}.png`) });
        const dialog = await openImport(page);
        await dialog.locator('input[type=file]').setInputFiles(join(dir, 'subs.opml'));
        await dialog.getByText('找到 4 个，其中 3 个还没订阅').waitFor();
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(shotsDir, `import-${scheme}.png`) });
        assert.deepEqual(errors, []);
        await context.close();
      }
    });
  }
}
