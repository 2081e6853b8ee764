// Subtitles in the real window on the real core: a feed's WebVTT transcript following the
// playhead, a transcript address the core refuses, and recognition with whisper.cpp's test
// model (which recognises nothing) through the real worker, with its task chip and "取消".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { By, byText, eventually, gone, launchApp, playOnPage, repo, shotsDir, shown, texts } from '../harness.mjs';
import { rss, startFakeServer, webvtt } from '../fakeServer.mjs';

// whisper.cpp's test model (header and vocabulary, no weights) from the shared fixtures
// beside the project (VERNAIR_FIXTURES names another folder).
const FIXTURES = [process.env.VERNAIR_FIXTURES, resolve(repo, 'core', 'tests', 'fixtures'), resolve(repo, '..', 'shared', 'fixtures')]
  .filter(Boolean)
  .find((p) => existsSync(join(p, 'asr')));
const TEST_MODEL = join(FIXTURES ?? '/nonexistent', 'asr', 'for-tests-ggml-tiny.bin');
const MODEL_ID = 'file:for-tests-ggml-tiny.bin';

// A feed whose items may link a transcript, newest first.
const feed = (title, episodes) =>
  rss({ title, description: 'Loopback', episodes: episodes.map((e, i) => ({ audioType: 'audio/wav', published: Date.UTC(2026, 11, 20 - i), ...e })) });

const VTT_LINES = Array.from({ length: 30 }, (_, i) => `Caption line number ${i + 1} of the loopback episode.`);
const vtt = () => webvtt(VTT_LINES, 2, 1.8);

// A picture of the page as the web view draws it, once it has settled.
async function picture(app, name) {
  await app.driver.sleep(700);
  mkdirSync(shotsDir, { recursive: true });
  const file = join(shotsDir, `subtitles-${name}.png`);
  writeFileSync(file, Buffer.from(await app.driver.takeScreenshot(), 'base64'));
  return file;
}

// As a listener gets there: the show in the sidebar, then the episode's row.
async function openEpisode(d, show, title) {
  await (await shown(d, `.side-show[title="${show}"]`)).click();
  await (await byText(d, '.show-page .ep-row .ep-title', title)).click();
  await byText(d, 'h1.episode-title', title);
}

async function episodeIds(app, showFeed) {
  const shows = await app.call('list_shows');
  const show = shows.find((s) => s.feedUrl === showFeed);
  const eps = await app.call('list_episodes', { showId: show.id });
  return Object.fromEntries(eps.map((e) => [e.guid, e.id]));
}

// Processes below `pid` started as the recognition worker.
function workers(pid) {
  const out = [];
  const seen = [pid];
  for (let i = 0; i < seen.length; i++) {
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (ppid !== seen[i]) continue;
        seen.push(Number(name));
        if (readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').includes('--asr-worker')) out.push(Number(name));
      } catch {
        // ended meanwhile
      }
    }
  }
  return out;
}

test('a feed transcript follows the playhead; a file address gives the generate card', async (t) => {
  const fake = await startFakeServer({ audioSeconds: 60 });
  t.after(() => fake.close());
  const vttUrl = fake.addTranscript('ep.vtt', vtt());
  const feedUrl = fake.addFeed(
    'captions',
    feed('Loopback Captions', [
      { title: 'Captions over the loopback', guid: 'ep-vtt', duration: 60, audio: fake.audioUrl('wav'), transcript: vttUrl },
      { title: 'A transcript on this disk', guid: 'ep-file', duration: 60, audio: fake.audioUrl('wav'), transcript: 'file:///etc/passwd' },
    ]),
  );
  let ids;
  const app = await launchApp(t, {
    fake,
    prepare: async (a) => {
      await a.call('add_subscription', { input: feedUrl });
      ids = await episodeIds(a, feedUrl);
    },
  });

  await app.step('the episode lists the feed transcript', async (d) => {
    await openEpisode(d, 'Loopback Captions', 'Captions over the loopback');
    await eventually(d, async () => (await d.findElements(By.css('.lines .line'))).length === 30, 'the 30 lines did not show');
    assert.equal((await texts(d, '.lines .line .orig'))[0], VTT_LINES[0]);
    assert.ok(fake.requests('/transcripts/ep.vtt').length >= 1, 'the core did not fetch the transcript');
  });

  const active = async (d) => {
    const [text, time] = await d.executeScript(
      "const a = document.querySelector('audio.page-audio'); const r = document.querySelector('.lines .line.active .orig');" +
        'return [r ? r.textContent : null, a ? a.currentTime : -1];',
    );
    return { index: VTT_LINES.indexOf(text), time };
  };

  await app.step('playing moves the active line with the audio (first picture)', async (d) => {
    await playOnPage(d);
    const a = await eventually(d, async () => {
      const s = await active(d);
      return s.index >= 2 ? s : null;
    }, 'the active line did not move', 20000);
    // The current line is the last one started by the playhead (2 s apart here).
    assert.ok(Math.abs(a.index - Math.floor((a.time + 0.15) / 2)) <= 1, `line ${a.index} at ${a.time} s`);
    await picture(app, 'following-1');
  });

  await app.step('a few seconds later the active line has moved on (second picture)', async (d) => {
    const first = await active(d);
    const later = await eventually(d, async () => {
      const s = await active(d);
      return s.index >= first.index + 3 ? s : null;
    }, 'the active line stopped', 20000);
    assert.ok(Math.abs(later.index - Math.floor((later.time + 0.15) / 2)) <= 1);
    await picture(app, 'following-2');
    await d.executeScript("document.querySelector('audio.page-audio').pause()");
  });

  await app.step('a transcript address on this disk shows the generate card and nothing of the file', async (d) => {
    await openEpisode(d, 'Loopback Captions', 'A transcript on this disk');
    await byText(d, '.gen-title', '这集还没有字幕');
    const page = await d.findElement(By.css('.main')).getText();
    assert.ok(!/root:|\/bin\/(ba)?sh|nologin/.test(page), 'text of /etc/passwd reached the page');
    const warn = await shown(d, '.gen-warn');
    assert.ok(!(await warn.getText()).includes('file://'), 'the address was not cut out');
    assert.equal(await app.call('load_transcript', { episodeId: ids['ep-file'] }), null);
  });
});

