// Browser tests of the subtitle panel, recognition from the page and the subtitle settings,
// against the fake core. Registered by run.mjs, which owns the browser and the page server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

// A silent mono WAV, enough for the audio element to have a timeline to seek in.
function silentWav(seconds, rate = 8000) {
  const n = seconds * rate;
  const b = Buffer.alloc(44 + n, 0x80);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate, 28);
  b.writeUInt16LE(1, 32);
  b.writeUInt16LE(8, 34);
  b.write('data', 36);
  b.writeUInt32LE(n, 40);
  return b;
}

const WAV = silentWav(90);
const AUDIO = 'http://127.0.0.1:9/episode.wav';

const lines = (n, every = 3, text = (i) => `Line number ${i} of the conversation.`) =>
  Array.from({ length: n }, (_, i) => ({ start: i * every, end: i * every + every - 0.2, text: text(i) }));

const episode = (id, extra = {}) => ({
  id,
  showId: 'show-1',
  guid: id,
  title: 'How Signals Travel',
  published: 1766000000000,
  duration: 90,
  audioUrl: AUDIO,
  videoId: null,
  link: null,
  cover: null,
  notes: null,
  transcriptUrl: null,
  transcriptType: null,
  progress: 0,
  hasTranscript: false,
  showTitle: 'The Long Signal',
  deep: null,
  ...extra,
});

const MODELS = (over = {}) => [
  { id: 'qwen3-asr', name: 'Qwen3-ASR', note: '中英文都很准，推荐', sizeMb: 960, installed: false, from: null, ...over['qwen3-asr'] },
  { id: 'whisper-tiny', name: 'Whisper Tiny', note: '最小最快，准确度一般', sizeMb: 75, installed: true, from: null, ...over['whisper-tiny'] },
];

