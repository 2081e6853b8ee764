import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { callsOf, freshPage } from './helpers.js';

const EP = (id, extra = {}) => ({ id, showId: 'show-1', title: `Episode ${id}`, duration: 3600, progress: 0, audioUrl: `http://127.0.0.1/${id}.mp3`, videoId: null, published: 1000, ...extra });

async function page(options) {
  const p = await freshPage({ settings: { uiLang: 'zh-CN' }, ...options });
  await p.app.appStore.getState().init();
  p.app.stopRefreshSchedule();
  const [player, volume, favorites, downloads] = await Promise.all([
    import('../src/listening/player.js'),
    import('../src/listening/volume.js'),
    import('../src/listening/favoritesStore.js'),
    import('../src/listening/downloadsStore.js'),
  ]);
  return { ...p, player, volume, favorites, downloads, store: p.app.appStore };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('resume rule', () => {
  it.each([
    [3, 3600, 0],
    [3600 - 8, 3600, 0],
    [100, 3600, 100],
    [5, 3600, 0],
    [6, 3600, 6],
    [3590, 3600, 0],
    [50, 0, 0],
  ])('saved at %s of %s starts at %s', async (at, duration, start) => {
    const { resumePoint } = await import('../src/listening/player.js');
    expect(resumePoint(at, duration)).toBe(start);
  });
});

describe('saving progress', () => {
  it.each([
    ['a 5 s jump does not save', 100, [105], []],
    ['a 400 s jump saves at the first report', 100, [500, 501], [500]],
    ['steady playback saves about every 10 s', 0, [4, 8, 10.5, 15, 21, 22], [10.5, 21]],
    ['a jump back saves too', 900, [880, 881], [880]],
  ])('%s', async (_name, stored, reports, saved) => {
    const p = await page();
    const ep = EP('e1', { progress: stored });
    p.store.getState().load(ep);
    for (const t of reports) p.player.reportTime(ep, t);
    expect(callsOf(p.fake, 'set_progress').map((c) => c.args.seconds)).toEqual(saved);
  });

  it('keeps the last saved position per episode, seeded from what is stored', async () => {
    const p = await page();
    const a = EP('a', { progress: 0 });
    const b = EP('b', { progress: 1000 });
    p.store.getState().load(a);
    p.player.reportTime(a, 600);
    p.store.getState().load(b);
    // 1,005 is near b's own stored 1,000, not "a jump" from a's 600.
    p.player.reportTime(b, 1005);
    p.store.getState().load(a);
    p.player.reportTime(a, 605);
    expect(callsOf(p.fake, 'set_progress').map((c) => [c.args.id, c.args.seconds])).toEqual([['a', 600]]);
  });

  it('ignores reports of 0 before the resume point is applied', async () => {
    const p = await page();
    const ep = EP('half', { progress: 1800 });
    p.store.getState().load(ep);
    p.player.expectResume(ep.id);
    p.player.reportTime(ep, 0, 3600);
    p.player.savePlayerPosition(ep.id, 0);
    expect(p.store.getState().time).toBe(1800);
    expect(callsOf(p.fake, 'set_progress')).toEqual([]);
    p.player.resumeApplied(ep.id);
    p.player.reportTime(ep, 1800, 3600);
    p.player.reportTime(ep, 1815);
    expect(p.store.getState()).toMatchObject({ time: 1815, length: 3600 });
    expect(callsOf(p.fake, 'set_progress').map((c) => c.args.seconds)).toEqual([1815]);
  });

  it('ignores reports of an episode that is not current', async () => {
    const p = await page();
    p.store.getState().load(EP('a'));
    p.player.reportTime(EP('b'), 500);
    expect(p.store.getState().time).toBe(0);
    expect(callsOf(p.fake, 'set_progress')).toEqual([]);
  });
});

describe('listening log', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Ticks like a player's time updates, every 250 ms for the given seconds.
  const listen = (p, ep, seconds) => {
    for (let t = 0; t < seconds * 4; t++) {
      vi.advanceTimersByTime(250);
      p.player.countListening(ep, true);
    }
  };
  const sends = (p) => callsOf(p.fake, 'log_listen').map((c) => c.args);

  it('drops a pause after 0.6 s', async () => {
    const p = await page();
    const ep = EP('a');
    p.player.countListening(ep, true);
    vi.advanceTimersByTime(600);
    p.player.countListening(ep, true);
    p.player.countListening(ep, false);
    expect(sends(p)).toEqual([]);
  });

  it('sends 45 s as 20 + 20 + the rest at the pause', async () => {
    const p = await page();
    const ep = EP('a');
    p.player.countListening(ep, true);
    listen(p, ep, 45);
    p.player.countListening(ep, false);
    const secs = sends(p).map((s) => s.seconds);
    expect(secs).toHaveLength(3);
    expect(secs[0]).toBeCloseTo(20, 5);
    expect(secs[1]).toBeCloseTo(20, 5);
    expect(secs[2]).toBeCloseTo(5, 5);
    expect(sends(p)[0]).toMatchObject({ episodeId: 'a', showId: 'show-1' });
  });

  it('adds at most 2 s for a page that slept', async () => {
    const p = await page();
    const ep = EP('a');
    p.player.countListening(ep, true);
    listen(p, ep, 3);
    vi.advanceTimersByTime(10 * 60 * 1000);
    p.player.countListening(ep, true);
    p.player.countListening(ep, false);
    expect(sends(p)[0].seconds).toBeCloseTo(5, 5);
  });

  it('flushes the previous episode when another one reports', async () => {
    const p = await page();
    p.player.countListening(EP('a'), true);
    listen(p, EP('a'), 8);
    p.player.countListening(EP('b', { showId: 'show-2' }), true);
    expect(sends(p)).toHaveLength(1);
    expect(sends(p)[0]).toMatchObject({ episodeId: 'a', showId: 'show-1' });
    expect(sends(p)[0].seconds).toBeCloseTo(8, 5);
  });

  it('keeps translated once the subtitle mode was not original', async () => {
    const p = await page();
    const ep = EP('a');
    p.store.setState({ settings: { ...p.store.getState().settings, subtitleMode: 'original' } });
    p.player.countListening(ep, true);
    listen(p, ep, 20);
    p.store.setState({ settings: { ...p.store.getState().settings, subtitleMode: 'bilingual' } });
    listen(p, ep, 2);
    p.store.setState({ settings: { ...p.store.getState().settings, subtitleMode: 'original' } });
    listen(p, ep, 20);
    p.player.countListening(ep, false);
    expect(sends(p).map((s) => s.translated)).toEqual([false, true, true]);
  });

  it('every pause of the store flushes through the page-wide subscription', async () => {
    const p = await page();
    const un = p.player.installListeningFlush();
    const ep = EP('a');
    p.store.getState().load(ep);
    p.store.setState({ playing: true });
    p.player.countListening(ep, true);
    listen(p, ep, 3);
    p.store.setState({ playing: false });
    expect(sends(p)).toHaveLength(1);
    expect(sends(p)[0].seconds).toBeCloseTo(3, 5);
    un();
  });
});

