import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { callsOf, freshPage } from './helpers.js';

let page;
afterEach(() => {
  cleanup();
  page?.app.stopRefreshSchedule();
});

const show = (id, title) => ({ id, kind: 'morvel', title, author: null, cover: null, feedUrl: `https://feeds.test/${id}`, link: null, description: null, updatedAt: 0, unplayed: 0 });

describe('first run', () => {
  async function start(options) {
    page = await freshPage({ delays: { add_subscription: 25 }, ...options });
    const { runOnboarding, FIRST_RUN } = await import('../src/library/subscribe.js');
    const { DISCOVER_CATALOGUE } = await import('../src/shared/catalogue/discover.js');
    await page.app.appStore.getState().init();
    return { runOnboarding, entries: FIRST_RUN.map((id) => DISCOVER_CATALOGUE.find((e) => e.id === id)) };
  }

  it('saves onboarded first, then subscribes the five entries three at a time', async () => {
    const { runOnboarding, entries } = await start({ shows: [], settings: null });
    const feeds = {};
    entries.forEach((e, i) => {
      feeds[e.input] = i === 2 ? '连不上服务器' : { show: show(e.id, e.title), episodes: [] };
    });
    page.fake.state.feeds = feeds;
    const s = page.app.appStore;
    const run = runOnboarding();
    await vi.waitFor(() => expect(s.getState().settingUp).toBe(true));
    expect(s.getState().welcome).toBe(true);
    await run;
    const calls = page.fake.calls();
    const firstAdd = calls.findIndex((c) => c.cmd === 'add_subscription');
    const save = calls.findIndex((c) => c.cmd === 'set_settings' && c.args.settings.onboarded === true);
    expect(save).toBeGreaterThanOrEqual(0);
    expect(save).toBeLessThan(firstAdd);
    expect(callsOf(page.fake, 'add_subscription').map((c) => c.args.input)).toEqual(entries.map((e) => e.input));
    expect(page.fake.state.peak.add_subscription).toBe(3);
    expect(s.getState().settingUp).toBe(false);
    expect(s.getState().shows).toHaveLength(4);
  });

  it.each([
    ['any show exists', { shows: [show('x', 'Existing')], settings: null }],
    ['it ran before', { shows: [], settings: { onboarded: true } }],
  ])('does nothing when %s', async (_, options) => {
    const { runOnboarding } = await start(options);
    await runOnboarding();
    expect(callsOf(page.fake, 'add_subscription')).toEqual([]);
    expect(page.app.appStore.getState().welcome).toBeFalsy();
  });
});

describe('episode row', () => {
  it.each([
    ['96 %', 960, '剩 1 分钟', null],
    ['97 %', 970, '已听完', '剩 1 分钟'],
  ])('at %s shows its state', async (_, progress, shown, absent) => {
    page = await freshPage();
    const { EpisodeRow } = await import('../src/library/EpisodeList.jsx');
    const ep = { id: 'e1', showId: 's', title: '一期节目', published: null, duration: 1000, progress, deep: false, hasTranscript: true };
    const { container } = render(<EpisodeRow ep={ep} />);
    expect(screen.getByText(shown)).toBeTruthy();
    if (absent) expect(screen.queryByText(absent)).toBeNull();
    expect(container.querySelector('.ep-row').classList.contains('finished')).toBe(progress >= 970);
    expect(screen.getByText('字幕')).toBeTruthy();
  });
});

describe('the subscribe mark of catalogue entries', () => {
  it.each([
    ['discover tiles', '../src/library/DiscoverPage.jsx', '.disc-tile'],
    ['home recommendations', '../src/library/HomePage.jsx', '.rec-row'],
  ])('%s: one add at a time, the row stays closed, a failure says why and frees the marks', async (_n, module, item) => {
    let refuse;
    page = await freshPage({ shows: [], episodes: [] });
    page.fake.commands.add_subscription = () => new Promise((_, reject) => (refuse = () => reject('连不上服务器')));
    const { default: View } = await import(module);
    const { container } = render(<View />);
    // The views draw again as their lists arrive, so the marks are looked up each time.
    const marks = () => [...container.querySelectorAll(`${item} button[title="订阅"]`)];
    await vi.waitFor(() => expect(marks().length).toBeGreaterThan(1));
    const view = page.app.appStore.getState().view;
    marks()[0].click();
    await vi.waitFor(() => expect(marks()[0].querySelector('.spin')).not.toBeNull());
    expect(marks().every((b) => b.disabled)).toBe(true);
    expect(marks().filter((b) => b.querySelector('.spin'))).toHaveLength(1);
    expect(page.app.appStore.getState().view).toBe(view);
    refuse();
    await vi.waitFor(() => expect(page.app.appStore.getState().toast).toBe('连不上服务器'));
    await vi.waitFor(() => expect(marks().every((b) => !b.disabled)).toBe(true));
    expect(callsOf(page.fake, 'add_subscription')).toHaveLength(1);
  });
});

describe('the home section "接下来听"', () => {
  const ep = (id, progress, extra) => ({ id, showId: 'show-1', title: `Episode ${id}`, published: 1766000000000, duration: 600, audioUrl: 'http://127.0.0.1/a.mp3', progress, ...extra });
  // [case, episodes, favourite ids, heading link (null: no section), cards in its strip]
  it.each([
    ['nothing in progress and no favourite: no section', [ep('a', 0)], [], null, 0],
    ['only the continue card: the heading leads to all', [ep('a', 120)], [], '全部', 0],
    ['a finished favourite: the heading counts it', [ep('a', 0), ep('f', 600)], ['f'], '全部 · 收藏 1', 0],
    ['a second episode in progress fills the strip', [ep('a', 120, { published: 1766000001000 }), ep('b', 60)], [], '全部', 1],
  ])('%s', async (_n, episodes, favs, link, cards) => {
    page = await freshPage({ episodes, blobs: { '_app/favorites': JSON.stringify(favs.map((id, i) => ({ id, at: i }))) } });
    await page.app.appStore.getState().reloadShows();
    const { default: HomePage } = await import('../src/library/HomePage.jsx');
    const { container } = render(<HomePage />);
    await vi.waitFor(() => expect(container.querySelector('.card-grid')).not.toBeNull());
    const section = () => [...container.querySelectorAll('.home-section')].find((s) => s.querySelector('h2')?.textContent === '接下来听');
    if (link === null) {
      await vi.waitFor(() => expect(callsOf(page.fake, 'recent_episodes').length).toBeGreaterThan(0));
      expect(section()).toBeUndefined();
      return;
    }
    await vi.waitFor(() => expect(section()?.querySelector('.section-head .link-btn').textContent).toBe(link));
    expect(section().querySelectorAll('.card-strip > *')).toHaveLength(cards);
  });
});
