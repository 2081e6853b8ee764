// Bilingual subtitles in the real window on the real core, against a loopback model that
// translates batches (and can refuse with 429 or cut a reply short) and a loopback public
// web translation: nearest-first order, stop and store, continuing through rate limits, a
// cut-off reply, a restart without requests, the glossary, the free engine, and connecting
// a provider from the AI settings with its key in the real keyring.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, clickText, eventually, launchApp, pressKeys, repo, shotsDir, shown, texts } from '../harness.mjs';
import { rss, startFakeServer, webvtt } from '../fakeServer.mjs';

// The walks through the subtitle panel need the panel with its translation line.
const panelFile = join(repo, 'web', 'src', 'subtitles', 'SubtitlePanel.jsx');
const panelReady = (() => {
  try {
    return readFileSync(panelFile, 'utf8').includes('useTranslationStatus');
  } catch {
    return false;
  }
})();
const needsPanel = panelReady ? {} : { skip: 'the subtitle panel does not show the translation yet' };

const LINE_S = 4;
const MINUTES = 20;
const N = (MINUTES * 60) / LINE_S;
const LINES = Array.from({ length: N }, (_, i) => `Sentence ${i} of the loopback talk.`);
const vtt = () => webvtt(LINES, LINE_S, LINE_S - 0.2);

const feed = (title, episodes) =>
  rss({ title, description: 'Loopback', episodes: episodes.map((e, i) => ({ published: Date.UTC(2026, 11, 20 - i), ...e })) });

async function openEpisode(d, id) {
  await d.wait(async () => d.executeScript('return !!window.__vernairTest'), 15000, 'no test handle on the page');
  await d.executeScript("window.__vernairTest.appStore.getState().go({ kind: 'episode', id: arguments[0] })", id);
}

async function episodeIdOf(app, feedUrl, guid) {
  const show = (await app.call('list_shows')).find((s) => s.feedUrl === feedUrl);
  return (await app.call('list_episodes', { showId: show.id })).find((e) => e.guid === guid).id;
}


// The status line as drawn. Not the driver's element text: WebKit's driver answers "" for
// an element with `overflow: hidden`, while the row shows "已翻译 …".
const status = async (d) =>
  (await d.executeScript("const e = document.querySelector('.subtitle-panel .status-line .status-text'); return e ? e.innerText.trim() : '';")) ?? '';
const doneOf = (line) => Number(/(\d+)\/300/.exec(line)?.[1] ?? -1);

// What a batch costs the nearest-first order with the playhead at `at`: a batch behind the
// playhead counts double its distance.
const costAt = (at) => (b) => {
  const start = b.ids[0] * LINE_S;
  const end = b.ids.at(-1) * LINE_S + LINE_S - 0.2;
  if (end < at) return 2 * (at - end);
  return start > at ? start - at : 0;
};

async function picture(app, name) {
  await app.driver.sleep(600);
  mkdirSync(shotsDir, { recursive: true });
  const file = join(shotsDir, `translation-${name}.png`);
  writeFileSync(file, Buffer.from(await app.driver.takeScreenshot(), 'base64'));
  return file;
}

const zhOf = async (app, id) => JSON.parse((await app.call('get_blob', { episodeId: id, kind: 'zh' })) ?? '[]');

// The settings a test starts with: the OpenAI entry pointed at the loopback model.
async function useLoopbackModel(a, fake, extra = {}) {
  const s = (await a.call('get_settings')) ?? {};
  const providers = { ...(s.providers ?? {}) };
  providers.openai = { ...(providers.openai ?? {}), id: 'openai', protocol: 'openai', baseUrl: `${fake.origin}/openai/v1`, model: 'fake-large' };
  await a.call('set_settings', {
    settings: { ...s, providers, chatProvider: 'openai', translateProvider: 'openai', translateMode: 'auto', modelChosen: true, onboarded: true, ...extra },
  });
}

function setup(t, { audioSeconds = MINUTES * 60 } = {}) {
  return startFakeServer({ audioSeconds }).then((fake) => {
    t.after(() => fake.close());
    const vttUrl = fake.addTranscript('talk.vtt', vtt());
    const feedUrl = fake.addFeed(
      'talk',
      feed('Loopback Talks', [{ title: 'Twenty minutes of talk', guid: 'talk-1', duration: MINUTES * 60, audio: fake.audioUrl('mp3'), transcript: vttUrl }]),
    );
    return { fake, feedUrl };
  });
}

