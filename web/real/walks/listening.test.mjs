// Listening in the real window: a loopback feed with a WAV and an MP3 episode, played,
// resumed after a restart, continued by itself, downloaded and played with the server gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, clickText, eventually, gone, launchApp, playOnPage, pressKeys as sendKeys, shown, texts } from '../harness.mjs';

// Looking the window up can meet another test's window as it closes (an X error); the
// lookup is simply made again.
async function pressKeys(app, chord) {
  for (let i = 0; ; i++) {
    try {
      return await sendKeys(app, chord);
    } catch (e) {
      if (i >= 3 || !/xdotool search/.test(String(e.message))) throw e;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}
import { startFakeServer } from '../fakeServer.mjs';
import { sendRanged } from '../../e2e/support.mjs';

const DAY = 86_400_000;

// Byte ranges, as media elements ask for them.
const sendFile = (req, res, file, type) => sendRanged(req, res, readFileSync(file), { 'Content-Type': type });

// A long WAV (the earlier episode, downloaded) and a short MP3 (the later one), made with
// sox now.
async function riverFeed() {
  const dir = mkdtempSync(join(tmpdir(), 'vernair-listening-'));
  const wav = join(dir, 'middle.wav');
  const mp3 = join(dir, 'coda.mp3');
  execFileSync('sox', ['-n', '-r', '22050', '-c', '1', '-b', '16', wav, 'synth', '90', 'sine', '330', 'vol', '0.3']);
  execFileSync('sox', ['-n', '-r', '44100', '-c', '1', '-b', '16', join(dir, 'coda.wav'), 'synth', '4', 'sine', '440', 'vol', '0.3']);
  execFileSync('sox', [join(dir, 'coda.wav'), '-C', '128', mp3]);
  const fake = await startFakeServer();
  fake.route('GET', '/media/middle.wav', (req, res) => sendFile(req, res, wav, 'audio/wav'));
  fake.route('GET', '/media/coda.mp3', (req, res) => sendFile(req, res, mp3, 'audio/mpeg'));
  const now = Date.now();
  const feedUrl = fake.addFeed('river', {
    title: 'River Hours',
    author: 'Ada Brook',
    description: 'Slow talks about rivers.',
    episodes: [
      { title: 'A Short Coda', guid: 'river-2', published: now - DAY, duration: 4, audio: `${fake.origin}/media/coda.mp3`, notes: 'Four seconds to close.' },
      { title: 'The Long Middle', guid: 'river-1', published: now - 2 * DAY, duration: 90, audio: `${fake.origin}/media/middle.wav`, notes: 'Ninety seconds of a steady tone.' },
    ],
  });
  return { fake, feedUrl, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

const audio = (d, prop) => d.executeScript(`const a = document.querySelector('audio.page-audio'); return a ? a[${JSON.stringify(prop)}] : null;`);
// The address the player chose (the downloaded file's asset address, or the feed's).
const source = (d) => d.executeScript(`return document.querySelector('audio.page-audio')?.dataset.source ?? null;`);
const today = () => {
  const n = new Date();
  return `${n.getFullYear()}-${String(n.getMonth() + 1).padStart(2, '0')}-${String(n.getDate()).padStart(2, '0')}`;
};


const headingIs = (d, title, ms) =>
  eventually(d, async () => (await texts(d, 'h1.episode-title')).includes(title), `the page of "${title}" did not open`, ms);

async function clickTitled(d, title) {
  const el = await shown(d, `[title="${title}"]`);
  await el.click();
  return el;
}

test('play, keys, resume after a restart, the next episode, download and offline play', async (t) => {
  const { fake, feedUrl, cleanup } = await riverFeed();
  let serverUp = true;
  t.after(async () => {
    if (serverUp) await fake.close();
    cleanup();
  });
  let episodes;
  const app = await launchApp(t, {
    fake,
    async prepare(a) {
      await a.call('set_settings', { settings: { uiLang: 'zh-CN', autoNext: true } });
      const { show } = await a.call('add_subscription', { input: feedUrl });
      episodes = await a.call('list_episodes', { showId: show.id });
      const long = episodes.find((e) => e.title === 'The Long Middle');
      // Downloaded first, so the downloads view leads to it.
      await a.call('download_episode', { episodeId: long.id });
    },
  });
  const long = episodes.find((e) => e.title === 'The Long Middle');
  const coda = episodes.find((e) => e.title === 'A Short Coda');

  const openLong = async (d) => {
    await clickText(d, '.side-item', '已下载');
    await clickText(d, '.ep-row-title', 'The Long Middle');
    await headingIs(d, 'The Long Middle');
  };

  await app.step('the downloads view opens the downloaded episode, ready and paused; play plays it from its file', async (d) => {
    await openLong(d);
    // Nothing played yet: the page's episode is the player's, so the controls stand where
    // "播放这一集" would be.
    await shown(d, '.controls-slot .controls');
    assert.equal((await d.findElements(By.css('.play-this'))).length, 0);
    await app.screenshot('listening-opened-paused');
    // Away from its page the mini bar holds it, paused, and leads back to it.
    await clickText(d, '.side-item', '首页');
    await eventually(
      d,
      async () => (await d.executeScript("return document.querySelector('.mini-bar .mini-title')?.textContent ?? null")) === 'The Long Middle',
      'the mini bar does not hold the episode',
    );
    await shown(d, '.mini-bar .mini-play[title="播放（空格）"]');
    await app.screenshot('listening-mini-bar-paused');
    await (await shown(d, '.mini-bar .mini-text')).click();
    await headingIs(d, 'The Long Middle');
    await playOnPage(d);
    await eventually(d, async () => (await audio(d, 'currentTime')) > 0.5, 'the audio time did not advance');
    assert.match(await source(d), /^http:\/\/localhost:\d+\/media\/[0-9a-f]{32}\//);
  });

  await app.step('space pauses and plays', async (d) => {
    await shown(d, '[title="暂停（空格）"]');
    await pressKeys(app, 'space');
    await eventually(d, () => audio(d, 'paused'), 'space did not pause');
    await shown(d, '[title="播放（空格）"]');
    await pressKeys(app, 'space');
    await eventually(d, async () => !(await audio(d, 'paused')), 'space did not play');
  });

  await app.step('→ skips forward 30 s and ← back 15 s', async (d) => {
    await shown(d, '[title="前进 30 秒（→）"]');
    await shown(d, '[title="后退 15 秒（←）"]');
    const t0 = await audio(d, 'currentTime');
    await pressKeys(app, 'Right');
    await eventually(d, async () => (await audio(d, 'currentTime')) >= t0 + 29, '→ did not skip forward');
    await d.sleep(500);
    const t1 = await audio(d, 'currentTime');
    await pressKeys(app, 'Left');
    const back = await eventually(d, async () => {
      const now = await audio(d, 'currentTime');
      return now < t1 - 10 ? now : null;
    }, '← did not skip back');
    assert.ok(back >= t1 - 16, `← went back about 15 s (${t1} → ${back})`);
  });

  await app.step('M mutes and unmutes', async (d) => {
    await shown(d, '[title="静音（M）"]');
    await pressKeys(app, 'm');
    await eventually(d, () => audio(d, 'muted'), 'M did not mute');
    await shown(d, '[title="取消静音（M）"]');
    await pressKeys(app, 'm');
    await eventually(d, async () => !(await audio(d, 'muted')), 'M did not unmute');
  });

  await app.step('S changes the playback speed', async (d) => {
    const rate = await shown(d, '[title="播放速度（S）"]');
    assert.equal(await rate.getText(), '1×');
    await pressKeys(app, 's');
    await eventually(d, async () => (await audio(d, 'playbackRate')) === 1.15, 'S did not change the rate');
    assert.equal(await rate.getText(), '1.15×');
    for (let i = 0; i < 6; i++) await pressKeys(app, 's');
    await eventually(d, async () => (await audio(d, 'playbackRate')) === 1, 'S did not come round to 1×');
  });

  await app.step('Ctrl+B folds and unfolds the sidebar', async (d) => {
    await shown(d, '[title="收起为图标（Ctrl+B）"]');
    await pressKeys(app, 'ctrl+b');
    await shown(d, '.app.side-collapsed');
    await pressKeys(app, 'ctrl+b');
    await gone(d, '.app.side-collapsed');
  });

  let pausedAt;
  await app.step('a pause stores the position', async (d) => {
    await pressKeys(app, 'space');
    await eventually(d, () => audio(d, 'paused'), 'space did not pause');
    pausedAt = await audio(d, 'currentTime');
    const stored = await eventually(d, async () => {
      const e = await app.call('get_episode', { id: long.id });
      return Math.abs(e.progress - pausedAt) < 0.5 ? e : null;
    }, 'the paused position was not stored');
    assert.ok(stored.progress > 5);
  });

  await app.restart();

  await app.step('after a restart it resumes within a second of where it stopped', async (d) => {
    await openLong(d);
    await playOnPage(d);
    const start = await eventually(d, async () => {
      const now = await audio(d, 'currentTime');
      return !(await audio(d, 'paused')) && now > 0 ? now : null;
    }, 'it did not play');
    assert.ok(Math.abs(start - pausedAt) < 1, `resumed at ${start}, paused at ${pausedAt}`);
    await eventually(d, async () => (await audio(d, 'currentTime')) > start + 1, 'the audio time did not advance');
  });

  await app.step('at its end the next episode starts by itself', async (d) => {
    // Most of the way there with two skips.
    await pressKeys(app, 'Right');
    await pressKeys(app, 'Right');
    await headingIs(d, 'A Short Coda', 40000);
    await eventually(d, async () => (await source(d))?.endsWith('/media/coda.mp3') && (await audio(d, 'currentTime')) > 0.5, 'the next episode did not play');
    const stored = await app.call('get_episode', { id: long.id });
    assert.ok(stored.progress >= 89, `the finished episode was stored at its end (${stored.progress})`);
  });

  await app.step('listening was logged', async (d) => {
    await eventually(d, async () => {
      const rows = await app.call('listening_stats', { since: today() });
      return rows.some((r) => r.episodeId === long.id && r.seconds >= 10) && rows.some((r) => r.episodeId === coda.id && r.seconds >= 1);
    }, 'no listening rows for both episodes');
  });

  await app.step('下载 fills the ring from offline events, then the check mark shows', async (d) => {
    // Every title and ring fill the button shows, recorded in the page as it changes.
    await d.executeScript(`
      window.__dlSeen = [];
      const note = () => {
        const b = document.querySelector('.ep-actions .dl-btn');
        const ring = b && b.querySelector('.dl-ring-fill');
        const entry = b ? b.getAttribute('title') + '|' + (ring ? ring.getAttribute('stroke-dasharray') : '') : '';
        if (entry && window.__dlSeen.at(-1) !== entry) window.__dlSeen.push(entry);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
    `);
    await clickTitled(d, '下载，离线也能听');
    await shown(d, '.ep-actions .dl-btn.done', 30000);
    const seen = await d.executeScript('return window.__dlSeen;');
    const fills = seen
      .filter((s) => /^已下载 \d+%，点一下取消\|/.test(s))
      .map((s) => Number(s.split('|')[1].split(' ')[0]));
    assert.ok(fills.length >= 1 && fills.at(-1) >= fills[0], `the ring filled: ${seen.join(', ')}`);
    assert.match(seen.at(-1), /^已下载 · /);
  });

  await fake.close();
  serverUp = false;

  await app.step('with the loopback server stopped the downloaded episode still plays from its file', async (d) => {
    // The coda may still be playing; paused, it gives the player up to the page opened next.
    if (!(await audio(d, 'paused'))) await pressKeys(app, 'space');
    await eventually(d, () => audio(d, 'paused'), 'the coda did not pause');
    await openLong(d);
    await d.executeScript(`window.__ev = []; for (const n of ['loadstart','loadedmetadata','durationchange','canplay','play','playing','pause','seeking','seeked','waiting','error','emptied','abort','ended']) document.addEventListener(n, (e) => { const a = e.target; if (a.tagName === 'AUDIO') window.__ev.push(n + '@' + a.currentTime.toFixed(2) + '/' + a.duration + (a.paused ? 'P' : '') + a.readyState + ' ' + (a.error ? a.error.code : '')); }, true);`);
    await playOnPage(d);
    const t0 = await eventually(d, async () => {
      const now = await audio(d, 'currentTime');
      return !(await audio(d, 'paused')) && now > 0 ? now : null;
    }, 'it did not play offline').catch(async (e) => {
      throw new Error(`${e.message}; media events: ${await d.executeScript('return window.__ev.join(" | ")')}; toast: ${await d.executeScript('return document.querySelector(".toast")?.textContent ?? ""')}`);
    });
    await eventually(d, async () => (await audio(d, 'currentTime')) > t0 + 1, 'the audio time did not advance offline');
    assert.match(await source(d), /^http:\/\/localhost:\d+\/media\/[0-9a-f]{32}\//);
    await pressKeys(app, 'space');
    await eventually(d, () => audio(d, 'paused'), 'space did not pause');
  });

  await app.step('the downloaded MP3 plays offline from its file too', async (d) => {
    await clickText(d, '.side-item', '已下载');
    await clickText(d, '.ep-row-title', 'A Short Coda');
    await headingIs(d, 'A Short Coda');
    await playOnPage(d);
    const t0 = await eventually(d, async () => {
      const now = await audio(d, 'currentTime');
      return !(await audio(d, 'paused')) && now > 0 ? now : null;
    }, 'the MP3 did not play offline');
    assert.match(await source(d), /^http:\/\/localhost:\d+\/media\/[0-9a-f]{32}\//);
    await eventually(d, async () => (await audio(d, 'currentTime')) > t0 + 0.5 || (await audio(d, 'ended')), 'the MP3 did not advance offline');
    await app.screenshot('listening-offline-mp3');
    if (!(await audio(d, 'paused'))) await pressKeys(app, 'space');
  });

  await app.step('deleting a download in the downloads view removes the file', async (d) => {
    assert.equal(readdirSync(join(app.dataDir, 'downloads')).length, 2);
    await clickText(d, '.side-item', '已下载');
    const row = await eventually(d, async () => {
      for (const r of await d.findElements(By.css('.dl-row'))) if ((await r.getText()).includes('A Short Coda')) return r;
      return null;
    }, 'no row for the coda');
    await (await row.findElement(By.css('.dl-btn.done'))).click();
    await clickText(d, '[role="menuitem"]', '删除下载');
    await clickText(d, '.dialog.confirm .btn.danger', '删除');
    await eventually(d, async () => readdirSync(join(app.dataDir, 'downloads')).length === 1, 'the file is still there');
    const left = await app.call('list_downloads');
    assert.deepEqual(left.map((r) => r.episodeId), [long.id]);
    assert.ok(existsSync(left[0].path));
  });
});
