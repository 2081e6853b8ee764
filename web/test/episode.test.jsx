import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { callsOf, freshPage } from './helpers.js';

afterEach(() => cleanup());

const EP = (id, extra = {}) => ({
  id, showId: 'show-1', title: `Episode ${id}`, duration: 600, progress: 0, published: Date.now() - 86400000,
  audioUrl: `http://127.0.0.1/${id}.mp3`, videoId: null, link: null, notes: '', deep: false, ...extra,
});

async function page(options) {
  const p = await freshPage({ settings: { uiLang: 'zh-CN' }, ...options });
  await p.app.appStore.getState().init();
  p.app.stopRefreshSchedule();
  const downloads = await import('../src/listening/downloadsStore.js');
  await downloads.initDownloads();
  return { ...p, downloads, store: p.app.appStore };
}

describe('download button', () => {
  it('goes from the button to the ring to the check mark', async () => {
    let finish;
    const p = await page({
      commands: {
        download_episode: ({ episodeId }) =>
          new Promise((r) => {
            finish = () => r({ episodeId, path: `/d/${episodeId}.mp3`, bytes: 3 * 1024 * 1024, savedAt: Date.now() });
          }),
      },
    });
    const { default: DownloadButton } = await import('../src/listening/DownloadButton.jsx');
    render(<DownloadButton episode={EP('a')} />);
    fireEvent.click(screen.getByRole('button', { name: '下载，离线也能听' }));
    expect(screen.getByRole('button', { name: '已下载 0%，点一下取消' })).toBeTruthy();
    act(() => p.fake.emit('offline', { episodeId: 'a', progress: 0.3 }));
    expect(screen.getByRole('button', { name: '已下载 30%，点一下取消' })).toBeTruthy();
    act(() => p.fake.emit('offline', { episodeId: 'a', progress: null }));
    fireEvent.click(screen.getByRole('button', { name: '正在下载，点一下取消' }));
    expect(callsOf(p.fake, 'cancel_job').map((c) => c.args.id)).toEqual(['dl:a']);
    await act(async () => finish());
    const done = screen.getByRole('button', { name: '已下载 · 3 MB' });
    expect(done.querySelector('.dl-check.fresh')).toBeTruthy();
    fireEvent.click(done);
    expect(screen.getAllByText('已下载 · 3 MB')).toHaveLength(1);
    fireEvent.click(screen.getByRole('menuitem', { name: '在文件夹中显示' }));
    expect(callsOf(p.fake, 'reveal_download').map((c) => c.args)).toEqual([{ episodeId: 'a' }]);
  });

  it.each([
    ['audio', { audioUrl: 'http://x/a.mp3' }, '下载，离线也能听'],
    ['a video only', { audioUrl: null, videoId: 'v1' }, '下载音频，离线也能听'],
  ])('an episode with %s is titled %s', async (_n, extra, title) => {
    await page();
    const { default: DownloadButton } = await import('../src/listening/DownloadButton.jsx');
    render(<DownloadButton episode={EP('a', extra)} />);
    expect(screen.getByRole('button', { name: title })).toBeTruthy();
  });

  it('is hidden without audio or video', async () => {
    await page();
    const { default: DownloadButton } = await import('../src/listening/DownloadButton.jsx');
    const { container } = render(<DownloadButton episode={EP('a', { audioUrl: null })} />);
    expect(container.innerHTML).toBe('');
  });
});

describe('downloads list order', () => {
  it('lists running downloads in the order they began, then saved ones newest first, once each', async () => {
    const { downloadIds } = await import('../src/listening/DownloadsView.jsx');
    const state = {
      active: { '20': 0.5, b: null, c: 0 },
      order: ['c', 'b', '20'],
      saved: { x: { episodeId: 'x', savedAt: 1 }, y: { episodeId: 'y', savedAt: 3 }, b: { episodeId: 'b', savedAt: 2 } },
    };
    expect(downloadIds(state)).toEqual(['c', 'b', '20', 'y', 'x']);
  });
});

