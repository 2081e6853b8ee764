// Browser walks of video episodes against the fake core: the embed frame on the other
// loopback name with a fake YouTube player that raises the errors a test picks, and the
// direct streams (an ffmpeg-made mp4 and HLS) that the page switches to.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { serveVideoFile, videoMedia } from '../real/videoMedia.mjs';
import { waitFor } from './support.mjs';

// YouTube's player interface as the embed page uses it. A video id "e<code>_…" raises that
// error once the player is ready; any other id plays a 60-second clock.
const FAKE_PLAYER_API = `(function () {
  function Player(el, opts) {
    var self = this, ev = opts.events || {}, t = 0, state = -1, timer = 0;
    var host = document.getElementById(el);
    host.textContent = 'fake player ' + opts.videoId;
    function set(s) { state = s; if (ev.onStateChange) ev.onStateChange({ data: s, target: self }); }
    this.playVideo = function () { if (state === 1) return; set(1); timer = setInterval(function () { t = Math.min(60, t + 0.25); }, 250); };
    this.pauseVideo = function () { clearInterval(timer); set(2); };
    this.seekTo = function (s) { t = s; };
    this.getCurrentTime = function () { return t; };
    this.getDuration = function () { return 60; };
    this.setPlaybackRate = function () {};
    this.setVolume = function () {};
    this.mute = function () {};
    this.unMute = function () {};
    this.setOption = function () {};
    this.unloadModule = function () {};
    this.destroy = function () { clearInterval(timer); host.textContent = ''; };
    setTimeout(function () {
      if (ev.onReady) ev.onReady({ target: self });
      var m = /^e(\\d+)_/.exec(opts.videoId);
      if (m && ev.onError) ev.onError({ data: Number(m[1]), target: self });
      else set(5);
    }, 50);
  }
  window.YT = { Player: Player };
  if (typeof window.onYouTubeIframeAPIReady === 'function') window.onYouTubeIframeAPIReady();
})();`;

let mediaDir = null;

// Answers, on the test server: the embed page (only under 127.0.0.1, filled in as the core
// fills it), the fake player interface, thumbnails and the video files. The page itself is
// opened as http://localhost:PORT, so the embed's 127.0.0.1 is another origin.
export function videoRoute(req, res, dist) {
  const url = new URL(req.url, 'http://x');
  const host = req.headers.host ?? '';
  const port = host.split(':')[1];
  if (url.pathname === '/yt-embed.html') {
    if (!host.startsWith('127.0.0.1:')) {
      res.writeHead(404);
      res.end();
      return true;
    }
    const page = readFileSync(join(dist, 'yt-embed.html'), 'utf8')
      .replaceAll('%PARENT_ORIGIN%', `http://localhost:${port}`)
      .replaceAll('%PLAYER_API%', `http://127.0.0.1:${port}/fake-youtube/iframe_api`);
    res.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Cache-Control': 'no-store',
      'Content-Security-Policy': `default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; frame-ancestors http://localhost:${port}`,
    });
    res.end(page);
    return true;
  }
  if (url.pathname === '/fake-youtube/iframe_api') {
    res.writeHead(200, { 'Content-Type': 'text/javascript', 'Cache-Control': 'no-store' });
    res.end(FAKE_PLAYER_API);
    return true;
  }
  if (url.pathname.startsWith('/yt-img/')) {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 9"><rect width="16" height="9" fill="#2a3a4a"/><circle cx="12" cy="3" r="1.5" fill="#e8c07a"/></svg>';
    res.writeHead(200, { 'Content-Type': 'image/svg+xml', 'Cache-Control': 'no-store' });
    res.end(svg);
    return true;
  }
  if (url.pathname.startsWith('/video/')) {
    if (!mediaDir || !serveVideoFile(mediaDir, url.pathname.slice('/video/'.length), req, res)) {
      res.writeHead(404);
      res.end();
    }
    return true;
  }
  return false;
}