test('生成字幕 runs the real worker to the core message; 取消 stops a long run', async (t) => {
  assert.ok(existsSync(TEST_MODEL), `missing ${TEST_MODEL}`);
  const fake = await startFakeServer({ audioSeconds: 20 });
  t.after(() => fake.close());
  // Ten minutes of tone: long enough for the worker to be stopped midway.
  const longDir = mkdtempSync(join(tmpdir(), 'vernair-long-'));
  t.after(() => rmSync(longDir, { recursive: true, force: true }));
  const longWav = join(longDir, 'long.wav');
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', longWav, 'synth', '600', 'sine', '300', 'vol', '0.2']);
  const longData = readFileSync(longWav);
  fake.route('GET', '/audio/long.wav', (req, res) => {
    res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': longData.length });
    res.end(longData);
  });
  const feedUrl = fake.addFeed(
    'asr',
    feed('Loopback Speech', [
      { title: 'A short tone to recognise', guid: 'ep-short', duration: 20, audio: fake.audioUrl('wav') },
      { title: 'A long tone to recognise', guid: 'ep-long', duration: 600, audio: `${fake.origin}/audio/long.wav` },
    ]),
  );
  let ids;
  const app = await launchApp(t, {
    fake,
    prepare: async (a) => {
      await a.call('add_subscription', { input: feedUrl });
      ids = await episodeIds(a, feedUrl);
      mkdirSync(join(a.dataDir, 'models'), { recursive: true });
      copyFileSync(TEST_MODEL, join(a.dataDir, 'models', 'for-tests-ggml-tiny.bin'));
      await a.call('set_settings', { settings: { uiLang: 'zh-CN', asrEngine: 'local', asrModel: MODEL_ID } });
    },
  });

  await app.step('the idle card offers 生成字幕 with the installed test model', async (d) => {
    await openEpisode(d, 'Loopback Speech', 'A short tone to recognise');
    await byText(d, '.gen-title', '这集还没有字幕');
    await eventually(d, async () => (await d.findElement(By.css('.gen-main')).isEnabled()), 'the button stayed disabled');
    await picture(app, 'generate-card');
  });

  let message;
  await app.step('生成字幕 runs the worker and ends in the core message', async (d) => {
    await (await d.findElement(By.css('.gen-main'))).click();
    await byText(d, '.gen-title', '字幕没有生成成功', 60000);
    message = await (await shown(d, '.gen-warn')).getAttribute('title');
    assert.equal(message, '没有识别出文字（可能是纯音乐或静音）');
    assert.equal(await app.call('load_transcript', { episodeId: ids['ep-short'] }), null);
  });

  await app.step('a long run shows the task chip while the worker runs', async (d) => {
    await openEpisode(d, 'Loopback Speech', 'A long tone to recognise');
    await byText(d, '.gen-title', '这集还没有字幕', 30000);
    await (await d.findElement(By.css('.gen-main'))).click();
    const chip = await shown(d, '.task-chip', 30000);
    assert.match(await chip.getAttribute('title'), /^(正在准备|正在解码音频|正在生成字幕) · \d+%$/);
    await eventually(d, async () => workers(app.appPid()).length > 0, 'no worker process', 30000);
    await eventually(d, async () => /^正在生成字幕 · \d+%$/.test(await (await d.findElement(By.css('.task-chip'))).getAttribute('title')), 'the chip never said 正在生成字幕', 30000);
    await picture(app, 'recognising');
  });

  await app.step('取消 stops the worker, the job is gone and the idle card returns', async (d) => {
    const cancel = await byText(d, '.recognising .status-line button', '取消');
    await cancel.click();
    await byText(d, '.gen-title', '这集还没有字幕', 15000);
    await gone(d, '.task-chip');
    await eventually(d, async () => workers(app.appPid()).length === 0, 'the worker is still running', 10000);
    // The core holds no job for the episode any more: a new run is accepted, not refused
    // with "这一集正在转写".
    await (await d.findElement(By.css('.gen-main'))).click();
    await shown(d, '.task-chip', 30000);
    await (await byText(d, '.recognising .status-line button', '取消')).click();
    await byText(d, '.gen-title', '这集还没有字幕', 15000);
    assert.equal((await texts(d, '.gen-warn')).join(''), '');
  });
});