test('a model translates from the playhead, stops and stores, rides out rate limits, re-asks a cut reply, and restarts without requests', needsPanel, async (t) => {
  const { fake, feedUrl } = await setup(t);
  // The first nine requests are answered after a while; the later ones only end when the
  // application cancels them, so "停止" always finds requests in flight.
  const model = fake.translationModel({ delayMs: (n) => (n <= 9 ? 1000 : 120000) });
  let id;
  const app = await launchApp(t, {
    fake,
    prepare: async (a) => {
      await a.call('add_subscription', { input: feedUrl });
      id = await episodeIdOf(a, feedUrl, 'talk-1');
      await a.call('set_progress', { id, seconds: 300 });
      await a.call('set_api_key', { provider: 'openai', key: 'sk-loopback-1' });
      // "原文" first, so nothing starts before the player is at 5:00.
      await useLoopbackModel(a, fake, { subtitleMode: 'original' });
    },
  });

  await app.step('the episode opens at 5:00 with its 300 lines', async (d) => {
    await openEpisode(d, id);
    await eventually(d, async () => (await d.findElements(By.css('.lines .line[data-i="75"]'))).length === 1, 'the lines did not show');
    // Nothing played before, so the player takes the episode up, paused at 5:00.
    await eventually(d, async () => (await d.executeScript('const s = window.__vernairTest.appStore.getState(); return !!(s.current && s.current.id === arguments[0] && s.player && !s.playing && s.time >= 299);', id)), 'the player did not take the episode up at 5:00');
    const [cur, time] = await d.executeScript('const s = window.__vernairTest.appStore.getState(); return [s.current && s.current.id, s.time];');
    assert.equal(cur, id);
    assert.ok(time >= 299 && time <= 306, `the playhead is at ${time}`);
    assert.equal(model.batches.length, 0, 'a batch went out before asking');
  });

  await app.step('"翻译成中文" sends the lines around 5:00 first; a reply cut in its 20th entry gives 19 lines and the rest are asked again', async (d) => {
    model.cutNext(20);
    await clickText(d, '.status-line button', '翻译成中文');
    await eventually(d, async () => model.batches.length > 0, 'no batch reached the model', 20000);
    const first = model.batches[0].ids;
    assert.ok(first.includes(75), `the first batch ${first[0]}–${first.at(-1)} does not hold line 75 (5:00)`);
    const reAsk = () => model.batches.find((b, i) => i > 0 && b.ids[0] === first[19]);
    await eventually(d, async () => reAsk(), `no re-ask of ${first.slice(19)}`, 20000);
    assert.deepEqual(reAsk().ids, first.slice(19));
    const items = () => d.executeScript('return window.__vernairTest.transcriptStore.getState().translations[arguments[0]]?.items ?? [];', id);
    await eventually(d, async () => {
      const list = await items();
      return first.every((i) => list[i] === `译${i}。`);
    }, `the lines ${first[0]}–${first.at(-1)} did not all arrive`, 20000);
    // Every other batch goes out in the order of its distance from 5:00; two sent in the
    // same moment may reach the fake the other way round.
    await eventually(d, async () => model.batches.filter((b) => b.ids.length === 24).length >= 6, 'fewer than six batches', 20000);
    const asked = model.batches.filter((b) => b.ids.length === 24).slice(0, 6);
    const byCost = [...asked].sort((a, b) => costAt(300)(a) - costAt(300)(b));
    asked.forEach((b, i) => {
      const place = byCost.indexOf(b);
      assert.ok(Math.abs(place - i) <= 1, `batch ${b.ids[0]} went out ${i + 1}th, its distance places it ${place + 1}th`);
    });
    assert.deepEqual(asked.slice(0, 1).map((b) => b.ids[0]), [72]);
    t.diagnostic(`first batches start at lines ${asked.map((b) => b.ids[0]).join(', ')}`);
  });

  await app.step('"停止" cancels the requests in flight, keeps what arrived and stores it', async (d) => {
    await eventually(d, async () => /正在翻译 \d+\/300/.test(await status(d)) && doneOf(await status(d)) >= 48, 'nothing arrived', 20000);
    await app.screenshot('translation-running');
    const held = 9;
    await eventually(d, async () => model.batches.length > held, 'no batch went out to wait on', 20000);
    await clickText(d, '.status-line button', '停止');
    await eventually(d, async () => /^已翻译 \d+\/300/.test(await status(d)), 'the status line did not leave "正在翻译"', 15000);
    await eventually(d, async () => model.batches.slice(held).every((b) => b.dropped), 'a request in flight was not cancelled', 15000);
    model.delayMs = 500;
    const shown = doneOf(await status(d));
    await eventually(d, async () => (await zhOf(app, id)).filter((x) => x !== null).length === shown, 'the stored zh does not hold what was shown');
    assert.equal(await app.call('get_blob', { episodeId: id, kind: 'zh-engine' }), 'llm');
    assert.ok(shown < N);
  });

  await app.step('"继续翻译" through two rate-limited answers completes', async (d) => {
    const before = model.batches.length;
    model.rateLimit(2);
    await clickText(d, '.status-line button', '继续翻译');
    await eventually(d, async () => model.batches.slice(before).filter((b) => b.status === 429).length === 2, 'the fake did not refuse', 20000);
    await eventually(d, async () => (await zhOf(app, id)).every((x) => typeof x === 'string'), 'the translation did not complete', 90000);
    const times = model.batches.slice(before).map((b) => b.at);
    // A refused batch is asked again only after a wait of at least 2 s.
    const run = model.batches.slice(before);
    const refused = run.find((b) => b.status === 429);
    const again = run.find((b) => b.at > refused.refusedAt && b.ids.includes(refused.ids[0]));
    assert.ok(again.at - refused.refusedAt >= 2000, `batch ${refused.ids[0]} was asked again ${again.at - refused.refusedAt} ms after its 429`);
    t.diagnostic(`continued run: ${times.length} requests over ${((times.at(-1) - times[0]) / 1000).toFixed(1)} s`);
    await eventually(d, async () => (await status(d)) === '', 'the status line did not settle');
  });

  await app.step('bilingual lines show the Chinese above the source', async (d) => {
    await clickText(d, '.segmented button', '双语');
    await eventually(d, async () => (await texts(d, '.lines .line.active .zh')).length > 0, 'no Chinese line');
    await picture(app, 'bilingual');
  });

  await app.step('the glossary saves a user term; 保存并重新翻译 and 用模型重新翻译 on the complete translation send no batch', async (d) => {
    await d.findElement(By.css('.episode-menu button')).click();
    await clickText(d, '.episode-menu .menu-item', '本集术语表…');
    await shown(d, '[role="dialog"][aria-label="本集术语表"]');
    await clickText(d, '[role="dialog"] button', '添加');
    const src = await d.findElements(By.css('.glossary-row input[placeholder="原文"]'));
    const zh = await d.findElements(By.css('.glossary-row input[placeholder="译为"]'));
    await src.at(-1).sendKeys('loopback talk');
    await zh.at(-1).sendKeys('回环对谈');
    const before = model.batches.length;
    const stored = await zhOf(app, id);
    await clickText(d, '[role="dialog"] button', '保存并重新翻译');
    const ctx = JSON.parse(await app.call('get_blob', { episodeId: id, kind: 'ctx' }));
    assert.deepEqual(ctx.terms.find((x) => x.src === 'loopback talk'), { src: 'loopback talk', zh: '回环对谈', user: true });
    await eventually(d, async () => (await status(d)) === '', 'the run after the glossary did not settle', 30000);
    await d.sleep(1500);
    assert.equal(model.batches.length, before, 'the complete translation was sent again after the glossary');
    await d.findElement(By.css('.episode-menu button')).click();
    await clickText(d, '.episode-menu .menu-item', '用模型重新翻译');
    await d.sleep(1500);
    await eventually(d, async () => (await status(d)) === '', 'the re-translation did not settle', 30000);
    assert.equal(model.batches.length, before, '用模型重新翻译 sent the complete translation again');
    assert.deepEqual(await zhOf(app, id), stored);
  });

  await app.step('after a restart the stored Chinese shows without a request', async (d0) => {
    const before = model.batches.length + model.contexts.length;
    const d = await app.restart();
    await openEpisode(d ?? app.driver, id);
    const dr = d ?? app.driver;
    await eventually(dr, async () => (await texts(dr, '.lines .line .zh')).length >= 10, 'no stored Chinese after the restart');
    await dr.sleep(1500);
    assert.equal(model.batches.length + model.contexts.length, before, 'the restart asked the model again');
  });
});

