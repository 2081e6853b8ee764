// The subtitle panel in the real window (built application, WebKitGTK, real core), against a
// loopback model that answers each batch after a fixed delay. For each transcript size, in
// alternating fresh starts: opening the episode from its show page (the frames from the
// click until the page has settled, and when its lines show), when the first batch reaches
// the model and when the Chinese of the line at the playhead shows; then 20 s of playing
// while the translation goes on (frames per second, the worst frame, the lines followed).
// Prints figures beside their goals; asserts nothing.
//   bench/subtitle_window.sh [runs] [sizes] [delay-ms]     (default 3 1500,3000 800)
// Needs a build (scripts/build.sh) and web/node_modules.
import { By, byText, eventually, launchStandalone, playOnPage, shown } from '../web/real/harness.mjs';
import { rss, startFakeServer, webvtt } from '../web/real/fakeServer.mjs';
import { frameFigures, frameMark, median, startFrames, stopFrames } from '../web/real/frames.mjs';

const runs = Number(process.argv[2] ?? 3);
const sizes = String(process.argv[3] ?? '1500,3000').split(',').map(Number);
const delayMs = Number(process.argv[4] ?? 800);
const LINE_S = 2;
const PLAY_MS = 20000;
const SETTLE_MS = 2000;

const WORDS = ['build', 'ship', 'test', 'measure', 'explain', 'sell', 'fund', 'hire for', 'rethink', 'repair'];
const lineText = (i) =>
  `Line ${i}: what we were trying to ${WORDS[i % WORDS.length]} back then was a way to do it faster, and it mostly worked.`;

const audioSeconds = Math.max(...sizes) * LINE_S + 30;

async function oneRun(size) {
  const fake = await startFakeServer({ audioSeconds: 1 });
  const audio = fake.addAudio('long', audioSeconds);
  const model = fake.translationModel({ delayMs });
  const lines = Array.from({ length: size }, (_, i) => lineText(i));
  const title = `A talk of ${size} lines`;
  const feedUrl = fake.addFeed('talk', rss({
    title: 'Bench Talks',
    description: 'Loopback',
    episodes: [{ title, guid: 'talk', duration: size * LINE_S, audio, transcript: fake.addTranscript('talk.vtt', webvtt(lines, LINE_S, LINE_S - 0.2)) }],
  }));
  // The listener left off in the middle: the list opens centred far from its top.
  const middle = Math.floor(size / 2) * LINE_S + 0.5;
  let app;
  try {
    app = await launchStandalone(`subtitle-bench-${size}`, {
      fake,
      prepare: async (a) => {
        await a.call('add_subscription', { input: feedUrl });
        const show = (await a.call('list_shows')).find((s) => s.feedUrl === feedUrl);
        const ep = (await a.call('list_episodes', { showId: show.id }))[0];
        await a.call('set_progress', { id: ep.id, seconds: middle });
        await a.call('set_api_key', { provider: 'openai', key: 'sk-loopback-bench' });
        const s = (await a.call('get_settings')) ?? {};
        const providers = { ...(s.providers ?? {}) };
        providers.openai = { ...(providers.openai ?? {}), id: 'openai', protocol: 'openai', baseUrl: `${fake.origin}/openai/v1`, model: 'fake-large' };
        await a.call('set_settings', {
          settings: { ...s, providers, chatProvider: 'openai', translateProvider: 'openai', translateMode: 'auto', modelChosen: true, onboarded: true, subtitleMode: 'bilingual' },
        });
      },
    });
    const d = app.driver;
    await (await shown(d, '.side-show[title="Bench Talks"]')).click();
    const row = await byText(d, '.show-page .ep-row .ep-title', title);
    await app.painted();
    await startFrames(d, { lines: '.lines .line', zh: '.lines .line.active .zh' });
    await row.click();
    const linesAt = await frameMark(d, 'lines', 60000);
    const zhAt = await frameMark(d, 'zh', 60000, 0);
    const quietFrom = Math.max(linesAt ?? 0, zhAt ?? 0);
    await d.sleep(SETTLE_MS);
    const open = await stopFrames(d);
    const shownLines = await d.executeScript("return document.querySelectorAll('.lines .line').length");
    const click = open.marks.click;
    const o = frameFigures(open.frames, click, quietFrom + SETTLE_MS);
    if (process.env.VERNAIR_BENCH_FRAMES) {
      const long = [];
      for (let i = 1; i < open.frames.length; i++) {
        const g = open.frames[i] - open.frames[i - 1];
        if (g > 50 && open.frames[i] >= click) long.push(`${Math.round(open.frames[i - 1] - click)}+${Math.round(g)}`);
      }
      const held = [];
      for (let i = 1; i < open.turns.length; i++) {
        const g = open.turns[i] - open.turns[i - 1];
        if (g > 50 && open.turns[i] >= click) held.push(`${Math.round(open.turns[i - 1] - click)}+${Math.round(g)}`);
      }
      console.log(`  long frames (start after the click + length, ms): ${long.join(' ')}; lines at ${Math.round(linesAt - click)}, zh at ${Math.round(zhAt - click)}`);
      console.log(`  the page's thread held: ${held.join(' ')}`);
    }
    const firstBatch = model.batches[0]?.at ?? null;
    const fig = {
      size,
      toLines: linesAt - click,
      openWorst: o.worst,
      openWorstAt: o.worstAt,
      openOver50: o.over50,
      openFrames: o.frames,
      rowsInPage: shownLines,
      batchAfterLines: firstBatch === null ? null : firstBatch - (open.epoch + linesAt),
      batchAfterClick: firstBatch === null ? null : firstBatch - (open.epoch + click),
      toZh: zhAt === null ? null : zhAt - click,
    };

    // Following: the player plays on from the middle while the other batches come in.
    await eventually(d, async () => (await d.findElements(By.css('.controls-slot .play-btn'))).length > 0, 'no play button');
    const before = model.batches.length;
    await startFrames(d, {}, { activeSelector: '.lines .line.active' });
    await playOnPage(d);
    await d.sleep(PLAY_MS);
    const play = await stopFrames(d);
    await d.executeScript("document.querySelector('audio.page-audio')?.pause()");
    const p = frameFigures(play.frames, play.frames[0] + 1000);
    Object.assign(fig, {
      playFps: p.fps,
      playWorst: p.worst,
      playOver50: p.over50,
      playP95: p.p95,
      followed: play.changes,
      batchesWhilePlaying: model.batches.length - before,
    });
    return fig;
  } finally {
    if (app) await app.dispose();
    await fake.close();
  }
}

