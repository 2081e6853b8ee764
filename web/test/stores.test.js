import { describe, expect, it } from 'vitest';
import { callsOf, freshPage } from './helpers.js';

const EP = (id) => ({ id, showId: 'show-1', title: `Episode ${id}`, audioUrl: `http://127.0.0.1/${id}.mp3` });
const REC = (id, savedAt = 1) => ({ episodeId: id, path: `/data/downloads/${id}.mp3`, bytes: 1000, savedAt });
const flush = () => new Promise((r) => setTimeout(r, 0));

async function page(options) {
  const p = await freshPage({ settings: { uiLang: 'zh-CN' }, ...options });
  await p.app.appStore.getState().init();
  p.app.stopRefreshSchedule();
  const [downloads, favorites] = await Promise.all([import('../src/listening/downloadsStore.js'), import('../src/listening/favoritesStore.js')]);
  return { ...p, downloads, favorites, store: p.app.appStore };
}

describe('downloads store', () => {
  it('follows offline events of its own downloads and keeps the record when done', async () => {
    let finish;
    const p = await page({
      commands: {
        list_downloads: () => [REC('old')],
        download_episode: ({ episodeId }) => new Promise((r) => { finish = () => r(REC(episodeId, Date.now())); }),
      },
    });
    await p.downloads.initDownloads();
    const d = p.downloads.downloadsStore;
    expect(Object.keys(d.getState().saved)).toEqual(['old']);
    const run = p.downloads.startDownload(EP('e1'));
    p.downloads.startDownload(EP('e1'));
    expect(callsOf(p.fake, 'download_episode')).toHaveLength(1);
    expect(d.getState().active).toEqual({ e1: 0 });
    p.fake.emit('offline', { episodeId: 'e1', progress: 0.4 });
    p.fake.emit('offline', { episodeId: 'other', progress: 0.9 });
    expect(d.getState().active).toEqual({ e1: 0.4 });
    p.fake.emit('offline', { episodeId: 'e1', progress: null });
    expect(d.getState().active).toEqual({ e1: null });
    finish();
    await run;
    expect(d.getState().active).toEqual({});
    expect(p.downloads.isDownloaded('e1')).toBe(true);
    expect(p.store.getState().toast).toBe('已下载，没有网络也能听');
    expect(p.downloads.mediaSource(EP('e1'))).toBe(`asset://localhost/${encodeURIComponent('/data/downloads/e1.mp3')}`);
    expect(p.downloads.mediaSource(EP('e2'))).toBe('http://127.0.0.1/e2.mp3');
  });

  it.each([
    ['cancelled', '已取消', null],
    ['failed', '下载失败（404）', '下载没有完成：下载失败（404）'],
  ])('a %s download leaves no entry', async (_n, message, toast) => {
    const p = await page({ commands: { download_episode: () => Promise.reject(message) } });
    await p.downloads.startDownload(EP('e1'));
    expect(p.downloads.downloadsStore.getState().active).toEqual({});
    expect(p.store.getState().toast).toBe(toast);
  });

  it('cancelling sends the job id', async () => {
    const p = await page();
    p.downloads.cancelDownload('e1');
    expect(callsOf(p.fake, 'cancel_job').map((c) => c.args)).toEqual([{ id: 'dl:e1' }]);
  });

  it('a failed delete keeps the entry and shows why; a good one drops it', async () => {
    let refuse = true;
    const p = await page({
      commands: {
        list_downloads: () => [REC('a'), REC('b')],
        delete_download: () => (refuse ? Promise.reject('没有权限删除文件') : null),
        clear_downloads: () => null,
      },
    });
    await p.downloads.loadDownloads();
    expect(await p.downloads.removeDownload('a')).toBe(false);
    expect(p.downloads.isDownloaded('a')).toBe(true);
    expect(p.store.getState().toast).toBe('没能删除下载：没有权限删除文件');
    refuse = false;
    expect(await p.downloads.removeDownload('a')).toBe(true);
    expect(Object.keys(p.downloads.downloadsStore.getState().saved)).toEqual(['b']);
    await p.downloads.removeAllDownloads();
    expect(p.downloads.downloadsStore.getState().saved).toEqual({});
  });

  it('a failing list counts as none', async () => {
    const p = await page({ commands: { list_downloads: () => Promise.reject('数据库出错') } });
    await p.downloads.loadDownloads();
    expect(p.downloads.downloadsStore.getState().saved).toEqual({});
  });
});

describe('favourites', () => {
  it('adds newest first, removes, and adds again with a new time', async () => {
    const p = await page({ commands: { get_blob: () => JSON.stringify([{ id: 'x', at: 5 }]), set_blob: () => null } });
    await p.favorites.loadFavorites();
    const f = p.favorites.favoritesStore;
    await p.favorites.toggleFavorite(EP('a'));
    expect(f.getState().favorites.map((e) => e.id)).toEqual(['a', 'x']);
    expect(p.store.getState().toast).toBe('已收藏，在首页「接下来听」里能找到');
    const firstAt = f.getState().favorites[0].at;
    await p.favorites.toggleFavorite(EP('a'));
    expect(f.getState().favorites.map((e) => e.id)).toEqual(['x']);
    expect(p.store.getState().toast).toBe('已取消收藏');
    await new Promise((r) => setTimeout(r, 3));
    await p.favorites.toggleFavorite(EP('a'));
    expect(f.getState().favorites[0].id).toBe('a');
    expect(f.getState().favorites[0].at).toBeGreaterThan(firstAt);
    const last = callsOf(p.fake, 'set_blob').at(-1).args;
    expect(last).toMatchObject({ episodeId: '_app', kind: 'favorites' });
    expect(JSON.parse(last.data).map((e) => e.id)).toEqual(['a', 'x']);
  });

  it.each([
    ['an addition', [], ['x'], '没能收藏：磁盘已满'],
    ['a removal', [{ id: 'a', at: 1 }, { id: 'x', at: 0 }], ['a', 'x'], '没能取消收藏：磁盘已满'],
  ])('a failed write rolls back %s and says so', async (_n, stored, want, toast) => {
    const start = stored.length ? stored : [{ id: 'x', at: 0 }];
    const p = await page({ commands: { get_blob: () => JSON.stringify(start), set_blob: () => Promise.reject('磁盘已满') } });
    await p.favorites.loadFavorites();
    await p.favorites.toggleFavorite(EP('a'));
    expect(p.favorites.favoritesStore.getState().favorites.map((e) => e.id)).toEqual(want);
    expect(p.store.getState().toast).toBe(toast);
  });

  it.each([['null', () => null], ['broken', () => '{oops'], ['failing', () => Promise.reject('数据库出错')]])('a %s blob leaves the list empty', async (_n, answer) => {
    const p = await page({ commands: { get_blob: answer } });
    await p.favorites.loadFavorites();
    await flush();
    expect(p.favorites.favoritesStore.getState().favorites).toEqual([]);
  });
});
