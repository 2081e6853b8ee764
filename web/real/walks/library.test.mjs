// The library road in the real window: subscribing from a pasted feed, the show page and its
// search, unsubscribing, the podcast directory, imports, and the first run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, Key, byText, eventually, gone, launchApp, notice, shotsDir, shown, texts } from '../harness.mjs';

const DAY = 86_400_000;
const onboarded = (a) => a.call('set_settings', { settings: { uiLang: 'zh-CN', onboarded: true } });

// The page as WebDriver draws it (the X picture of the window can lag behind under Xvfb).
async function pageShot(app, name) {
  mkdirSync(shotsDir, { recursive: true });
  // Two animation frames and a moment more, so the window has drawn what the page holds.
  await app.driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));');
  writeFileSync(join(shotsDir, `${name}.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
}

// The text content of every element matched by `css` (the directory's drop-down list is
// drawn over the page, where WebDriver's visible-text rule reads nothing).
async function contents(d, css) {
  return d.executeScript('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())', css);
}

async function typeInto(el, value) {
  await el.clear();
  await el.sendKeys(value);
}

function tidesFeed(fake, name = 'tides', now = Date.now()) {
  const ep = (title, daysAgo, duration, notes) => ({ title, guid: `${name}-${title}`, published: now - daysAgo * DAY, duration, audio: fake.audioUrl('mp3'), notes });
  return fake.addFeed(name, {
    title: 'Loopback Tides',
    author: 'Harbour Office',
    description: 'Tide tables read aloud, with stories from the pier.',
    episodes: [
      ep('Slack water', 0.1, 1500, 'Between the tides the harbour goes quiet.'),
      ep('High water', 1.1, 2280, 'A spring tide and a lighthouse keeper.'),
      ep('Low water', 3, 3720, 'Mudflats, cockles and a very long walk.'),
      ...Array.from({ length: 9 }, (_, i) => ep(`Almanac ${i + 1}`, 20 + i * 12, 900 + i * 60, 'Numbers for the month ahead.')),
    ],
  });
}

test('a pasted feed subscribes, lists its episodes newest first and shows up in the sidebar and on home', async (t) => {
  let feed;
  const app = await launchApp(t, {
    prepare: async (a) => {
      await onboarded(a);
      feed = tidesFeed(a.fake);
    },
  });
  await app.step('"添加节目" → "链接或 RSS" takes the feed address', async (d) => {
    await (await shown(d, 'button[aria-label="添加节目"]')).click();
    await (await byText(d, '.dialog [role="tab"]', '链接或 RSS')).click();
    const field = await shown(d, '.dialog input[aria-label="链接或 RSS"]');
    await typeInto(field, feed);
    await field.sendKeys(Key.ENTER);
  });
  await app.step('the notice says it is subscribed and the show page opens', async (d) => {
    await notice(d, '已订阅「Loopback Tides」');
    await gone(d, '.dialog');
    await byText(d, '.show-page h1', 'Loopback Tides');
  });
  await app.step('the episodes are listed newest first with their durations', async (d) => {
    const titles = await eventually(d, async () => {
      const got = await texts(d, '.show-page .ep-row .ep-title');
      return got.length >= 12 ? got : null;
    }, 'the episodes did not show');
    assert.deepEqual(titles.slice(0, 4), ['Slack water', 'High water', 'Low water', 'Almanac 1']);
    const metas = await texts(d, '.show-page .ep-row .ep-meta');
    assert.match(metas[0], /25 分钟/);
    assert.match(metas[1], /38 分钟/);
    assert.match(metas[2], /1 小时 2 分/);
    assert.deepEqual((await texts(d, '.show-page .ep-group-head')).slice(0, 3), ['今天', '昨天', '本周']);
  });
  await app.step('the sidebar gains the show with its count', async (d) => {
    const row = await shown(d, '.side-show[title="Loopback Tides"]');
    assert.equal((await row.findElement(By.css('.count')).getText()).trim(), '12');
  });
  await app.step('home lists the episodes under their date groups', async (d) => {
    await (await byText(d, '.side-item', '首页')).click();
    await shown(d, '.card-grid .ep-card');
    await (await byText(d, '.home-main .link-btn', '查看全部')).click();
    await shown(d, '.home-main .ep-group-head');
    const heads = await texts(d, '.home-main .ep-group-head');
    assert.deepEqual(heads.slice(0, 3), ['今天', '昨天', '本周']);
    assert.ok((await texts(d, '.home-main .ep-row .ep-title')).includes('Slack water'));
    await pageShot(app, 'library-home');
  });
});

test('the show search finds notes and a stored transcript, and the transcript hit opens the episode there', async (t) => {
  let showId;
  let episodeId;
  const app = await launchApp(t, {
    prepare: async (a) => {
      await onboarded(a);
      const vtt = 'WEBVTT\n\n00:00:01.000 --> 00:00:04.000\nGood evening from the harbour.\n\n00:01:15.500 --> 00:01:19.000\nThe cormorant dives below the pier.\n';
      const transcript = a.fake.addTranscript('heron', vtt, 'text/vtt');
      const now = Date.now();
      const item = (title, daysAgo, notes, extra = '') =>
        `<item><title>${title}</title><guid>${title}</guid><pubDate>${new Date(now - daysAgo * DAY).toUTCString()}</pubDate>` +
        `<enclosure url="${a.fake.audioUrl('mp3')}" type="audio/mpeg" length="1"/><itunes:duration>1200</itunes:duration>` +
        `<description>${notes}</description>${extra}</item>`;
      const feed = a.fake.addFeed('birds', '<?xml version="1.0" encoding="UTF-8"?>' +
        '<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd" xmlns:podcast="https://podcastindex.org/namespace/1.0"><channel>' +
        '<title>Shore Birds</title><link>http://127.0.0.1/</link><description>Birds of the coast.</description>' +
        item('The heron', 1, 'Wading birds at dusk.', `<podcast:transcript url="${transcript}" type="text/vtt"/>`) +
        item('Gulls', 2, 'Why gulls follow the ferry to the lighthouse.') +
        '</channel></rss>');
      const added = await a.call('add_subscription', { input: feed });
      showId = added.show.id;
      const eps = await a.call('list_episodes', { showId });
      episodeId = eps.find((e) => e.title === 'The heron').id;
      const stored = await a.call('fetch_official_transcript', { episodeId });
      assert.ok(stored?.segments?.length >= 2, 'the transcript was not stored');
    },
  });
  await app.step('the show page opens from the sidebar', async (d) => {
    await (await shown(d, '.side-show[title="Shore Birds"]')).click();
    await byText(d, '.show-page h1', 'Shore Birds');
  });
  await app.step('a word of the notes finds its episode', async (d) => {
    const box = await shown(d, '.show-search input');
    await typeInto(box, 'lighthouse');
    await eventually(d, async () => (await texts(d, '.ep-hit-where')).includes('简介'), 'no notes hit');
    assert.deepEqual(await texts(d, '.show-page .ep-row .ep-title'), ['Gulls']);
  });
  await app.step('a word of the transcript finds the line with its time', async (d) => {
    const box = await shown(d, '.show-search input');
    await typeInto(box, 'cormorant');
    const where = await eventually(d, async () => {
      const got = await texts(d, '.ep-hit-where');
      return got.find((w) => w.startsWith('字幕')) ?? null;
    }, 'no transcript hit');
    assert.equal(where, '字幕 1:15');
    await byText(d, '.search-count', '找到 1 集 · 点字幕匹配会从那一句开始播放');
  });
  await app.step('clicking the transcript hit opens the episode at that time', async (d) => {
    // The hit's row takes the click (its centre is the matching line).
    await (await shown(d, '.ep-row')).click();
    await byText(d, '.episode-page h1.episode-title', 'The heron');
    const ep = await eventually(d, async () => {
      const e = await app.call('get_episode', { id: episodeId });
      return e.progress > 0 ? e : null;
    }, 'the position was not saved');
    assert.equal(ep.progress, 74.5);
  });
  await app.step('取消订阅 returns home and the library no longer has the show', async (d) => {
    await (await shown(d, 'button[aria-label="返回"]')).click();
    await (await byText(d, '.show-actions .btn', '更多')).click();
    await (await byText(d, '.menu-item', '取消订阅')).click();
    const confirm = await shown(d, '[role="alertdialog"]');
    assert.equal((await confirm.findElement(By.css('h2')).getText()).trim(), '取消订阅「Shore Birds」？');
    await (await byText(d, '[role="alertdialog"] .btn', '取消订阅')).click();
    await shown(d, '.home');
    await gone(d, '.side-show[title="Shore Birds"]');
    const shows = await app.call('list_shows');
    assert.deepEqual(shows.map((s) => s.id).filter((id) => id === showId), []);
  });
});

test('the podcast directory search lists results and Enter subscribes the first', async (t) => {
  const app = await launchApp(t, {
    prepare: async (a) => {
      await onboarded(a);
      const first = tidesFeed(a.fake, 'tides');
      const second = a.fake.addFeed('foghorn', { title: 'Foghorn Hour', episodes: [{ title: 'Fog', guid: 'fog', published: Date.now(), duration: 600, audio: a.fake.audioUrl('mp3') }] });
      a.fake.route('GET', '/itunes/search', (req, res, body, url) => {
        const term = url.searchParams.get('term');
        const results = term === 'harbour'
          ? [
              { collectionName: 'Loopback Tides', artistName: 'Harbour Office', feedUrl: first, artworkUrl600: '', primaryGenreName: 'Science', trackCount: 12 },
              { collectionName: 'Foghorn Hour', artistName: 'Lighthouse FM', feedUrl: second, artworkUrl600: '', primaryGenreName: 'Music', trackCount: 1 },
            ]
          : [];
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ resultCount: results.length, results }));
      });
    },
  });
  await app.step('typing a name lists the directory results', async (d) => {
    const box = await shown(d, '.topbar-search input');
    await typeInto(box, 'harbour');
    await shown(d, '.search-drop .result-row');
    const titles = await eventually(d, async () => {
      const got = await contents(d, '.search-drop .result-title');
      return got.length === 2 ? got : null;
    }, 'the results did not show');
    assert.deepEqual(titles, ['Loopback Tides', 'Foghorn Hour']);
    await pageShot(app, 'library-directory');
    const asked = app.fake.requests('/itunes/search');
    assert.equal(asked.at(-1).query.term, 'harbour');
    assert.equal(asked.at(-1).query.country, 'US');
  });
  await app.step('Enter subscribes the first result and opens it', async (d) => {
    await (await shown(d, '.topbar-search input')).sendKeys(Key.ENTER);
    await notice(d, '已订阅「Loopback Tides」');
    await byText(d, '.show-page h1', 'Loopback Tides');
    assert.deepEqual((await app.call('list_shows')).map((s) => s.title), ['Loopback Tides']);
  });
});

test('an OPML file and a Takeout CSV import through "导入订阅" with the failed count in the notice', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'vernair-import-'));
  const channel = 'UCloopbackchannel0000001';
  const app = await launchApp(t, {
    prepare: async (a) => {
      await onboarded(a);
      const tides = tidesFeed(a.fake, 'tides');
      const fog = a.fake.addFeed('foghorn', { title: 'Foghorn Hour', episodes: [{ title: 'Fog', guid: 'fog', published: Date.now(), duration: 600, audio: a.fake.audioUrl('mp3') }] });
      writeFileSync(join(dir, 'subscriptions.opml'), `<?xml version="1.0"?><opml version="1.0"><body><outline text="Podcasts">
        <outline text="Loopback Tides" type="rss" xmlUrl="${tides}"/>
        <outline text="Foghorn Hour" type="rss" xmlUrl="${fog}"/>
        <outline text="Gone Away" type="rss" xmlUrl="${a.fake.origin}/feeds/gone"/>
      </outline></body></opml>`);
      // The channel's uploads feed answers; the second channel does not exist.
      a.fake.route('GET', '/youtube/feeds/videos.xml', (req, res, body, url) => {
        const q = url.search;
        if (!q.includes(channel.slice(2))) {
          res.writeHead(404);
          return res.end();
        }
        res.writeHead(200, { 'Content-Type': 'application/atom+xml' });
        res.end('<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom" xmlns:yt="http://www.youtube.com/xml/schemas/2015" xmlns:media="http://search.yahoo.com/mrss/">' +
          `<title>Loopback Channel</title><author><name>Loopback Channel</name></author>` +
          `<entry><id>yt:video:loopvideo01</id><yt:videoId>loopvideo01</yt:videoId><title>Waves</title><published>${new Date().toISOString()}</published>` +
          '<link rel="alternate" href="https://www.youtube.com/watch?v=loopvideo01"/><media:group><media:description>Waves</media:description></media:group></entry></feed>');
      });
      writeFileSync(join(dir, 'subscriptions.csv'), `Channel Id,Channel Url,Channel Title\r\n${channel},http://www.youtube.com/channel/${channel},Loopback Channel\r\nUCnothere000000000000000,http://www.youtube.com/channel/UCnothere000000000000000,Nobody\r\n`);
    },
  });
  const importFile = async (d, file) => {
    await (await shown(d, 'button[aria-label="添加节目"]')).click();
    await (await byText(d, '.dialog [role="tab"]', '导入订阅')).click();
    const input = await d.findElement(By.css('.dialog input[type="file"]'));
    await d.executeScript('arguments[0].hidden = false;', input);
    await input.sendKeys(join(dir, file));
  };
  await app.step('the OPML file lists its three shows, all picked', async (d) => {
    await importFile(d, 'subscriptions.opml');
    await byText(d, '.import-head span', '找到 3 个，其中 3 个还没订阅');
    await pageShot(app, 'library-import-opml');
  });
  await app.step('subscribing them names the one that failed', async (d) => {
    await (await byText(d, '.dialog .btn.primary', '订阅 3 个')).click();
    await notice(d, '已导入 2 个，1 个没有成功');
    await gone(d, '.dialog');
    assert.deepEqual((await app.call('list_shows')).map((s) => s.title).sort(), ['Foghorn Hour', 'Loopback Tides']);
  });
  await app.step('the Takeout CSV imports its channels the same way', async (d) => {
    await importFile(d, 'subscriptions.csv');
    await byText(d, '.import-head span', '找到 2 个，其中 2 个还没订阅');
    await (await byText(d, '.dialog .btn.primary', '订阅 2 个')).click();
    await notice(d, '已导入 1 个，1 个没有成功');
    // Stored from the channel's uploads feed (served by the fake YouTube host).
    await eventually(d, async () => (await app.call('list_shows')).some((s) => s.title === 'Loopback Channel' && s.feedUrl.includes('playlist_id=UULF')), 'the channel was not stored');
  });
});