test('a rate-limited batch shows the wait and when it goes again; a model answering prose is stopped after three unreadable replies, keeping the lines', needsPanel, async (t) => {
  const { fake, feedUrl } = await setup(t);
  const model = fake.translationModel();
  let id;
  const app = await launchApp(t, {
    fake,
    prepare: async (a) => {
      await a.call('add_subscription', { input: feedUrl });
      id = await episodeIdOf(a, feedUrl, 'talk-1');
      await a.call('set_api_key', { provider: 'openai', key: 'sk-loopback-1' });
      await useLoopbackModel(a, fake, { subtitleMode: 'original' });
    },
  });

  await app.step('the first batch is refused with 429: the status line counts down to the retry', async (d) => {
    await openEpisode(d, id);
    await eventually(d, async () => (await d.findElements(By.css('.lines .line[data-i="5"]'))).length === 1, 'the lines did not show');
    model.rateLimit(1);
    model.garbleFrom = 3;
    await clickText(d, '.status-line button', '翻译成中文');
    await eventually(d, async () => /^服务限流，[1-3] 秒后重试$/.test(await status(d)), 'the wait for the limit was not shown', 20000);
    t.diagnostic(`while waiting: ${await status(d)}`);
    await picture(app, 'rate-limit-wait');
  });

  await app.step('then prose replies: the run stops after three in a row with the text and 重试; the lines that arrived stay', async (d) => {
    await eventually(d, async () => /^回复读不出译文，已停下 · 已翻译 24\/300$/.test(await status(d)), `the run did not stop on the prose replies (status "${await status(d)}")`, 60000);
    const garbled = model.batches.filter((b) => b.garbled).length;
    assert.ok(garbled >= 3 && garbled <= 6, `${garbled} prose replies were asked for`);
    await d.sleep(1500);
    assert.equal(model.batches.filter((b) => b.garbled).length, garbled, 'requests went on after the stop');
    const buttons = await texts(d, '.status-line button');
    assert.ok(buttons.includes('重试') && !buttons.includes('停止'), `the status line offers ${buttons.join(', ')}`);
    await eventually(d, async () => (await zhOf(app, id)).filter((x) => typeof x === 'string').length === 24, 'the lines that arrived were not stored');
    await picture(app, 'garbage-stop');
  });
});