const all = [];
for (let r = 0; r < runs; r++) {
  for (const size of sizes) {
    const f = await oneRun(size);
    all.push(f);
    console.log(`run ${r + 1}, ${size} lines: ${JSON.stringify(f, (k, v) => (typeof v === 'number' ? Math.round(v * 10) / 10 : v))}`);
  }
}

const ms = (v) => (v === null ? '—' : `${Math.round(v)} ms`);
console.log(`\nmedian of ${runs} run(s), model answering each batch after ${delayMs} ms; goals in brackets`);
for (const size of sizes) {
  const of = (k) => median(all.filter((f) => f.size === size).map((f) => f[k]));
  console.log(`${size} lines:`);
  console.log(`  open: lines shown ${ms(of('toLines'))} after the click; worst frame ${ms(of('openWorst'))} [≤ 50 ms], ${of('openOver50')} frames over 50 ms of ${of('openFrames')}; ${of('rowsInPage')} rows in the page`);
  console.log(`  first batch at the model ${ms(of('batchAfterLines'))} after the lines showed [≤ 300 ms] (${ms(of('batchAfterClick'))} after the click)`);
  console.log(`  the Chinese of the line at the playhead ${ms(of('toZh'))} after the click [about one model answer after the lines]`);
  console.log(`  playing ${PLAY_MS / 1000} s while translating: ${of('playFps')?.toFixed(1)} frames/s, worst frame ${ms(of('playWorst'))} [≤ 50 ms], p95 ${ms(of('playP95'))}, ${of('playOver50')} over 50 ms; ${of('followed')} line changes followed, ${of('batchesWhilePlaying')} batches sent meanwhile`);
}
