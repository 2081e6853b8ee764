// Browser walks of the player, the episode page and downloads against the fake core.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import { sendRanged, waitFor as waitForThat } from './support.mjs';

// A sine tone as 8 kHz mono 16-bit WAV.
export function toneWav(seconds, rate = 8000) {
  const n = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 6000), 44 + i * 2);
  return buf;
}

const cache = new Map();

// "/media/tone-N.wav" and "/asset/<path ending -N.wav or .wav>" answer an N-second tone
// (120 s when no N), with byte ranges so the media element can seek.
export function mediaRoute(req, res) {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (!path.startsWith('/media/') && !path.startsWith('/asset/')) return false;
  const m = /-(\d+)\.wav$/.exec(path);
  const seconds = m ? Number(m[1]) : 120;
  if (!cache.has(seconds)) cache.set(seconds, toneWav(seconds));
  const body = cache.get(seconds);
  sendRanged(req, res, body, { 'Content-Type': 'audio/wav', 'Cache-Control': 'no-store' });
  return true;
}

const DAY = 86_400_000;

export function listeningFixture(base) {
  const now = Date.now();
  return {
    settings: { uiLang: 'zh-CN', autoNext: true },
    assetBase: `${base}asset/`,
    downloadSeconds: 1.2,
    downloads: [{ episodeId: 'ep-short', path: '/data/downloads/ep-short-4.wav', bytes: 64_000, savedAt: now - DAY }],
    episodes: [
      {
        id: 'ep-short', showId: 'show-1', guid: 'g1', title: 'Opening Notes: Why Signals Fade', published: now - 3 * DAY,
        duration: 4, audioUrl: `${base}media/tone-4.wav`, videoId: null, link: null, cover: null,
        notes: '<p>A four-second opener.</p>', transcriptUrl: null, transcriptType: null, progress: 0,
        hasTranscript: false, showTitle: 'The Long Signal: Conversations on Science', deep: false,
      },
      {
        id: 'ep-long', showId: 'show-1', guid: 'g2', title: 'How Rivers Remember Their Floods', published: now - 2 * DAY,
        duration: 120, audioUrl: `${base}media/tone-120.wav`, videoId: null, link: 'https://example.test/rivers', cover: null,
        notes: '<p>Mara Ilves talks with a hydrologist about sediment records.</p><p>00:45 Reading the layers<br>1:30 What the cores say</p><p>More at https://example.test/rivers/notes</p>',
        transcriptUrl: null, transcriptType: null, progress: 0, hasTranscript: false,
        showTitle: 'The Long Signal: Conversations on Science', deep: false,
      },
      {
        id: 'ep-done', showId: 'show-1', guid: 'g3', title: 'An Older, Finished Episode', published: now - DAY,
        duration: 100, audioUrl: `${base}media/tone-100.wav`, videoId: null, link: null, cover: null, notes: '',
        transcriptUrl: null, transcriptType: null, progress: 99, hasTranscript: false,
        showTitle: 'The Long Signal: Conversations on Science', deep: false,
      },
    ],
  };
}

const audio = (page, prop) => page.evaluate((p) => document.querySelector('audio.page-audio')?.[p], prop);
const fakeState = (page, key) => page.evaluate((k) => structuredClone(window.__vernair.__fake.state[k]), key);

const waitFor = (check, what, ms = 8000) => waitForThat(check, what, ms);