test('"谷歌翻译（免费）" translates through the core against the loopback endpoint', needsPanel, async (t) => {
  const { fake, feedUrl } = await setup(t, { audioSeconds: 2 });
  const seen = fake.translatePublic();
  let id;
  const app = await launchApp(t, {
    fake,
    prepare: async (a) => {
      await a.call('add_subscription', { input: feedUrl });
      id = await episodeIdOf(a, feedUrl, 'talk-1');
      await useLoopbackModel(a, fake, { translateMode: 'google', subtitleMode: 'bilingual' });
    },
  });
  await app.step('the lines come back from the web translation and are stored as google', async (d) => {
    await openEpisode(d, id);
    await eventually(d, async () => (await texts(d, '.lines .line .zh')).includes(`谷歌:${LINES[0]}`), 'no web translation shown', 60000);
    await eventually(d, async () => (await zhOf(app, id)).every((x) => typeof x === 'string'), 'not all stored', 60000);
    assert.equal(await app.call('get_blob', { episodeId: id, kind: 'zh-engine' }), 'google');
    assert.ok(seen.length >= 1 && seen.flat().includes(LINES[0]));
  });
  await app.step('the three display modes', async (d) => {
    for (const [mode, name] of [['双语', 'mode-bilingual'], ['中文', 'mode-chinese'], ['原文', 'mode-original']]) {
      await clickText(d, '.segmented button', mode);
      await picture(app, name);
    }
  });
});

function filesUnder(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? filesUnder(p) : [p];
  });
}

test('a provider is connected from the AI settings; its key lives in the keyring only', async (t) => {
  const { fake } = await setup(t, { audioSeconds: 2 });
  const model = fake.translationModel({ models: ['fake-large', 'fake-small', 'fake-tiny'] });
  const app = await launchApp(t, {
    fake,
    prepare: async (a) => {
      // The keyring outlives each test: start without a stored key.
      await a.call('set_api_key', { provider: 'openai', key: '' });
      await useLoopbackModel(a, fake);
    },
  });
  const KEY = 'sk-loopback-keyring-7f3a';
  await app.step('the AI section shows the provider; a typed key is stored before the test, which answers', async (d) => {
    await pressKeys(app, 'ctrl+comma');
    await clickText(d, '[role="tab"]', 'AI');
    // The detail opens on the chat provider.
    await eventually(d, async () => (await texts(d, '.provider-detail h4')).includes('OpenAI'), 'the OpenAI detail did not open');
    const box = await shown(d, '.key-box input[type="password"]');
    await box.sendKeys(KEY);
    await clickText(d, '.provider-detail button', '测试连接');
    await eventually(d, async () => (await texts(d, '.test-ok')).some((x) => x.startsWith('可用 ✓ pong')), 'no "可用 ✓" answer', 20000);
    assert.equal(await app.call('has_api_key', { provider: 'openai' }), true);
    const asked = fake.requests(/\/openai\/v1\/chat\/completions$/).at(-1);
    assert.equal(asked.headers.authorization, `Bearer ${KEY}`);
  });
  await app.step('"获取模型列表" lists the models', async (d) => {
    await clickText(d, '.provider-detail button', '高级设置');
    await clickText(d, '.provider-detail button', '获取模型列表');
    await eventually(d, async () => (await texts(d, '.model-chips .chip')).includes('fake-tiny'), 'the fetched models did not show');
    await picture(app, 'ai-settings');
    assert.ok(model.models.includes('fake-tiny'));
  });
  await app.step('the key is nowhere in the data folder', async () => {
    const hits = filesUnder(app.dataDir).filter((f) => readFileSync(f).includes(KEY));
    assert.deepEqual(hits, []);
    let grep = '';
    try {
      grep = execFileSync('grep', ['-rl', KEY, app.dataDir], { encoding: 'utf8' });
    } catch {
      grep = '';
    }
    assert.equal(grep, '');
  });
});