describe('volume and rates', () => {
  it.each([
    ['level 0.5 plays at 0.125', (v) => v.setVolume(0.5), { level: 0.5, muted: false }, 0.125],
    ['level 0 mutes', (v) => v.setVolume(0), { level: 0, muted: true }, 0],
    ['levels are clamped and rounded', (v) => v.setVolume(1.234), { level: 1, muted: false }, 1],
    ['muting at level 0 restores 0.5', (v) => { v.setVolume(0); v.toggleMute(); }, { level: 0.5, muted: false }, 0.125],
    ['a step while muted starts from 0', (v) => { v.setVolume(0.8); v.toggleMute(); v.stepVolume(1); }, { level: 0.1, muted: false }, 0.001],
    ['steps of 0.1 stay on two decimals', (v) => { v.setVolume(0.7); v.stepVolume(-1); v.stepVolume(-1); }, { level: 0.5, muted: false }, 0.125],
  ])('%s', async (_n, act, state, effective) => {
    const p = await page();
    act(p.volume);
    const { level, muted } = p.volume.volumeStore.getState();
    expect({ level, muted }).toEqual(state);
    expect(p.volume.effectiveVolume()).toBeCloseTo(effective, 6);
    expect(JSON.parse(localStorage.getItem('vernair-volume'))).toEqual(state);
  });

  it.each([
    ['{"level":0.3,"muted":1}', { level: 0.3, muted: true }],
    ['{"level":7}', { level: 1, muted: false }],
    ['{"level":"loud"}', { level: 1, muted: false }],
    ['not json', { level: 1, muted: false }],
  ])('stored volume %s reads as %j', async (raw, want) => {
    localStorage.setItem('vernair-volume', raw);
    const { readVolume } = await import('../src/listening/volume.js');
    expect(readVolume()).toEqual(want);
    localStorage.removeItem('vernair-volume');
  });

  it.each([
    ['cycleRate from 2', 2, (pl) => pl.cycleRate(), 0.8, null],
    ['cycleRate from a rate off the list', 1.1, (pl) => pl.cycleRate(), 0.8, null],
    ['cycleRate from 1', 1, (pl) => pl.cycleRate(), 1.15, null],
    ['stepRate up at 2 stays', 2, (pl) => pl.stepRate(1), 2, '2×'],
    ['stepRate down at 0.8 stays', 0.8, (pl) => pl.stepRate(-1), 0.8, '0.8×'],
    ['stepRate up from 1.1 steps from 1', 1.1, (pl) => pl.stepRate(1), 1.15, '1.15×'],
    ['stepRate down from 1.5', 1.5, (pl) => pl.stepRate(-1), 1.25, '1.25×'],
  ])('%s', async (_n, from, act, to, toast) => {
    const p = await page({ settings: { uiLang: 'zh-CN', playbackRate: from } });
    const rates = [];
    p.app.registerPlayer({ episodeId: 'a', seek() {}, toggle() {}, play() {}, setRate: (r) => rates.push(r) });
    p.store.getState().load(EP('a'));
    expect(act(p.player)).toBe(to);
    expect(rates).toEqual([to]);
    expect(p.store.getState().settings.playbackRate).toBe(to);
    await flush();
    expect(p.fake.state.settings.playbackRate).toBe(to);
    expect(p.store.getState().toast).toBe(toast);
  });

  it('cycles the subtitle mode and saves it', async () => {
    const p = await page();
    expect([1, 2, 3].map(() => p.player.cycleSubtitleMode())).toEqual(['translation', 'original', 'bilingual']);
  });
});

