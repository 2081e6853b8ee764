// Video in the real window: the frame that hosts YouTube's player (another origin than the
// interface, no bridge, nothing it posts runs a command), and direct streams the core
// resolves with its yt-dlp, played in the dock, the floating window and theater.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key, byText, eventually, gone, launchApp, playOnPage, repo, shotsDir, shown } from '../harness.mjs';
import { serveVideoFile, videoMedia } from '../videoMedia.mjs';

const run = promisify(execFile);

test('the embed frame reaches no command', async (t) => {
  const app = await launchApp(t);
  const d = app.driver;
  await app.step('the interface holds only its own scripts', async () => {
    const foreign = await d.executeScript(
      'return [...document.scripts].filter((s) => s.src && new URL(s.src).origin !== location.origin).map((s) => s.src)',
    );
    assert.deepEqual(foreign, []);
  });
  await app.step('the embed page loads on the loopback address', async () => {
    await d.executeScript(`
      const f = document.createElement('iframe');
      f.id = 'probe-embed';
      f.src = 'http://127.0.0.1:' + location.port + '/yt-embed.html';
      document.body.appendChild(f);
    `);
    const frame = await eventually(d, async () => (await d.findElements(By.css('#probe-embed')))[0], 'no frame');
    await d.switchTo().frame(frame);
    await eventually(d, async () => (await d.executeScript('return document.readyState')) === 'complete', 'not loaded');
    assert.equal(await d.executeScript('return location.origin'), `http://127.0.0.1:${new URL(await d.executeScript('return document.querySelector("script").dataset.parent')).port}`);
  });
  await app.step('a script in the frame finds no bridge and its calls and forged messages do nothing', async () => {
    const seen = await d.executeScript(`
      const out = { own: typeof window.__vernair };
      try { out.parent = typeof parent.__vernair; } catch (e) { out.parent = 'blocked'; }
      const call = JSON.stringify({ page: 'p', id: 1, cmd: 'set_settings', args: { settings: { uiLang: 'ja' } } });
      try { window.webkit.messageHandlers.vernair.postMessage(call); out.handler = 'posted'; } catch (e) { out.handler = 'none'; }
      parent.postMessage({ tag: 'vernair-yt', op: 'error', code: 150 }, '*');
      parent.postMessage({ cmd: 'set_settings', args: { settings: { uiLang: 'ja' } } }, '*');
      return out;
    `);
    assert.equal(seen.own, 'undefined');
    assert.equal(seen.parent, 'blocked');
    await d.switchTo().defaultContent();
    await sleep(800);
    assert.equal((await app.call('get_settings')).uiLang, 'zh-CN');
    assert.equal(await d.executeScript("return localStorage.getItem('vernair-yt-blocked')"), null);
  });
});

// ---- video episodes played by the real core's direct streams ----

// Two uploads of a loopback YouTube channel: one whose HLS addresses are dead (the ladder
// ends on its mp4) and one that plays as HLS through the core's proxy.
const CHANNEL = 'UCvideoloopback000000001';
const MP4_VIDEO = 'loopmp40001';
const HLS_VIDEO = 'loophls0001';
const CAPTIONS = Array.from({ length: 30 }, (_, i) => `Tide line ${i + 1} rolls over the loopback harbour.`);
const CAPTIONS_ZH = CAPTIONS.map((_, i) => `第 ${i + 1} 道潮水漫过回环港口。`);

function channelFeed(res) {
  const entry = (id, title, daysAgo) =>
    `<entry><id>yt:video:${id}</id><yt:videoId>${id}</yt:videoId><title>${title}</title>` +
    `<published>${new Date(Date.now() - daysAgo * 86_400_000).toISOString()}</published>` +
    `<link rel="alternate" href="https://www.youtube.com/watch?v=${id}"/><media:group><media:description>${title}</media:description></media:group></entry>`;
  res.writeHead(200, { 'Content-Type': 'application/atom+xml' });
  res.end('<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom" xmlns:yt="http://www.youtube.com/xml/schemas/2015" xmlns:media="http://search.yahoo.com/mrss/">' +
    '<title>Loopback Harbour TV</title><author><name>Loopback Harbour TV</name></author>' +
    entry(HLS_VIDEO, 'Harbour at Dusk (HLS)', 1) + entry(MP4_VIDEO, 'Harbour at Dawn (mp4)', 2) + '</feed>');
}