test('the first run subscribes five entries, never more than three at once', async (t) => {
  const SLOW = 700;
  const site = (label, title) => ({ label, title });
  const sites = [site('hardfork', 'Hard Fork'), site('dwarkesh', 'Dwarkesh Podcast'), site('sv101', '硅谷101'), site('latetalk', '晚点聊 LateTalk')];
  const app = await launchApp(t, {
    uiLang: 'zh-CN',
    prepare: async (a) => {
      const later = (res, type, body) => setTimeout(() => {
        res.writeHead(200, { 'Content-Type': type });
        res.end(body);
      }, SLOW);
      for (const s of sites) {
        a.fake.route('GET', `/morvel-site/${s.label}/`, (req, res) =>
          later(res, 'text/html', `<html><head><meta property="og:site_name" content="${s.title}"></head></html>`));
        a.fake.route('GET', `/morvel-site/${s.label}/data/episodes.json`, (req, res) =>
          later(res, 'application/json', JSON.stringify({ episodes: [{ s: `${s.label}-1`, t: `${s.title} one`, d: '2026-12-01', du: 1800, u: '/ep/1/', y: `${s.label}vid0000`.slice(0, 11) }] })));
      }
      a.fake.route('GET', '/morvel-rss/api/sources', (req, res) =>
        later(res, 'application/json', JSON.stringify({ sources: [{ id: 'tidalquay', name: 'Tidal Quay' }] })));
      a.fake.route('GET', '/morvel-rss/api/sources/tidalquay/entries', (req, res) =>
        later(res, 'application/json', JSON.stringify({ entries: [{ id: 't1', title: 'EP1 潮汐', audio: { url: a.fake.audioUrl('mp3') }, publishedTs: Date.now() }] })));
    },
  });
  await app.step('the welcome card says the shows are being prepared', async (d) => {
    await byText(d, '.welcome-card h2', '欢迎使用 Vernair');
  });
  await app.step('five shows arrive and the card counts them', async (d) => {
    await eventually(d, async () => (await texts(d, '.welcome-card p'))[0]?.startsWith('已经为你订阅了 5 档精选节目'), 'the first run did not finish', 30000);
    assert.equal((await app.call('list_shows')).length, 5);
    assert.equal((await app.call('get_settings')).onboarded, true);
    await pageShot(app, 'library-first-run');
  });
  await app.step('the fake server saw at most three subscriptions at once', async () => {
    // One subscription's requests share its label (or the RSS service for the maker's own podcast).
    const key = (path) => sites.find((s) => path.startsWith(`/morvel-site/${s.label}/`))?.label ?? (path.startsWith('/morvel-rss/') ? 'tidalquay' : null);
    const spans = new Map();
    for (const r of app.fake.log) {
      const k = key(r.path);
      if (!k) continue;
      const s = spans.get(k) ?? { from: r.at, to: r.endedAt ?? r.at };
      s.from = Math.min(s.from, r.at);
      s.to = Math.max(s.to, r.endedAt ?? r.at);
      spans.set(k, s);
    }
    assert.equal(spans.size, 5);
    let most = 0;
    for (const s of spans.values()) {
      const at = s.from;
      const open = [...spans.values()].filter((o) => o.from <= at && o.to > at).length;
      most = Math.max(most, open);
    }
    assert.equal(most, 3, `subscriptions at once: ${most}`);
  });
});