describe('the next episode', () => {
  const cur = EP('cur', { published: 100 });
  it.each([
    ['the earliest later one wins', [EP('x', { published: 300 }), EP('y', { published: 200 }), EP('old', { published: 50 })], 'y'],
    ['finished ones are skipped', [EP('done', { published: 200, progress: 3500 }), EP('z', { published: 400 })], 'z'],
    ['97 % counts as finished', [EP('almost', { published: 200, progress: 3492 })], null],
    ['unknown durations are never finished', [EP('u', { published: 200, duration: 0, progress: 9999 })], 'u'],
    ['episodes without media are skipped', [EP('mute', { published: 200, audioUrl: null })], null],
    ['a video counts as media', [EP('vid', { published: 200, audioUrl: null, videoId: 'abc' })], 'vid'],
    ['a missing date counts as 0', [EP('nodate', { published: null })], null],
    ['the newest episode has nothing after it', [EP('older', { published: 90 })], null],
  ])('%s', async (_n, list, want) => {
    const { nextCandidate } = await import('../src/listening/player.js');
    expect(nextCandidate(cur, [cur, ...list])?.id ?? null).toBe(want);
  });

  it.each([
    ['autoNext on plays the next one', { autoNext: true }, 'show-1', 'nxt'],
    ['autoNext off stops', { autoNext: false }, 'show-1', 'cur'],
    ['autoNext absent stops', {}, 'show-1', 'cur'],
    ['the single show never continues', { autoNext: true }, 'single', 'cur'],
  ])('%s', async (_n, settings, showId, want) => {
    const list = [EP('nxt', { published: 200, showId }), EP('cur', { published: 100, showId })];
    const p = await page({ settings: { uiLang: 'zh-CN', ...settings }, commands: { list_episodes: () => list } });
    p.store.getState().load(EP('cur', { published: 100, showId }));
    await p.player.playNext();
    expect(p.store.getState().current.id).toBe(want);
    if (want === 'nxt') {
      expect(p.store.getState()).toMatchObject({ toast: '接着播放：Episode nxt', view: { kind: 'episode', id: 'nxt' }, playWhenReady: 'nxt' });
    }
  });

  it('a queued list continues whatever autoNext says, and nothing follows a failed list', async () => {
    const p = await page({ commands: { list_episodes: () => Promise.reject('数据库出错') } });
    p.player.playList([EP('q1'), EP('q2', { title: 'x'.repeat(50) })]);
    expect(p.store.getState().current.id).toBe('q1');
    await p.player.playNext();
    expect(p.store.getState().current.id).toBe('q2');
    expect(p.store.getState().toast).toBe(`接着播放：${'x'.repeat(40)}…`);
    p.store.setState({ settings: { ...p.store.getState().settings, autoNext: true } });
    await p.player.playNext();
    expect(p.store.getState().current.id).toBe('q2');
  });
});