export function playerTests({ test, openPage, calls, getBase, shotsDir }) {
  test('episode page: play, the next episode by itself, keys, download, mini bar, delete', async () => {
    const base = getBase();
    const { context, page, errors } = await openPage(listeningFixture(base), { delays: {} });
    await page.goto(base);
    await page.locator('.app').waitFor();

    // From the downloads view into the short downloaded episode; it plays from its file.
    await page.getByRole('button', { name: '已下载' }).click();
    await page.getByText('1 集 · 占用 63 KB · 没有网络也能听').waitFor();
    await page.getByText('Opening Notes: Why Signals Fade').click();
    // Nothing plays yet, so the page's episode is already the player's, paused: its controls
    // stand where "播放这一集" would be.
    const play = page.locator('.controls-slot .play-btn:not([disabled])');
    await play.and(page.getByTitle('播放（空格）')).waitFor();
    assert.equal(await page.locator('.play-this').count(), 0);
    assert.equal(await audio(page, 'paused'), true);
    await play.click();
    assert.match(await audio(page, 'src'), /\/asset\//);
    await waitFor(async () => (await audio(page, 'currentTime')) > 0.5, 'the short episode to play');

    // It ends; with autoNext on the next later, unfinished episode starts and its page opens.
    await page.getByRole('heading', { name: 'How Rivers Remember Their Floods' }).waitFor({ timeout: 10000 });
    await waitFor(async () => (await audio(page, 'src'))?.includes('tone-120') && (await audio(page, 'currentTime')) > 0.5, 'the next episode to play');
    const short = (await fakeState(page, 'episodes')).find((e) => e.id === 'ep-short');
    assert.ok(short.progress >= 3.9, `the finished episode was saved at its end (${short.progress})`);
    const listens = await fakeState(page, 'listens');
    assert.ok(listens.some((l) => l.episodeId === 'ep-short' && l.seconds >= 3 && l.showId === 'show-1'));

    // The keys do what the tooltips say.
    assert.ok(await page.getByTitle('暂停（空格）').first().isVisible());
    await page.keyboard.press('Space');
    await waitFor(() => audio(page, 'paused'), 'space to pause');
    await page.getByTitle('播放（空格）').first().waitFor();
    const pausedAt = await audio(page, 'currentTime');
    const saved = (await calls(page, 'set_progress')).filter((c) => c.id === 'ep-long').at(-1);
    assert.ok(Math.abs(saved.seconds - pausedAt) < 0.3, 'the pause saved the position');
    await page.keyboard.press('Space');
    await waitFor(async () => !(await audio(page, 'paused')), 'space to play');
    const t0 = await audio(page, 'currentTime');
    await page.keyboard.press('ArrowRight');
    await waitFor(async () => (await audio(page, 'currentTime')) >= t0 + 29, '→ to skip forward 30 s');
    await page.waitForTimeout(400);
    const t1 = await audio(page, 'currentTime');
    await page.keyboard.press('ArrowLeft');
    const back = await waitFor(async () => {
      const t = await audio(page, 'currentTime');
      return t < t1 - 10 ? t : null;
    }, '← to skip back 15 s');
    assert.ok(back >= t1 - 16, `← went back about 15 s (${t1} → ${back})`);
    assert.ok(await page.getByTitle('静音（M）').isVisible());
    await page.keyboard.press('m');
    await waitFor(() => audio(page, 'muted'), 'M to mute');
    await page.getByRole('status').filter({ hasText: '已静音' }).waitFor();
    await page.getByTitle('取消静音（M）').waitFor();
    await page.keyboard.press('m');
    await waitFor(async () => !(await audio(page, 'muted')), 'M to unmute');
    assert.ok(await page.getByTitle('播放速度（S）').isVisible());
    await page.keyboard.press('s');
    await waitFor(async () => (await audio(page, 'playbackRate')) === 1.15, 'S to change the rate');
    assert.equal(await page.getByTitle('播放速度（S）').textContent(), '1.15×');
    assert.equal(await page.locator('.app.side-collapsed').count(), 0);
    await page.keyboard.press('Control+b');
    await page.locator('.app.side-collapsed').waitFor();
    await page.keyboard.press('Control+b');
    await page.locator('.app:not(.side-collapsed)').waitFor();

    // Download: the ring fills from offline events, then the check mark.
    await page.getByRole('button', { name: '下载，离线也能听' }).click();
    await page.locator('.dl-btn.busy[title^="已下载 "]').waitFor();
    await page.locator('.dl-btn.done[title="已下载 · 2 MB"]').waitFor({ timeout: 5000 });
    await page.getByRole('status').filter({ hasText: '已下载，没有网络也能听' }).waitFor();
    // The finished download takes over at the next pause, at the same position.
    assert.match(await audio(page, 'src'), /tone-120/);
    await page.keyboard.press('Space');
    await waitFor(async () => (await audio(page, 'src')).includes('/asset/'), 'the source to switch to the file');
    const heldAt = await page.evaluate(() => document.querySelector('.seek .clock').textContent);
    await page.keyboard.press('Space');
    await waitFor(async () => !(await audio(page, 'paused')) && (await audio(page, 'currentTime')) > 20, 'the file to play on');
    assert.notEqual(heldAt, '0:00');

    if (shotsDir) {
      mkdirSync(shotsDir, { recursive: true });
      await page.mouse.move(1, 1);
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(shotsDir, 'episode-light.png') });
    }

    // The mini bar away from the page; its text leads back.
    await page.getByRole('button', { name: '首页' }).click();
    const mini = page.locator('.mini-bar');
    await mini.waitFor();
    assert.match(await mini.textContent(), /How Rivers Remember Their Floods/);
    if (shotsDir) await page.screenshot({ path: join(shotsDir, 'minibar-light.png') });
    await mini.locator('.mini-text').click();
    await page.getByRole('heading', { name: 'How Rivers Remember Their Floods' }).waitFor();
    assert.equal(await page.locator('.mini-bar').count(), 0);

    // Delete it from the downloads view.
    await page.keyboard.press('Space');
    await page.getByRole('button', { name: '返回' }).click();
    await page.getByRole('button', { name: '已下载' }).click();
    const row = page.locator('.dl-row').filter({ hasText: 'How Rivers Remember' });
    await row.locator('.dl-btn.done').click();
    await row.getByRole('menuitem', { name: '删除下载' }).click();
    await page.getByRole('alertdialog', { name: '删除这一集已下载的音频？' }).getByRole('button', { name: '删除' }).click();
    await row.waitFor({ state: 'detached' });
    await page.getByText('1 集 · 占用 63 KB · 没有网络也能听').waitFor();
    assert.deepEqual((await fakeState(page, 'downloads')).map((d) => d.episodeId), ['ep-short']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a failed favourite write is taken back and says so', async () => {
    const base = getBase();
    const { context, page } = await openPage(listeningFixture(base), { delays: {} });
    await page.goto(base);
    await page.getByRole('button', { name: '已下载' }).click();
    await page.getByText('Opening Notes: Why Signals Fade').click();
    await page.getByRole('button', { name: '收藏这一集' }).click();
    await page.getByRole('button', { name: '取消收藏' }).waitFor();
    await page.getByRole('status').filter({ hasText: '已收藏' }).waitFor();
    await page.evaluate(() => {
      window.__vernair.__fake.commands.set_blob = () => Promise.reject('磁盘已满');
    });
    await page.getByRole('button', { name: '取消收藏' }).click();
    await page.getByRole('status').filter({ hasText: '没能取消收藏：磁盘已满' }).waitFor();
    assert.equal(await page.getByRole('button', { name: '取消收藏' }).getAttribute('aria-pressed'), 'true');
    await context.close();
  });

  if (shotsDir) {
    test('dark screenshots of the episode page and the mini bar', async () => {
      const base = getBase();
      const { context, page, errors } = await openPage(listeningFixture(base), { colorScheme: 'dark', delays: {} });
      await page.goto(base);
      await page.getByRole('button', { name: '已下载' }).click();
      await page.getByText('Opening Notes: Why Signals Fade').click();
      await page.locator('.controls-slot .play-btn').click();
      await page.getByRole('heading', { name: 'How Rivers Remember Their Floods' }).waitFor({ timeout: 10000 });
      await waitFor(async () => (await audio(page, 'currentTime')) > 1, 'the next episode to play');
      await page.mouse.move(1, 1);
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(shotsDir, 'episode-dark.png') });
      await page.getByRole('button', { name: '首页' }).click();
      await page.locator('.mini-bar').waitFor();
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(shotsDir, 'minibar-dark.png') });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
}