export default function subtitleTests({ openPage, calls, emit, shotsDir, baseUrl }) {
  async function open(fake, { id = 'e1', shots } = {}) {
    const { context, page, errors } = await openPage(
      { ...fake, settings: { uiLang: 'zh-CN', ...(fake.settings ?? {}) } },
      { delays: {}, colorScheme: 'light' },
    );
    // Answers byte ranges, without which the media element cannot seek.
    await page.route('**/episode.wav', (r) => {
      const m = /bytes=(\d+)-(\d*)/.exec(r.request().headers().range ?? '');
      if (!m) return r.fulfill({ status: 200, contentType: 'audio/wav', headers: { 'Accept-Ranges': 'bytes' }, body: WAV });
      const from = Number(m[1]);
      const to = m[2] ? Math.min(Number(m[2]), WAV.length - 1) : WAV.length - 1;
      return r.fulfill({
        status: 206,
        contentType: 'audio/wav',
        headers: { 'Accept-Ranges': 'bytes', 'Content-Range': `bytes ${from}-${to}/${WAV.length}` },
        body: WAV.subarray(from, to + 1),
      });
    });
    await page.goto(fake.base);
    await page.locator('.app').waitFor();
    await page.waitForFunction(() => !!window.__vernairTest);
    await page.evaluate((i) => window.__vernairTest.appStore.getState().go({ kind: 'episode', id: i }), id);
    return { context, page, errors, shots };
  }
  // The opened page's episode is the idle player's current one; its play button starts it
  // (muted: nothing to hear in a test).
  const playHere = async (page) => {
    await page.locator('.controls-slot .play-btn').click();
    await page.waitForFunction(() => !!document.querySelector('audio.page-audio'));
    await page.evaluate(() => {
      document.querySelector('audio.page-audio').muted = true;
    });
  };
  const setTime = (page, t) =>
    page.evaluate((s) => {
      const a = document.querySelector('audio.page-audio');
      a.currentTime = s;
    }, t);
  
  test('a feed transcript is listed and the active line follows the playhead, unless the wheel turned', async () => {
    const base = baseUrl();
    const segs = lines(60, 1.5);
    const { context, page, errors } = await open({
      base,
      episodes: [episode('e1', { transcriptUrl: 'http://127.0.0.1:9/t.vtt' })],
      official: { e1: { episodeId: 'e1', source: 'rss', language: 'en', segments: segs } },
    });
    await page.locator('.lines .line').first().waitFor();
    assert.equal(await page.locator('.lines .line .orig').first().textContent(), segs[0].text);
    assert.equal(await page.locator('.status-line .tag').count(), 0);
    await playHere(page);
    await page.waitForFunction(() => document.querySelector('audio.page-audio')?.readyState >= 1);
    await page.evaluate(() => document.querySelector('audio.page-audio').pause());
    await setTime(page, 45.2);
    await page.waitForFunction((want) => document.querySelector('.lines .line.active .orig')?.textContent === want, segs[30].text);
    // The active row sits in the middle of the list.
    await page.waitForFunction(() => {
      const list = document.querySelector('.lines');
      const row = list.querySelector('.line.active');
      const mid = list.getBoundingClientRect().top + list.clientHeight / 2;
      const r = row.getBoundingClientRect();
      return Math.abs(r.top + r.height / 2 - mid) < 30;
    });
    if (shotsDir) await page.screenshot({ path: join(shotsDir, 'subtitles-follow-1.png') });
    await setTime(page, 70.5);
    await page.waitForFunction((want) => document.querySelector('.lines .line.active .orig')?.textContent === want, segs[47].text);
    if (shotsDir) {
      await page.waitForTimeout(500);
      await page.screenshot({ path: join(shotsDir, 'subtitles-follow-2.png') });
    }

    // A wheel turn over the list stops the follow for a while.
    const list = page.locator('.lines');
    await list.hover();
    await page.mouse.wheel(0, -600);
    await page.waitForTimeout(400);
    const before = await list.evaluate((el) => el.scrollTop);
    await setTime(page, 82);
    // Line 54 is current now, off the view (and so out of the page).
    await page.waitForFunction(() => window.__vernairTest.appStore.getState().time >= 81.5);
    await page.waitForTimeout(600);
    assert.equal(await list.evaluate((el) => el.scrollTop), before);

    // A click on a row seeks the audio there.
    await list.evaluate((el) => {
      el.scrollTop = 0;
    });
    await page.locator('.lines .line[data-i="5"]').click();
    await page.waitForFunction(() => Math.abs(document.querySelector('audio.page-audio').currentTime - 7.5) < 0.5);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an unreadable feed transcript gives the generate card, without the address', async () => {
    const base = baseUrl();
    const { context, page, errors } = await open({
      base,
      episodes: [episode('e1', { transcriptUrl: 'file:///etc/passwd' })],
      official: { e1: { error: '不支持的字幕地址：file:///etc/passwd' } },
    });
    await page.getByText('这集还没有字幕').waitFor();
    const warn = page.locator('.gen-warn');
    assert.equal(await warn.textContent(), '节目自带的字幕没读到：不支持的字幕地址');
    assert.equal(await warn.getAttribute('title'), '不支持的字幕地址：file:///etc/passwd');
    assert.ok(!(await page.locator('.no-transcript').textContent()).includes('root:'));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an unknown episode says so and leads back', async () => {
    const base = baseUrl();
    const { context, page, errors } = await open({ base, episodes: [] }, { id: 'gone' });
    await page.getByText('找不到这一集').waitFor();
    await page.locator('.empty').getByRole('button', { name: '返回' }).click();
    await page.waitForFunction(() => window.__vernairTest.appStore.getState().view.kind === 'latest');
    await page.locator('.empty').filter({ hasText: '找不到这一集' }).waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('recognition shows its progress, the live lines and the task chip, then the transcript', async () => {
    const base = baseUrl();
    const { context, page, errors } = await open({
      base,
      episodes: [episode('e1')],
      models: MODELS(),
      settings: { asrModel: 'whisper-tiny' },
    });
    await page.getByText('这集还没有字幕').waitFor();
    if (shotsDir) await page.screenshot({ path: join(shotsDir, 'subtitles-generate.png') });
    await page.getByRole('button', { name: '生成字幕' }).click();
    await page.waitForFunction(() => window.__vernair.__fake.state.jobsOpen.has('e1'));
    const [args] = await calls(page, 'transcribe');
    assert.deepEqual(args, { episodeId: 'e1', model: 'whisper-tiny', language: 'auto', cloud: null });
    await page.getByText('先把音频取回来，马上开始听写').waitFor();
    await emit(page, 'asr', { episodeId: 'e1', stage: 'download', progress: 0.5, message: null, segment: null });
    await page.locator('.status-text').filter({ hasText: '正在获取音频 · 50%' }).waitFor();
    await page.locator('.task-chip').filter({ hasText: '正在准备 · 50%' }).waitFor();
    await emit(page, 'asr', { episodeId: 'e1', stage: 'transcribe', progress: 0.2, message: null, segment: null });
    await page.locator('.status-text').filter({ hasText: '正在识别 · 0:18 / 1:30 · 20%' }).waitFor();
    await page.locator('.task-chip').filter({ hasText: '正在生成字幕 · 20%' }).waitFor();
    await page.getByText('识别出的文字会实时出现在这里').waitFor();
    for (const [i, text] of ['First words.', 'Second words.'].entries()) {
      await emit(page, 'asr', { episodeId: 'e1', stage: 'segment', progress: 0.2, message: null, segment: { start: i * 4, end: i * 4 + 3, text } });
    }
    await page.locator('.live-line').nth(1).waitFor();
    assert.equal(await page.locator('.live-line .caret').count(), 1);
    assert.equal(await page.locator('.live-line').last().locator('.caret').count(), 1);
    // The page need not show an episode to follow its progress.
    await emit(page, 'asr', { episodeId: 'other', stage: 'transcribe', progress: 0.7, message: null, segment: null });
    await page.locator('.task-chip').filter({ hasText: '20%' }).waitFor();
    await page.evaluate(() =>
      window.__vernair.__fake.finish('e1', { episodeId: 'e1', source: 'whisper', language: 'en', segments: [{ start: 0, end: 3, text: 'First words.' }, { start: 4, end: 7, text: 'Second words.' }] }),
    );
    await emit(page, 'asr', { episodeId: 'e1', stage: 'done', progress: 1, message: null, segment: null });
    await page.locator('.subtitle-panel .lines .line').nth(1).waitFor();
    assert.equal(await page.locator('.subtitle-panel .line .orig').first().textContent(), 'First words.');
    // The other episode still runs, so the chip now shows it.
    await page.locator('.task-chip').filter({ hasText: '正在生成字幕 · 70%' }).waitFor();
    await page.locator('.task-chip').click();
    await page.getByText('找不到这一集').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a failed recognition shows the message without addresses, and 重试 brings the card back', async () => {
    const base = baseUrl();
    const { context, page, errors } = await open({ base, episodes: [episode('e1')], models: MODELS(), settings: { asrModel: 'whisper-tiny' } });
    await page.getByRole('button', { name: '生成字幕' }).click();
    await page.waitForFunction(() => window.__vernair.__fake.state.jobsOpen.has('e1'));
    await page.evaluate(() => window.__vernair.__fake.finish('e1', { error: '识别服务出错（500）：https://asr.example.test/v1 busy' }));
    await page.getByText('字幕没有生成成功').waitFor();
    assert.equal(await page.locator('.gen-warn').textContent(), '识别服务出错（500） busy');
    await page.getByRole('button', { name: '重试' }).click();
    await page.getByText('这集还没有字幕').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('model-download events drive the progress card, the download is asked once, then recognition starts', async () => {
    const base = baseUrl();
    const { context, page, errors } = await open({ base, episodes: [episode('e1')], models: MODELS(), settings: { asrModel: 'qwen3-asr' } });
    await page.getByText('第一次会先下载识别模型（约 960 MB），之后不用再下载').waitFor();
    assert.ok(await page.getByRole('button', { name: '改用已下载的 Whisper Tiny' }).isVisible());
    await page.getByRole('button', { name: '生成字幕' }).click();
    await page.getByText('正在准备识别模型').waitFor();
    assert.deepEqual(await calls(page, 'download_model'), [{ id: 'qwen3-asr', mirrorFirst: true }]);
    await emit(page, 'model-download', { id: 'qwen3-asr', received: 0, total: 1073741824 });
    await page.locator('.gen-figures').filter({ hasText: '0%' }).waitFor();
    await emit(page, 'model-download', { id: 'qwen3-asr', received: 536870912, total: 1073741824 });
    await page.locator('.gen-figures').filter({ hasText: '50%512 MB / 1.0 GB' }).waitFor();
    assert.equal(await page.locator('.gen-progress > span').evaluate((el) => el.style.width), '50%');
    if (shotsDir) await page.screenshot({ path: join(shotsDir, 'subtitles-model-download.png') });
    // The core tries the other source itself: the page asks once.
    await page.evaluate(() => {
      const f = window.__vernair.__fake;
      f.state.models[0].installed = true;
      f.finish('model:qwen3-asr', null);
    });
    await page.waitForFunction(() => window.__vernair.__fake.state.jobsOpen.has('e1'));
    assert.equal((await calls(page, 'download_model')).length, 1);
    assert.equal((await calls(page, 'transcribe'))[0].model, 'qwen3-asr');
    await page.getByText('先把音频取回来，马上开始听写').waitFor();
    await emit(page, 'asr', { episodeId: 'e1', stage: 'transcribe', progress: 0.1, message: '正在解码音频', segment: null });
    await page.getByText('识别完成后会一次性显示全部文字').waitFor();
    await page.locator('.status-text').filter({ hasText: '正在解码音频 · 10%' }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('cancelling a model download shows no notice and tries no second source', async () => {
    const base = baseUrl();
    const { context, page, errors } = await open({ base, episodes: [episode('e1')], models: MODELS(), settings: { asrModel: 'qwen3-asr' } });
    await page.getByRole('button', { name: '生成字幕' }).click();
    await page.getByText('正在准备识别模型').waitFor();
    await page.getByRole('button', { name: '取消' }).click();
    await page.getByText('这集还没有字幕').waitFor();
    assert.deepEqual(await calls(page, 'cancel_job'), [{ id: 'model:qwen3-asr' }]);
    assert.equal((await calls(page, 'download_model')).length, 1);
    assert.equal(await page.locator('.toast').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('switching the method midway cancels the run and starts again with the new one', async () => {
    const base = baseUrl();
    const { context, page, errors } = await open({ base, episodes: [episode('e1')], models: MODELS(), settings: { asrModel: 'whisper-tiny' } });
    await page.getByRole('button', { name: '生成字幕' }).click();
    await page.waitForFunction(() => window.__vernair.__fake.state.jobsOpen.has('e1'));
    await emit(page, 'asr', { episodeId: 'e1', stage: 'transcribe', progress: 0.4, message: null, segment: null });
    const sw = page.getByRole('combobox', { name: '换一种识别方式（从头开始）' });
    const options = await sw.locator('option').allTextContents();
    assert.ok(!options.includes('Whisper Tiny'), 'the current choice is left out');
    assert.ok(options.includes('Groq') && options.includes('Qwen3-ASR · 960 MB') && options.includes('更多…'));
    await sw.selectOption('cloud:groq');
    await page.waitForFunction(() => window.__vernair.__fake.calls().filter((c) => c.cmd === 'transcribe').length === 2);
    assert.deepEqual(await calls(page, 'cancel_job'), [{ id: 'e1' }]);
    const second = (await calls(page, 'transcribe'))[1];
    assert.equal(second.model, 'whisper-tiny');
    assert.equal(second.cloud.id, 'groq');
    assert.equal(await page.evaluate(() => window.__vernair.__fake.state.settings.asrEngine), 'groq');
    await page.locator('.status-text').filter({ hasText: '正在获取音频 · 0%' }).waitFor();
    // "取消" ends it and the idle card returns.
    await page.getByRole('button', { name: '取消' }).click();
    await page.getByText('这集还没有字幕').waitFor();
    assert.equal(await page.locator('.task-chip').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Ctrl+F finds 1/3, wraps around both ways, and Escape closes', async () => {
    const base = baseUrl();
    const segs = lines(12, 3, (i) => ([2, 5, 9].includes(i) ? `An Apple a day, line ${i}.` : `Plain line ${i}.`));
    const { context, page, errors } = await open({
      base,
      episodes: [episode('e1', { transcriptUrl: 'http://127.0.0.1:9/t.vtt' })],
      official: { e1: { episodeId: 'e1', source: 'rss', language: 'en', segments: segs } },
    });
    await page.locator('.lines .line').first().waitFor();
    await page.keyboard.press('Control+f');
    const box = page.getByPlaceholder('搜索中文或原文');
    await box.waitFor();
    assert.ok(await box.evaluate((el) => el === document.activeElement));
    await box.fill('apple');
    const count = page.locator('.search-count');
    await count.filter({ hasText: '1/3' }).waitFor();
    assert.equal(await page.locator('.lines .line').count(), 3);
    assert.equal(await page.locator('.lines .line.hit mark').textContent(), 'Apple');
    await box.press('Shift+Enter');
    await count.filter({ hasText: '3/3' }).waitFor();
    assert.match(await page.locator('.lines .line.hit .orig').textContent(), /line 9/);
    await box.press('Enter');
    await count.filter({ hasText: '1/3' }).waitFor();
    await box.press('Enter');
    await count.filter({ hasText: '2/3' }).waitFor();
    await box.fill('pear');
    await count.filter({ hasText: '无结果' }).waitFor();
    await box.press('Escape');
    await box.waitFor({ state: 'detached' });
    // The list lays its rows out again once the search row is gone.
    await page.waitForFunction(() => document.querySelectorAll('.lines .line').length === 12, null, { timeout: 5000 });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the caption-track picker lists the tracks and switches; one track shows none', async () => {
    const base = baseUrl();
    const yt = (id) => episode(id, { videoId: `v-${id}`, title: 'A video' });
    const t = (id) => ({ episodeId: id, source: 'youtube', language: 'en', segments: lines(4) });
    const { context, page, errors } = await open({
      base,
      episodes: [yt('e1'), yt('e2')],
      transcripts: { e1: t('e1'), e2: t('e2') },
      tracks: { e1: [{ language: 'en', auto: false }, { language: 'ja', auto: true }], e2: [{ language: 'en', auto: false }] },
    });
    const picker = page.locator('.track-picker > button');
    await picker.waitFor();
    assert.equal(await picker.textContent(), 'English');
    await picker.click();
    const items = page.getByRole('menuitemradio');
    assert.deepEqual(await items.allTextContents(), ['English', '日本語 · 自动生成']);
    assert.equal(await items.first().getAttribute('aria-checked'), 'true');
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await picker.click();
    await items.nth(1).click();
    await page.locator('.track-picker > button').filter({ hasText: '日本語 · 自动生成' }).waitFor();
    assert.deepEqual(await calls(page, 'use_youtube_track'), [{ episodeId: 'e1', language: 'ja', auto: true }]);
    assert.equal(await page.locator('.status-line .tag').count(), 0);

    await page.evaluate(() => window.__vernairTest.appStore.getState().go({ kind: 'episode', id: 'e2' }));
    await page.locator('.lines .line').first().waitFor();
    await page.waitForTimeout(200);
    assert.equal(await page.locator('.track-picker').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a cloud service without its key asks for it and opens the recognition settings', async () => {
    const base = baseUrl();
    const { context, page, errors } = await open({ base, episodes: [episode('e1')], models: MODELS(), settings: { asrEngine: 'groq' } });
    await page.getByText('用Groq生成，音频会上传到该服务，速度更快。生成后自动翻译成中文。').waitFor();
    await page.getByText('用Groq识别需要它的 API Key，填好就能开始').waitFor();
    assert.deepEqual((await calls(page, 'has_api_key')).map((a) => a.provider), ['asr.groq']);
    await page.getByRole('button', { name: '先填写 API Key' }).click();
    const dialog = page.getByRole('dialog', { name: '设置' });
    await dialog.getByRole('tab', { name: '字幕', selected: true }).waitFor();
    assert.equal(await page.evaluate(() => window.__vernairTest.appStore.getState().settingsSection), 'asr');
    assert.equal((await calls(page, 'transcribe')).length, 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('playing an episode without subtitles starts local recognition once', async () => {
    const base = baseUrl();
    const { context, page, errors } = await open({ base, episodes: [episode('e1')], models: MODELS(), settings: { asrModel: 'whisper-tiny' } });
    await page.getByText('这集还没有字幕').waitFor();
    await playHere(page);
    const play = () => page.evaluate(() => { const a = document.querySelector('audio.page-audio'); a.muted = true; return a.play(); });
    await page.waitForFunction(() => window.__vernair.__fake.state.jobsOpen.has('e1'));
    assert.deepEqual(await calls(page, 'transcribe'), [{ episodeId: 'e1', model: 'whisper-tiny', language: 'auto', cloud: null }]);
    await page.getByRole('button', { name: '取消' }).click();
    await page.getByText('这集还没有字幕').waitFor();
    await page.evaluate(() => document.querySelector('audio.page-audio').pause());
    await play();
    await page.waitForTimeout(500);
    assert.equal((await calls(page, 'transcribe')).length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('follow benchmark: a 2-hour transcript of 2,000 lines', async () => {
    const base = baseUrl();
    const segs = lines(Number(process.env.BENCH_LINES ?? 2000), 3.6, (i) => `Sentence ${i}: a line of ordinary length to make the list about as tall as a real one.`);
    const { context, page, errors } = await open({
      base,
      episodes: [episode('e1', { transcriptUrl: 'http://127.0.0.1:9/t.vtt', duration: 7200 })],
      official: { e1: { episodeId: 'e1', source: 'rss', language: 'en', segments: segs } },
    });
    await page.locator('.lines .line').first().waitFor();
    const figures = await page.evaluate(async (starts) => {
      const { appStore } = window.__vernairTest;
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      appStore.setState({ current: { id: 'e1' }, playing: true });
      const steps = [];
      let longFrames = 0;
      const list = document.querySelector('.lines');
      const render = [];
      for (let i = 0; i < 300; i++) {
        await frame();
        // Frame callbacks run in the order they were asked for: `begin` before the list's
        // own (which centres the row), `end` after it, so end − begin is the list's work in
        // that frame, layout included; the script part is the store change and React's
        // render, which runs in a microtask.
        let begin = 0;
        requestAnimationFrame(() => {
          begin = performance.now();
        });
        const t0 = performance.now();
        appStore.setState({ time: starts[(i * 6) % starts.length] + 0.5 });
        await Promise.resolve();
        await Promise.resolve();
        const t1 = performance.now();
        const inFrame = await new Promise((r) =>
          requestAnimationFrame(() => {
            void list.querySelector('.line.active')?.offsetTop;
            r(performance.now() - begin);
          }),
        );
        render.push(t1 - t0);
        steps.push(t1 - t0 + inFrame);
        if (t1 - t0 + inFrame > 16.7) longFrames++;
      }
      render.sort((a, b) => a - b);
      // The last step's row ends up in the middle once its smooth scroll has run.
      await new Promise((r) => setTimeout(r, 1500));
      const row = list.querySelector('.line.active');
      const offMiddle = Math.abs(row.getBoundingClientRect().top + row.offsetHeight / 2 - (list.getBoundingClientRect().top + list.clientHeight / 2));
      steps.sort((a, b) => a - b);
      const q = (p) => steps[Math.min(steps.length - 1, Math.floor(p * steps.length))];
      return { median: q(0.5), p95: q(0.95), max: steps[steps.length - 1], render: render[150], longFrames, offMiddle, rows: document.querySelectorAll('.lines .line').length };
    }, segs.map((s) => s.start));
    console.log(
      `follow step over ${figures.rows} rows (store change, render, layout and scroll start): median ${figures.median.toFixed(1)} ms, ` +
        `p95 ${figures.p95.toFixed(1)} ms, max ${figures.max.toFixed(1)} ms (median of the script part ${figures.render.toFixed(1)} ms), ` +
        `steps over 16.7 ms: ${figures.longFrames}/300`,
    );
    assert.ok(figures.offMiddle < 40, `the last active row is ${figures.offMiddle} px off the middle`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the subtitles tab: appearance saved at once, the preview follows, engines and cloud form', async () => {
    const base = baseUrl();
    const { context, page, errors } = await open({ base, episodes: [episode('e1')], models: MODELS() });
    await page.getByRole('button', { name: '设置', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: '设置' });
    await dialog.getByText('如果没有字幕时').waitFor();
    const preview = dialog.locator('.sub-preview');
    assert.match(await preview.textContent(), /最重要的是/);
    const shoot = async (name) => {
      if (shotsDir) await preview.screenshot({ path: join(shotsDir, name) });
    };
    for (const size of ['小', '特大']) {
      await dialog.getByRole('radiogroup', { name: '字号' }).first().getByRole('radio', { name: size }).click();
      for (const look of ['半透明底', '描边，无底']) {
        await dialog.getByRole('radio', { name: look }).click();
        await page.waitForTimeout(150);
        await shoot(`overlay-${size === '小' ? 's' : 'xl'}-${look === '半透明底' ? 'box' : 'outline'}.png`);
      }
    }
    const state = await page.evaluate(() => ({
      look: document.documentElement.dataset.subLook,
      scale: document.documentElement.style.getPropertyValue('--sub-scale'),
      saved: window.__vernair.__fake.state.settings,
    }));
    assert.equal(state.look, 'outline');
    assert.equal(state.scale, '1.38');
    assert.equal(state.saved.subtitleSize, 'xl');
    assert.equal(state.saved.subtitleLook, 'outline');
    await dialog.getByLabel('音频节目提前显示下一句').check();
    await page.waitForFunction(() => document.documentElement.dataset.nextLine === 'on');

    // Engines: picking a local model, then the cloud with its form.
    await dialog.getByRole('button', { name: '其他模型' }).click();
    await dialog.locator('.model-item').filter({ hasText: 'Whisper Tiny' }).getByRole('radio').click();
    await page.waitForFunction(() => window.__vernair.__fake.state.settings?.asrModel === 'whisper-tiny');
    assert.ok(await dialog.locator('.model-item').filter({ hasText: 'Whisper Tiny' }).getByText('已下载').isVisible());
    await dialog.getByRole('radio', { name: /云端服务/ }).click();
    await page.waitForFunction(() => window.__vernair.__fake.state.settings?.asrEngine === 'doubao');
    assert.deepEqual(await dialog.locator('.cloud-chips .chip').allTextContents(), ['豆包语音（极速版）', '硅基流动', 'Groq', '更多']);
    await dialog.getByText('中文最准，5 分钟一段，速度快。识别时音频会发送到 豆包语音（极速版）。').waitFor();
    await dialog.getByRole('radio', { name: 'Groq' }).click();
    await dialog.getByRole('button', { name: 'whisper-large-v3', exact: true }).click();
    await page.waitForFunction(() => window.__vernair.__fake.state.settings?.cloudAsr?.groq?.model === 'whisper-large-v3');
    await dialog.getByRole('button', { name: '获取 Key' }).click();
    assert.deepEqual((await calls(page, '#openUrl')).at(-1), { url: 'https://console.groq.com/keys' });
    assert.deepEqual(errors, []);
    await context.close();
  });
}