describe('storage section', () => {
  it.each([
    ['nothing downloaded', { downloads: 0, models: 0, library: 4_000_000, temp: 0 }, [], ['0 MB', '0 MB', '4 MB'], false],
    ['downloads and leftovers', { downloads: 8_000_000, models: 1_200_000_000, library: 4_000_000, temp: 5_000_000 }, [{ episodeId: 'a', path: '/d/a', bytes: 8_000_000, savedAt: 1 }], ['8 MB', '1.1 GB', '4 MB', '5 MB'], true],
  ])('%s', async (_n, info, downloads, sizes, more) => {
    const p = await page({ commands: { storage_info: () => info, list_downloads: () => downloads } });
    await p.downloads.loadDownloads();
    const { StorageSection } = await import('../src/listening/DownloadsView.jsx');
    const { container } = render(<StorageSection />);
    await waitFor(() => expect(container.querySelector('.storage-size').textContent).not.toBe('…'));
    expect([...container.querySelectorAll('.storage-size')].map((e) => e.textContent)).toEqual(sizes);
    expect(!!screen.queryByRole('button', { name: '查看' })).toBe(more);
    expect(!!screen.queryByRole('button', { name: '全部删除' })).toBe(more);
    expect(!!screen.queryByText('临时文件')).toBe(more);
    if (more) {
      fireEvent.click(screen.getByRole('button', { name: '查看' }));
      expect(p.store.getState()).toMatchObject({ settingsOpen: false, view: { kind: 'downloads' } });
    }
  });
});

describe('show notes', () => {
  it.each([
    ['799 characters on a video episode', 799, { videoId: 'v' }, true],
    ['800 characters on a video episode', 800, { videoId: 'v' }, false],
    ['short notes of a platform episode page', 100, { link: 'https://www.xiaoyuzhoufm.com/episode/abc' }, true],
    ['short notes of an ordinary podcast', 100, { link: 'https://example.test/ep' }, false],
  ])('%s ask for the full notes: %s', async (_n, length, extra, want) => {
    const { wantsFullNotes } = await import('../src/episode/ShowNotes.jsx');
    expect(wantsFullNotes(EP('a', extra), 'x'.repeat(length))).toBe(want);
  });

  it.each([
    ['a link without scheme or www', 'see https://www.example.test/a/b.', [{ text: 'see ' }, { url: 'https://www.example.test/a/b.', label: 'example.test/a/b.' }]],
    ['a link ends at a closing parenthesis', '(https://x.test/a)', [{ text: '(' }, { url: 'https://x.test/a', label: 'x.test/a' }, { text: ')' }]],
    ['times with and without hours', '01:02:03 and 4:05', [{ time: 3723, label: '01:02:03' }, { text: ' and ' }, { time: 245, label: '4:05' }]],
    ['times inside a link stay in it', 'https://x.test/t=1:23', [{ url: 'https://x.test/t=1:23', label: 'x.test/t=1:23' }]],
  ])('%s', async (_n, para, want) => {
    const { linkPieces } = await import('../src/episode/ShowNotes.jsx');
    expect(linkPieces(para)).toEqual(want);
  });

  it('asks once for full notes and shows them; a time jumps there', async () => {
    const p = await page({ commands: { full_notes: () => 'Full notes.\n\n12:30 The main part' } });
    const { default: ShowNotes } = await import('../src/episode/ShowNotes.jsx');
    render(<ShowNotes episode={EP('a', { videoId: 'v', notes: 'short' })} />);
    await screen.findByText('Full notes.');
    expect(callsOf(p.fake, 'full_notes')).toHaveLength(1);
    p.store.getState().load(EP('a', { videoId: 'v' }));
    fireEvent.click(screen.getByRole('button', { name: '12:30' }));
    expect(p.store.getState()).toMatchObject({ time: 750, seekWhenReady: { id: 'a', at: 750 } });
  });

  it('shows a stored translation with its translator and the original on request', async () => {
    const notes = 'First paragraph.\n\nSecond paragraph.';
    const blob = { src: `${notes.length}:${notes.slice(0, 40)}`, paras: ['第一段。', '第二段。'], by: 'DeepSeek' };
    await page({ commands: { get_blob: ({ kind }) => (kind === 'notes-zh' ? JSON.stringify(blob) : null) } });
    const { default: ShowNotes } = await import('../src/episode/ShowNotes.jsx');
    render(<ShowNotes episode={EP('a', { notes })} />);
    await screen.findByText('第一段。');
    expect(screen.getByText('DeepSeek 翻译')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '原文' }));
    expect(screen.getByText('First paragraph.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '本集简介' }));
    expect(screen.queryByText('First paragraph.')).toBeNull();
  });

  it('Chinese notes are never translated', async () => {
    const p = await page();
    const { default: ShowNotes } = await import('../src/episode/ShowNotes.jsx');
    render(<ShowNotes episode={EP('a', { notes: '这一期我们聊聊河流怎样记住洪水。' })} />);
    expect(screen.getByText('这一期我们聊聊河流怎样记住洪水。')).toBeTruthy();
    expect(screen.queryByRole('button', { name: '原文' })).toBeNull();
    expect(callsOf(p.fake, 'get_blob').filter((c) => c.args.kind === 'notes-zh')).toEqual([]);
  });
});

