import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { callsOf, freshPage } from './helpers.js';

const MIN = 60_000;
let page;

beforeEach(() => vi.useFakeTimers({ now: new Date(2026, 0, 10, 12, 0) }));
afterEach(() => {
  page?.app.stopRefreshSchedule();
  vi.useRealTimers();
});

describe('init', () => {
  it('loads settings and shows, sets the language, labels the menu and checks subscriptions', async () => {
    page = await freshPage({ settings: { uiLang: 'en', proxy: 'http://127.0.0.1:7890' } });
    page.fake.commands.refresh_all = () => ({ shows: 3, newEpisodes: 2, skipped: false });
    const s = page.app.appStore;
    await s.getState().init();
    expect(s.getState().ready).toBe(true);
    expect(s.getState().settings.proxy).toBe('http://127.0.0.1:7890');
    expect(s.getState().shows).toHaveLength(3);
    expect(page.i18n.currentLanguage()).toBe('en');
    expect(callsOf(page.fake, 'set_menu_labels')).toEqual([{ cmd: 'set_menu_labels', args: { labels: ['Settings…'] } }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf(page.fake, 'refresh_all')).toHaveLength(1);
    expect(s.getState().toast).toBe('2 new episodes in your subscriptions');
  });

  it('stays on the boot screen when a load fails', async () => {
    page = await freshPage();
    page.fake.commands.list_shows = () => Promise.reject('数据库已损坏');
    const s = page.app.appStore;
    await expect(s.getState().init()).rejects.toBe('数据库已损坏');
    expect(s.getState().ready).toBe(false);
  });
});

describe('subscription refresh', () => {
  it.each([
    ['no shows', []],
    ['only single episodes', [{ id: 'single', kind: 'single', title: '单独打开', feedUrl: '', unplayed: 0 }]],
  ])('never runs with %s, neither at start nor by timer or focus', async (_, shows) => {
    page = await freshPage({ shows });
    await page.app.appStore.getState().init();
    await vi.advanceTimersByTimeAsync(31 * MIN);
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf(page.fake, 'refresh_all')).toHaveLength(0);
  });

  it('runs every 30 minutes and on focus only more than 10 minutes after the last one', async () => {
    page = await freshPage();
    await page.app.appStore.getState().init();
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf(page.fake, 'refresh_all')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(9 * MIN);
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf(page.fake, 'refresh_all')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2 * MIN);
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf(page.fake, 'refresh_all')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(19 * MIN);
    expect(callsOf(page.fake, 'refresh_all')).toHaveLength(3);
  });

  it('reloads shows only when they changed, stops on skipped and ignores failures', async () => {
    page = await freshPage();
    const s = page.app.appStore;
    await s.getState().init();
    await vi.advanceTimersByTimeAsync(0);
    const before = s.getState().shows;
    await s.getState().checkUpdates();
    expect(s.getState().shows).toBe(before);
    page.fake.state.shows = [...page.fake.state.shows, { id: 'show-4', kind: 'podcast', title: 'New', feedUrl: 'x', unplayed: 1 }];
    page.fake.commands.refresh_all = () => ({ skipped: true });
    await s.getState().checkUpdates();
    expect(s.getState().shows).toBe(before);
    page.fake.commands.refresh_all = () => ({ newEpisodes: 0 });
    await s.getState().checkUpdates();
    expect(s.getState().shows).toHaveLength(4);
    expect(s.getState().toast).toBeNull();
    page.fake.commands.refresh_all = () => Promise.reject('连接超时');
    await expect(s.getState().checkUpdates()).resolves.toBeUndefined();
  });
});

describe('navigation', () => {
  it('keeps at most 31 history entries and goes home when the history is empty', async () => {
    page = await freshPage();
    const s = page.app.appStore;
    for (let i = 0; i < 40; i++) s.getState().go({ kind: 'show', id: `s${i}` });
    expect(s.getState().history).toHaveLength(31);
    expect(s.getState().history.at(-1)).toEqual({ kind: 'show', id: 's38' });
    s.getState().back();
    expect(s.getState().view).toEqual({ kind: 'show', id: 's38' });
    expect(s.getState().history).toHaveLength(30);
    s.getState().set({ history: [] });
    s.getState().go({ kind: 'stats' });
    s.getState().back();
    s.getState().back();
    expect(s.getState().view).toEqual({ kind: 'latest' });
  });

  it('loads an episode once and keeps its player', async () => {
    page = await freshPage();
    const s = page.app.appStore;
    const handle = { episodeId: 'e1', seek: vi.fn() };
    page.app.registerPlayer(handle);
    s.getState().load({ id: 'e1', progress: 42, duration: 600 });
    expect(s.getState()).toMatchObject({ time: 42, length: 600, playing: false, player: handle });
    s.getState().set({ time: 100, playing: true });
    s.getState().load({ id: 'e1', progress: 0 });
    expect(s.getState()).toMatchObject({ time: 100, playing: true, player: handle });
    page.app.seekTo(12);
    expect(handle.seek).toHaveBeenCalledWith(12);
    page.app.unregisterPlayer(handle);
    expect(s.getState()).toMatchObject({ player: null, playing: false });
    page.app.seekTo(30);
    expect(s.getState().seekWhenReady).toEqual({ id: 'e1', at: 30 });
    s.getState().load({ id: 'e2' });
    expect(s.getState()).toMatchObject({ time: 0, length: 0, player: null });
  });
});

describe('toasts and confirmations', () => {
  it('keeps a newer toast for its full 4,200 ms', async () => {
    page = await freshPage();
    const s = page.app.appStore;
    s.getState().notify('一');
    await vi.advanceTimersByTimeAsync(2000);
    s.getState().notify('二');
    await vi.advanceTimersByTimeAsync(4100);
    expect(s.getState().toast).toBe('二');
    await vi.advanceTimersByTimeAsync(100);
    expect(s.getState().toast).toBeNull();
  });

  it('answers an open confirmation with false when a new one opens', async () => {
    page = await freshPage();
    const first = page.app.askConfirm({ title: 'A', ok: '删除' });
    const second = page.app.askConfirm({ title: 'B', ok: '好' });
    await expect(first).resolves.toBe(false);
    expect(page.app.confirmStore.getState().req.title).toBe('B');
    page.app.answerConfirm(true);
    await expect(second).resolves.toBe(true);
    expect(page.app.confirmStore.getState().req).toBeNull();
  });
});
