import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { callsOf, freshPage } from './helpers.js';
import { cassetteStep, CASSETTE_CODE } from '../src/frame/cassette.js';

// A fake updater whose check and download answer as each case says.
function fakeUpdater({ update = null, fail, total, chunks = [], downloadFails } = {}) {
  const log = [];
  return {
    log,
    check: async () => {
      log.push('check');
      if (fail) throw new Error(fail);
      return update;
    },
    download: async (_u, onEvent) => {
      log.push('download');
      onEvent({ event: 'Started', data: total === undefined ? {} : { contentLength: total } });
      for (const c of chunks) onEvent({ event: 'Progress', data: { chunkLength: c } });
      if (downloadFails) throw new Error(downloadFails);
      onEvent({ event: 'Finished' });
      return 'bytes';
    },
    install: async (_u, bytes) => log.push(`install ${bytes}`),
  };
}

async function page(autoUpdate, updater) {
  const p = await freshPage();
  const u = await import('../src/updates/updateStore.js');
  const phases = [];
  u.updateStore.subscribe((s, prev) => {
    if (s.phase !== prev.phase) phases.push(s.phase);
  });
  const relaunch = vi.fn(async () => {});
  u.setUpdaterDeps({ updater: () => updater, relaunch, autoUpdate: () => autoUpdate });
  return { ...p, u, phases, relaunch };
}

describe('the updater phases', () => {
  it.each([
    ['automatic, nothing found', false, {}, false, ['checking', 'idle'], false],
    ['manual, nothing found', false, {}, true, ['checking', 'latest'], true],
    ['automatic failure is silent', true, { fail: 'boom' }, false, ['checking', 'idle'], true],
    ['manual failure shows', false, { fail: 'boom' }, true, ['checking', 'error'], true],
    ['found, autoUpdate off, waits', false, { update: { version: '0.3.0', body: 'n' } }, false, ['checking', 'available'], false],
    ['found by the schedule, downloads quietly', true, { update: { version: '0.3.0' }, total: 10, chunks: [4, 6] }, false, ['checking', 'available', 'downloading', 'ready'], true],
    ['quiet download failure offers the update', true, { update: { version: '0.3.0' }, downloadFails: 'net' }, false, ['checking', 'available', 'downloading', 'available'], true],
    ['manual download failure shows', true, { update: { version: '0.3.0' }, downloadFails: 'net' }, true, ['checking', 'available', 'downloading', 'error'], true],
  ])('%s', async (_, auto, opts, manual, want, uiCheck) => {
    const { u, phases, fake } = await page(auto, fakeUpdater(opts));
    await u.checkForUpdate(manual);
    expect(phases).toEqual(want);
    expect(callsOf(fake, 'ui_check').length).toBe(uiCheck ? 1 : 0);
    expect(callsOf(fake, 'refresh_config').length).toBe(1);
  });

  it('a quiet download shows no card until ready; progress follows the chunks', async () => {
    const up = fakeUpdater({ update: { version: '0.3.0' }, total: 10, chunks: [4, 6] });
    const { u } = await page(true, up);
    const seen = [];
    u.updateStore.subscribe((s) => seen.push([s.phase, s.progress, u.cardVisible(s)]));
    await u.checkForUpdate(false);
    expect(seen.filter(([p]) => p === 'downloading').every(([, , card]) => card === false)).toBe(true);
    expect(seen.map(([, p]) => p).filter((p) => p !== null)).toContain(0.4);
    expect(u.cardVisible(u.updateStore.getState())).toBe(true);
  });

  it('without a length the progress stays unknown', async () => {
    const { u } = await page(false, fakeUpdater({ update: { version: '1' }, chunks: [5, 5] }));
    await u.checkForUpdate(true);
    const seen = [];
    u.updateStore.subscribe((s) => seen.push(s.progress));
    await u.downloadUpdate(false);
    expect(seen.every((p) => p === null)).toBe(true);
  });

  it('"更新并重启" downloads first, then installs and restarts', async () => {
    const up = fakeUpdater({ update: { version: '0.3.0' }, total: 4, chunks: [4] });
    const { u, phases, relaunch } = await page(false, up);
    await u.checkForUpdate(true);
    await u.installUpdate();
    expect(phases).toEqual(['checking', 'available', 'downloading', 'ready', 'installing']);
    expect(up.log).toEqual(['check', 'download', 'install bytes']);
    expect(relaunch).toHaveBeenCalledOnce();
  });

  it('no second check while one is busy; closing hides the card for that version only', async () => {
    const { u } = await page(false, fakeUpdater({ update: { version: '0.3.0' } }));
    await u.checkForUpdate(true);
    u.updateStore.setState({ phase: 'ready' });
    await u.checkForUpdate(true);
    expect(u.updateStore.getState().phase).toBe('ready');
    u.dismissUpdate();
    expect(u.cardVisible(u.updateStore.getState())).toBe(false);
    u.updateStore.setState({ version: '0.4.0' });
    expect(u.cardVisible(u.updateStore.getState())).toBe(true);
  });

  it('the shell updater: download and install in one step', async () => {
    const events = [];
    const shellLike = {
      check: async () => ({ version: '0.3.0' }),
      downloadAndInstall: async (onEvent) => {
        onEvent({ event: 'Started', data: { contentLength: 2 } });
        onEvent({ event: 'Progress', data: { chunkLength: 2 } });
        events.push('installed');
      },
    };
    const { u, relaunch } = await page(false, shellLike);
    await u.checkForUpdate(true);
    await u.installUpdate();
    expect(events).toEqual(['installed']);
    expect(relaunch).toHaveBeenCalledOnce();
  });
});

describe('the schedule', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  it('checks 10 s after start, then every 6 hours', async () => {
    const up = fakeUpdater();
    const { u } = await page(false, up);
    const stop = u.startUpdateSchedule();
    await vi.advanceTimersByTimeAsync(9_999);
    expect(up.log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(up.log).toEqual(['check']);
    await vi.advanceTimersByTimeAsync(21_600_000);
    expect(up.log).toEqual(['check', 'check']);
    stop();
  });
});

describe('the cassette code', () => {
  const run = (keys) => {
    let pos = 0;
    let done = 0;
    for (const k of keys) {
      const r = cassetteStep(pos, k);
      pos = r.pos;
      if (r.done) done++;
    }
    return done;
  };
  const up = 'ArrowUp';
  it.each([
    ['the code', CASSETTE_CODE, 1],
    ['upper-case letters', [...CASSETTE_CODE.slice(0, 8), 'B', 'A'], 1],
    ['three ArrowUps first', [up, ...CASSETTE_CODE], 1],
    ['twice in a row', [...CASSETTE_CODE, ...CASSETTE_CODE], 2],
    ['a wrong key in the middle', [...CASSETTE_CODE.slice(0, 5), 'x', ...CASSETTE_CODE.slice(5)], 0],
    ['an ArrowUp in the middle restarts', [...CASSETTE_CODE.slice(0, 6), ...CASSETTE_CODE], 1],
  ])('%s', (_, keys, n) => {
    expect(run(keys)).toBe(n);
  });
});