const EPISODE = {
  showId: 'show-2', guid: '', duration: 60, audioUrl: null, link: null, cover: null, notes: '',
  transcriptUrl: null, transcriptType: null, progress: 0, hasTranscript: false, showTitle: 'Harbor Lights', deep: false,
};
const episode = (id, title, videoId, daysAgo) => ({
  ...EPISODE, id, guid: id, title, videoId, published: Date.now() - daysAgo * 86_400_000,
});

export function videoTests({ test, openPage, calls, getBase, pageBase }) {
  const open = async (options) => {
    mediaDir ??= await videoMedia(60);
    const base = getBase();
    const opened = await openPage({
      settings: { uiLang: 'zh-CN' },
      services: { youtube: `${base}fake-youtube`, 'youtube-image': `${base}yt-img` },
      ...options,
    }, { delays: {} });
    await opened.page.goto(pageBase());
    await opened.page.locator('.app').waitFor();
    return opened;
  };
  const openEpisode = async (page, title) => {
    await page.locator('.side-show', { hasText: 'Harbor Lights' }).click();
    await page.locator('.show-page .ep-row .ep-title', { hasText: title }).click();
    await page.getByRole('heading', { name: title }).waitFor();
  };
  const video = (page) =>
    page.evaluate(() => {
      const v = document.querySelector('.video-dock video');
      return v && { kind: v.dataset.kind, time: v.currentTime, paused: v.paused, src: v.currentSrc };
    });
  // "播放这一集" while another episode is the player's, else the controls' play button.
  const playHere = async (page) => {
    const other = page.locator('.controls-slot .play-this');
    if (await other.count()) await other.click();
    else await page.locator('.controls-slot .play-btn[title="播放（空格）"]:not([disabled])').click();
  };
  const streamCalls = async (page) => (await calls(page, 'youtube_stream')).map((a) => [a.videoId, a.mode, a.fresh]);

  test('video: error 150 switches to the direct mp4, and the next open goes direct at once', async () => {
    const base = getBase();
    const mp4 = { url: `${base}video/clip.mp4`, kind: 'mp4' };
    const { context, page, errors } = await open({
      episodes: [episode('ep-v150', 'Harbor at Night', 'e150_harbor', 1), episode('ep-other', 'Harbor at Noon', 'plainvideo1', 2)],
      streams: { e150_harbor: [mp4, mp4] },
    });
    // Every YouTube frame the page ever makes is noted.
    await page.evaluate(() => {
      window.__frames = [];
      new MutationObserver(() => {
        for (const f of document.querySelectorAll('.yt-embed iframe')) if (!window.__frames.includes(f)) window.__frames.push(f);
      }).observe(document.body, { childList: true, subtree: true });
    });
    await openEpisode(page, 'Harbor at Night');
    await page.locator('.video-dock video[data-kind="mp4"]').waitFor();
    assert.deepEqual(await page.evaluate(() => window.__frames.map((f) => f.src)), [`http://127.0.0.1:${new URL(base).port}/yt-embed.html`]);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('vernair-yt-blocked'))), ['e150_harbor']);
    assert.deepEqual(await streamCalls(page), [['e150_harbor', await page.evaluate(() => (document.createElement('video').canPlayType('application/vnd.apple.mpegurl') ? 'native-hls' : 'proxy-hls')), false]]);
    // The poster comes from the thumbnail host the shell names.
    assert.equal(await page.locator('.video-dock .video-poster img').getAttribute('src'), `${base}yt-img/vi/e150_harbor/maxresdefault.jpg`);
    await playHere(page);
    await waitFor(async () => ((await video(page))?.time ?? 0) > 0.5, 'the mp4 to play');
    await page.locator('.controls-slot .play-btn').click();
    await waitFor(async () => (await video(page))?.paused, 'the mp4 to pause');

    // Another video, then back: no frame is made for the blocked one, its stream comes at once.
    await openEpisode(page, 'Harbor at Noon');
    await page.locator('.video-dock .yt-embed iframe').waitFor();
    const framesBefore = await page.evaluate(() => window.__frames.length);
    await openEpisode(page, 'Harbor at Night');
    await page.locator('.video-dock video[data-kind="mp4"]').waitFor();
    assert.equal(await page.evaluate(() => window.__frames.length), framesBefore);
    assert.equal((await streamCalls(page)).length, 2);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('video: every embed error code ends as its table says', async () => {
    const codes = [100, 101, 150, 152, 153, 2, 5];
    const { context, page, errors } = await open({
      episodes: codes.map((c, i) => episode(`ep-e${c}`, `Error ${c}`, `e${c}_table`, i + 1)),
      // No direct stream for any of them, so the switch ends on its error line.
      streams: {},
    });
    const expected = {
      100: '视频不存在或已设为私享。没有找到可以播放的视频地址',
      101: '作者限制了嵌入播放。没有找到可以播放的视频地址',
      150: '作者限制了嵌入播放。没有找到可以播放的视频地址',
      152: 'YouTube 播放器加载失败（错误 152）。没有找到可以播放的视频地址',
      153: 'YouTube 播放器加载失败（错误 153）。没有找到可以播放的视频地址',
      2: '视频无法播放（错误 2）',
      5: '视频无法播放（错误 5）',
    };
    for (const code of codes) {
      await openEpisode(page, `Error ${code}`);
      const line = page.locator('.video-dock .video-error');
      await line.waitFor();
      assert.equal(await line.locator('span').first().textContent(), expected[code], `error ${code}`);
      assert.equal(await line.getByRole('button', { name: '在 YouTube 打开' }).count(), 1);
    }
    // Only the codes that switch ask for a stream; only 101 and 150 mark the video blocked.
    assert.deepEqual((await streamCalls(page)).map((c) => c[0]), ['e100_table', 'e101_table', 'e150_table', 'e152_table', 'e153_table']);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('vernair-yt-blocked'))), ['e101_table', 'e150_table']);
    // The link opens the watch page on the host the shell names.
    await page.locator('.video-dock .video-error').getByRole('button', { name: '在 YouTube 打开' }).click();
    await waitFor(async () => (await calls(page, '#openUrl')).length === 1, 'the watch page to open');
    assert.deepEqual(await calls(page, '#openUrl'), [{ url: `${getBase()}fake-youtube/watch?v=e5_table` }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('video: a working HLS stream plays; dead ones climb hls, fresh hls, fresh mp4, then give up', async () => {
    const base = getBase();
    const { context, page, errors } = await open({
      episodes: [episode('ep-hls', 'Harbor Stream', 'e150_stream', 1), episode('ep-dead', 'Harbor Gone', 'e150_gone', 2)],
      streams: {
        e150_stream: [{ url: `${base}video/index.m3u8`, kind: 'hls' }],
        e150_gone: [
          { url: `${base}video/gone/first.m3u8`, kind: 'hls' },
          { url: `${base}video/gone/second.m3u8`, kind: 'hls' },
          { url: `${base}video/gone/third.mp4`, kind: 'mp4' },
        ],
      },
    });
    const mode = await page.evaluate(() => (document.createElement('video').canPlayType('application/vnd.apple.mpegurl') ? 'native-hls' : 'proxy-hls'));
    await openEpisode(page, 'Harbor Stream');
    await playHere(page);
    await waitFor(async () => {
      const v = await video(page);
      return v?.kind === 'hls' && v.time > 0.5;
    }, 'the HLS stream to play', 20000);

    await openEpisode(page, 'Harbor Gone');
    await playHere(page);
    const line = page.locator('.video-dock .video-error span').first();
    await line.waitFor({ timeout: 20000 });
    assert.equal(await line.textContent(), '视频地址失效，请稍后再试');
    assert.deepEqual((await streamCalls(page)).filter((c) => c[0] === 'e150_gone'), [
      ['e150_gone', mode, false],
      ['e150_gone', mode, true],
      ['e150_gone', 'mp4', true],
    ]);
    // Nothing is left loading once the ladder has ended.
    assert.equal(await page.evaluate(() => window.__vernairTest.appStore.getState().loadingSince), null);
    assert.deepEqual(errors.filter((e) => !/404|Failed to load resource/.test(e)), []);
    await context.close();
  });
}
