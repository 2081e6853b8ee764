import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { freshPage } from './helpers.js';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const GONE = '节目源的服务器上找不到这个节目，可能已经搬走或停更了';
const RAW_404 = '请求失败（404）：http://127.0.0.1:18080/morvel-rss/api/sources';

describe('a show that cannot be read is told in words', () => {
  it.each([
    ['zh-CN', RAW_404, GONE],
    ['zh-CN', '请求失败（503）：https://feeds.test/a.xml', '节目源的服务器出了问题，暂时读不到这个节目'],
    ['zh-CN', '网络请求失败（feeds.test）：Could not resolve host', '连不上节目源的服务器，请检查网络后重试'],
    ['zh-CN', 'SSL connect error on feeds.test:443', '读不到这个节目，请稍后重试'],
    ['en', RAW_404, "The show's server no longer has this show; it may have moved or stopped"],
    ['ja', '网络请求失败（feeds.test）', '番組の配信元サーバーに接続できません。ネットワークを確認してから再試行してください'],
    ['zh-TW', '请求失败（500）：https://x.test/feed', '節目源的伺服器出了問題，暫時讀不到這個節目'],
    // Our own texts in words pass as they are, translated.
    ['zh-CN', '没有识别出订阅源。支持 YouTube 频道/视频、Apple Podcasts、小宇宙和 RSS 链接', '没有识别出订阅源。支持 YouTube 频道/视频、Apple Podcasts、小宇宙和 RSS 链接'],
  ])('%s: %s', async (lang, raw, want) => {
    const { i18n } = await freshPage();
    i18n.setLanguage(lang);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { showFailure } = await import('../src/library/failure.js');
    expect(showFailure(raw)).toBe(want);
    if (want !== raw) expect(warn.mock.calls.flat().join(' ')).toContain(raw);
  });
});

describe('a channel page that could not be read', () => {
  async function open(input, previews) {
    const page = await freshPage();
    page.fake.state.previews = previews;
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { default: ChannelPage } = await import('../src/library/ChannelPage.jsx');
    render(<ChannelPage input={input} />);
    await screen.findByRole('alert');
    return page;
  }

  it('is headed by what it was opened with, offers no subscribing, says what failed in words and retries', async () => {
    const input = 'https://feeds.test/broken.xml';
    const page = await open(input, { [input]: RAW_404 });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('feeds.test/broken.xml');
    expect(screen.queryByRole('button', { name: '订阅' })).toBeNull();
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain(GONE);
    expect(document.body.textContent).not.toMatch(/http|127\.0\.0\.1|18080|morvel-rss/);
    page.fake.state.previews = { [input]: { show: { id: 'p', title: 'Fixed Show', feedUrl: input }, episodes: [] } };
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    await screen.findByRole('heading', { level: 1, name: 'Fixed Show' });
    expect(screen.getByRole('button', { name: '订阅' })).toBeTruthy();
  });

  it('a catalogue entry keeps its name and loses the subscribe button while it cannot be read', async () => {
    const { DISCOVER_CATALOGUE, catalogueName } = await import('../src/shared/catalogue/discover.js');
    const entry = DISCOVER_CATALOGUE[0];
    await open(entry.input, { [entry.input]: RAW_404 });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(catalogueName(entry));
    expect(screen.queryByRole('button', { name: '订阅' })).toBeNull();
    expect(screen.getByRole('alert').textContent).toContain(GONE);
  });
});

describe('a discover tile whose subscription fails', () => {
  it('tells the listener in words, with the address left out', async () => {
    const page = await freshPage();
    const { DISCOVER_CATALOGUE } = await import('../src/shared/catalogue/discover.js');
    const entry = DISCOVER_CATALOGUE[0];
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await page.app.appStore.getState().init();
    page.i18n.setLanguage('zh-CN');
    page.fake.state.feeds = Object.fromEntries(DISCOVER_CATALOGUE.map((e) => [e.input, RAW_404]));
    const { default: DiscoverPage } = await import('../src/library/DiscoverPage.jsx');
    const { container } = render(<DiscoverPage />);
    const tile = [...container.querySelectorAll('.disc-tile')].find((t) => t.querySelector('.sub-mark'));
    fireEvent.click(tile.querySelector('.sub-mark'));
    await vi.waitFor(() => expect(page.app.appStore.getState().toast).toBe(GONE));
    // The "+" is there again to try once more.
    await vi.waitFor(() => expect(tile.querySelector('.sub-mark').disabled).toBe(false));
  });
});