// The private tool the core runs for direct streams: answers the address for the asked
// format from a table and notes every run.
function placeYtdlp(app, answers) {
  const bin = join(app.dataDir, 'bin');
  mkdirSync(bin, { recursive: true });
  const log = join(app.home, 'yt-dlp-runs.jsonl');
  writeFileSync(join(bin, 'yt-dlp'), `#!/usr/bin/python3
import json, sys
args = sys.argv[1:]
fmt = args[args.index('-f') + 1] if '-f' in args else ''
video = args[-1].split('v=')[-1]
kind = 'mp4' if 'ext=mp4' in fmt else 'hls'
with open(${JSON.stringify(log)}, 'a') as f:
    f.write(json.dumps({'video': video, 'kind': kind}) + '\\n')
answers = json.loads(${JSON.stringify(JSON.stringify(answers))})
print(answers[video][kind])
`, { mode: 0o755 });
  // Verified today: the core asks no release server.
  writeFileSync(join(bin, 'yt-dlp.checked'), 'placed by the test\n');
  return () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []);
}

// YouTube's player endpoint (title, length, one English caption track) and the track.
function routeVideoInfo(fake) {
  fake.route('POST', '/youtube/youtubei/v1/player', (req, res, body) => {
    const id = JSON.parse(body).videoId;
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({
      playabilityStatus: { status: 'OK' },
      videoDetails: { videoId: id, title: id, lengthSeconds: '60', author: 'Loopback Harbour TV', shortDescription: '' },
      captions: { playerCaptionsTracklistRenderer: { captionTracks: [{ baseUrl: `/api/timedtext?v=${id}&lang=en`, languageCode: 'en' }] } },
    }));
  });
  fake.route('GET', '/youtube/api/timedtext', (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ events: CAPTIONS.map((t, i) => ({ tStartMs: i * 2000, dDurationMs: 1800, segs: [{ utf8: t }] })) }));
  });
}

const videoState = (d) =>
  d.executeScript(`
    const v = document.querySelector('.video-dock video');
    const s = window.__vernairTest.appStore.getState();
    const dock = document.querySelector('.video-dock');
    return { mode: dock ? dock.dataset.mode : null, kind: v ? v.dataset.kind : null, src: v ? v.currentSrc : null,
             time: v ? v.currentTime : -1, paused: v ? v.paused : null, playing: s.playing, theater: !!s.theater,
             current: s.current ? s.current.videoId : null };
  `);

// Waits until the dock's video has moved at least `by` seconds past where it is now.
async function advances(d, by = 1, ms = 20000) {
  const from = (await videoState(d)).time;
  return eventually(d, async () => {
    const s = await videoState(d);
    return s.time >= from + by && !s.paused ? s : null;
  }, `the video did not play on from ${from} s`, ms);
}

async function openVideoEpisode(d, title) {
  await (await shown(d, '.side-show[title="Loopback Harbour TV"]')).click();
  await (await byText(d, '.show-page .ep-row .ep-title', title)).click();
  await byText(d, 'h1.episode-title', title);
  await shown(d, '.video-dock[data-mode="docked"]');
}

// Plays the episode on the page: "播放这一集" while another episode is the player's,
// else the controls' play button.
async function playHere(d) {
  const play = await d.findElements(By.css('.controls-slot .play-this'));
  if (play.length) await play[0].click();
  else await playOnPage(d);
}