describe('episode page', () => {
  it('shows the tabs, closes and reopens the panel, and keeps the deep tab to episodes that have it', async () => {
    const p = await page();
    const { EpisodePage } = await import('../src/episode/EpisodePage.jsx');
    const tabs = () => screen.getAllByRole('tab').map((t) => t.textContent);
    const { rerender } = render(<EpisodePage episode={EP('a')} tab="transcript" setTab={() => {}} />);
    expect(tabs()).toEqual(['字幕', '导读', '问答']);
    rerender(<EpisodePage episode={EP('a', { deep: true })} tab="deep" setTab={() => {}} />);
    expect(tabs()).toEqual(['字幕', '精读', '导读', '问答']);
    // The close reading loads; when neither the blob nor the site has one, the tab goes.
    expect(screen.getByRole('status', { name: '正在加载精读' })).toBeTruthy();
    await waitFor(() => expect(tabs()).toEqual(['字幕', '导读', '问答']));
    fireEvent.click(screen.getByRole('button', { name: '收起字幕栏（Ctrl+\\）' }));
    expect(p.layout.layoutStore.getState().panelOpen).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: /显示字幕栏（Ctrl\+\\）/ }));
    expect(p.layout.layoutStore.getState().panelOpen).toBe(true);
  });

  it('plays from the page: the episode becomes current and the controls take the slot', async () => {
    const p = await page();
    const { EpisodePage } = await import('../src/episode/EpisodePage.jsx');
    render(<EpisodePage episode={EP('a', { progress: 90 })} tab="transcript" setTab={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: '播放这一集' }));
    expect(p.store.getState()).toMatchObject({ current: { id: 'a' }, time: 90, playWhenReady: 'a' });
    expect(screen.getByRole('slider', { name: '播放进度' })).toBeTruthy();
    expect(screen.getByText('1:30')).toBeTruthy();
    expect(screen.getByTitle('正在加载…')).toBeTruthy();
  });

  it('switching to audio only keeps the position and drops the video from the current episode', async () => {
    const p = await page();
    const { EpisodePage } = await import('../src/episode/EpisodePage.jsx');
    const ep = EP('v', { videoId: 'vid1' });
    p.store.getState().load(ep);
    p.store.setState({ time: 42, loadingSince: Date.now() });
    render(<EpisodePage episode={ep} tab="transcript" setTab={() => {}} />);
    fireEvent.click(screen.getByRole('radio', { name: '仅音频' }));
    const s = p.store.getState();
    expect(s.current.videoId).toBeUndefined();
    expect(s).toMatchObject({ time: 42, current: { progress: 42 }, player: null, playing: false, playWhenReady: 'v' });
  });

  it('a favourite toggles and shows pressed', async () => {
    await page({ commands: { set_blob: () => null } });
    const { EpisodePage } = await import('../src/episode/EpisodePage.jsx');
    render(<EpisodePage episode={EP('a')} tab="transcript" setTab={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: '收藏这一集' }));
    expect(screen.getByRole('button', { name: '取消收藏' }).getAttribute('aria-pressed')).toBe('true');
  });
});

describe('mini bar', () => {
  it.each([
    ['on another page', { kind: 'latest' }, {}, true],
    ['on the playing episode page', { kind: 'episode', id: 'a' }, {}, false],
    ['for a video episode', { kind: 'latest' }, { videoId: 'v' }, false],
  ])('%s shown: %s', async (_n, view, extra, shown) => {
    const p = await page();
    const { default: MiniBar } = await import('../src/listening/MiniBar.jsx');
    p.store.getState().load(EP('a', extra));
    p.store.setState({ view });
    const { container } = render(<MiniBar />);
    expect(!!container.querySelector('.mini-bar')).toBe(shown);
    if (shown) {
      expect(container.textContent).toContain('Episode a');
      expect(container.textContent).toContain('The Long Signal');
      fireEvent.click(container.querySelector('.mini-text'));
      expect(p.store.getState().view).toEqual({ kind: 'episode', id: 'a' });
    }
  });

  it('keeps clear of the side panel on another episode page', async () => {
    const p = await page();
    const { default: MiniBar } = await import('../src/listening/MiniBar.jsx');
    p.store.getState().load(EP('a'));
    p.store.setState({ view: { kind: 'episode', id: 'other' } });
    const { container } = render(<MiniBar />);
    expect(container.querySelector('.mini-bar').style.right).toBe('484px');
  });
});