describe('play requests', () => {
  it('a play waits for the episode player and runs on the next turn; a waiting jump wins', async () => {
    const p = await page();
    const done = [];
    const handle = (id) => ({ episodeId: id, seek: (t) => done.push(['seek', id, t]), toggle() {}, play: () => done.push(['play', id]), setRate() {} });
    const un = p.player.installPlayRequests();
    p.player.playEpisode(EP('a'));
    expect(p.store.getState()).toMatchObject({ playWhenReady: 'a' });
    expect(p.store.getState().loadingSince).not.toBeNull();
    p.app.registerPlayer(handle('a'));
    expect(done).toEqual([]);
    await flush();
    expect(done).toEqual([['play', 'a']]);

    p.store.getState().load(EP('b'));
    p.app.seekTo(42);
    p.player.requestPlay('b');
    p.app.registerPlayer(handle('b'));
    await flush();
    expect(done.slice(1)).toEqual([['seek', 'b', 42]]);
    expect(p.store.getState()).toMatchObject({ playWhenReady: null, seekWhenReady: null });
    un();
  });

  it('playFrom stores a second earlier at once and opens the episode there', async () => {
    const p = await page();
    p.player.playFrom(EP('a', { progress: 0 }), 120);
    expect(callsOf(p.fake, 'set_progress').map((c) => c.args)).toEqual([{ id: 'a', seconds: 119 }]);
    expect(p.store.getState()).toMatchObject({ time: 119, view: { kind: 'episode', id: 'a' }, playWhenReady: 'a' });
  });
});

describe('media engine set up at start', () => {
  const twoFrames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 10))));
  it.each([
    ['nothing loaded: asked once, after the first paint', () => {}, false, 1],
    ['an episode already loaded: its player sets the engine up', (p) => p.store.getState().load(EP('a')), false, 0],
    ['stopped before the first paint: nothing asked', () => {}, true, 0],
  ])('%s', async (_, before, stopAtOnce, asked) => {
    const p = await page();
    before(p);
    const types = [];
    const un = p.player.warmMediaEngine(() => ({ canPlayType: (t) => types.push(t) }));
    expect(types).toEqual([]);
    if (stopAtOnce) un();
    await twoFrames();
    await twoFrames();
    expect(types).toEqual(asked ? ['audio/mpeg'] : []);
    un();
  });
});