// The display has no window manager; this stand-in answers the window's full-screen
// requests (see fullscreen-wm.c). It is built from source for the walk.
async function fullscreenManager(t, app) {
  const exe = join(app.home, 'fullscreen-wm');
  await run('cc', ['-O1', '-o', exe, join(repo, 'web', 'real', 'fullscreen-wm.c'), '-lX11']);
  const child = spawn(exe, [String(app.appPid())], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  await new Promise((ok, fail) => {
    child.stdout.once('data', ok);
    child.once('exit', (code) => fail(new Error(`the full-screen stand-in ended (${code})`)));
  });
}

async function videoShot(app, name) {
  await app.driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));');
  mkdirSync(shotsDir, { recursive: true });
  writeFileSync(join(shotsDir, `video-${name}.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
}

test('video episodes play their direct streams in the dock, float, come back and fill the screen', async (t) => {
  const media = await videoMedia(60);
  let runs;
  const ids = {};
  const app = await launchApp(t, {
    prepare: async (a) => {
      await a.call('set_settings', { settings: { uiLang: 'zh-CN', onboarded: true } });
      const f = a.fake;
      for (const method of ['GET', 'HEAD']) {
        f.route(method, /^\/video\//, (req, res, body, url) => {
          if (!serveVideoFile(media, url.pathname.slice('/video/'.length), req, res)) {
            res.writeHead(404);
            res.end();
          }
        });
      }
      f.route('GET', '/youtube/feeds/videos.xml', (req, res) => channelFeed(res));
      routeVideoInfo(f);
      runs = placeYtdlp(a, {
        [MP4_VIDEO]: { hls: `${f.origin}/video/expired/index.m3u8`, mp4: `${f.origin}/video/clip.mp4` },
        [HLS_VIDEO]: { hls: `${f.origin}/video/index.m3u8`, mp4: `${f.origin}/video/clip.mp4` },
      });
      await a.call('add_subscription', { input: `https://www.youtube.com/channel/${CHANNEL}` });
      const show = (await a.call('list_shows')).find((s) => s.title === 'Loopback Harbour TV');
      for (const e of await a.call('list_episodes', { showId: show.id })) ids[e.videoId] = e.id;
      // The captions as the official lookup stores them, and their Chinese lines.
      for (const id of Object.values(ids)) {
        assert.ok(await a.call('fetch_official_transcript', { episodeId: id }), 'the caption track was not stored');
        await a.call('set_blob', { episodeId: id, kind: 'zh', data: JSON.stringify(CAPTIONS_ZH) });
      }
    },
  });
  await fullscreenManager(t, app);

  await app.step('the HLS episode plays in the dock through lazily loaded hls.js and the core\'s proxy', async (d) => {
    const hlsChunk = () => d.executeScript("return performance.getEntriesByType('resource').some((e) => /\\/assets\\/hls-[^/]*\\.js$/.test(e.name))");
    assert.equal(await hlsChunk(), false, 'hls.js was loaded before any HLS stream');
    await openVideoEpisode(d, 'Harbour at Dusk (HLS)');
    await playHere(d);
    const s = await eventually(d, async () => {
      const v = await videoState(d);
      return v.kind === 'hls' && v.time > 1 && !v.paused ? v : null;
    }, 'the HLS stream did not play', 30000);
    assert.equal(s.mode, 'docked');
    assert.equal(s.current, HLS_VIDEO);
    assert.match(s.src, /^blob:/, 'the stream is not fed through media source extensions');
    assert.equal(await hlsChunk(), true, 'hls.js was not loaded');
    assert.ok(app.fake.requests(/^\/video\/seg\d+\.ts$/).length >= 1, 'no segment was fetched through the proxy');
    assert.deepEqual(runs().filter((r) => r.video === HLS_VIDEO).map((r) => r.kind), ['hls']);
  });

  await app.step('the Chinese and English subtitle shows over the playing video', async (d) => {
    const line = await eventually(d, async () => {
      const [zh, orig, time] = await d.executeScript(
        "const z = document.querySelector('.video-dock .video-overlay .video-subs .zh'); const o = document.querySelector('.video-dock .video-overlay .video-subs .orig');" +
          "return [z && z.textContent, o && o.textContent, document.querySelector('.video-dock video').currentTime];",
      );
      return orig ? { zh, orig, time } : null;
    }, 'no subtitle over the video');
    const i = CAPTIONS.indexOf(line.orig);
    assert.ok(i >= 0 && Math.abs(i - Math.floor(line.time / 2)) <= 1, `line ${i} at ${line.time} s`);
    assert.equal(line.zh, CAPTIONS_ZH[i]);
    await videoShot(app, 'docked');
  });

  await app.step('leaving the page keeps the video playing in the floating window', async (d) => {
    await (await byText(d, '.sidebar button', '首页')).click();
    await gone(d, 'h1.episode-title');
    await shown(d, '.video-dock[data-mode="floating"]');
    const s = await advances(d, 1);
    assert.equal(s.kind, 'hls');
    assert.equal(s.current, HLS_VIDEO);
    await shown(d, '.video-dock .video-overlay .video-subs');
    await videoShot(app, 'floating');
  });

  await app.step('"回到这一集" opens the episode again with the same video docked', async (d) => {
    const dock = await shown(d, '.video-dock[data-mode="floating"]');
    await d.actions().move({ origin: dock }).perform();
    await (await shown(d, '.video-dock [aria-label="回到这一集"]')).click();
    await byText(d, 'h1.episode-title', 'Harbour at Dusk (HLS)');
    await shown(d, '.video-dock[data-mode="docked"]');
    const s = await advances(d, 1);
    assert.equal(s.kind, 'hls');
  });

  await app.step('theater fills the screen and Escape leaves it', async (d) => {
    const full = () => d.executeAsyncScript('const done = arguments[arguments.length - 1]; window.__vernair.window.isFullscreen().then(done, () => done(null));');
    const size = () => d.executeScript("const r = document.querySelector('.video-dock').getBoundingClientRect(); return { dock: [r.width, r.height], page: [innerWidth, innerHeight], screen: [screen.width, screen.height] };");
    const before = await size();
    await d.actions().doubleClick(await shown(d, '.video-dock .video-shield')).perform();
    await shown(d, '.video-dock[data-mode="theater"] .theater-bar');
    await eventually(d, async () => (await full()) === true, 'the window did not go full screen', 25000);
    // The window covers the screen; the page is all of it but the menu bar above it.
    const s = await eventually(d, async () => {
      const z = await size();
      return z.page[0] === z.screen[0] && z.page[1] > before.page[1] && z.page[1] > z.screen[1] - 60 ? z : null;
    }, 'the window does not cover the screen');
    assert.deepEqual(s.dock, s.page, 'the video does not fill the window');
    assert.equal(await d.executeScript("return document.querySelector('.theater-title').textContent"), 'Harbour at Dusk (HLS)');
    await advances(d, 0.5);
    await videoShot(app, 'theater');
    await d.actions().sendKeys(Key.ESCAPE).perform();
    await shown(d, '.video-dock[data-mode="docked"]');
    await eventually(d, async () => (await full()) === false, 'the window stayed full screen');
    await eventually(d, async () => (await size()).page[0] === before.page[0], 'the window did not get its size back');
    assert.equal((await videoState(d)).theater, false);
  });

  await app.step('"停止播放并关闭" pauses the floating video and closes the window', async (d) => {
    await (await byText(d, '.sidebar button', '首页')).click();
    const dock = await shown(d, '.video-dock[data-mode="floating"]');
    await d.actions().move({ origin: dock }).perform();
    await (await shown(d, '.video-dock [aria-label="停止播放并关闭"]')).click();
    await gone(d, '.video-dock');
    const s = await videoState(d);
    assert.equal(s.playing, false);
    const saved = (await app.call('get_episode', { id: ids[HLS_VIDEO] })).progress;
    assert.ok(saved > 1, `the position was not saved (${saved})`);
  });

  await app.step('an episode whose HLS addresses are dead climbs to its mp4 and plays that in the dock', async (d) => {
    await openVideoEpisode(d, 'Harbour at Dawn (mp4)');
    await playHere(d);
    const s = await eventually(d, async () => {
      const v = await videoState(d);
      return v.kind === 'mp4' && v.time > 1 && !v.paused ? v : null;
    }, 'the mp4 did not play', 40000);
    assert.equal(s.mode, 'docked');
    assert.match(s.src, /\/video\/clip\.mp4$/);
    assert.deepEqual(runs().filter((r) => r.video === MP4_VIDEO).map((r) => r.kind), ['hls', 'hls', 'mp4']);
    // The mp4 goes to the element as it is (only HLS passes the core's proxy).
    assert.ok(app.fake.requests('/video/clip.mp4').length >= 1, 'the mp4 was not fetched');
    await advances(d, 1);
  });
});
