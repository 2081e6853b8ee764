import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LAYOUT_KEY, createLayoutStore, sidebarWidth } from '../src/shared/layoutStore.js';

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

const values = (s) => {
  const { sidebar, sideOpen, panel, panelOpen } = s.getState();
  return { sidebar, sideOpen, panel, panelOpen };
};

describe('layout store', () => {
  it.each([
    ['nothing stored', null, { sidebar: 220, sideOpen: true, panel: 460, panelOpen: true }],
    ['only panel stored', '{"panel":600}', { sidebar: 220, sideOpen: true, panel: 600, panelOpen: true }],
    ['everything stored', '{"sidebar":300,"sideOpen":false,"panel":400,"panelOpen":false}', { sidebar: 300, sideOpen: false, panel: 400, panelOpen: false }],
    ['unreadable text', '{oops', { sidebar: 220, sideOpen: true, panel: 460, panelOpen: true }],
    ['a list', '[1,2]', { sidebar: 220, sideOpen: true, panel: 460, panelOpen: true }],
  ])('loads %s', (_, raw, want) => {
    if (raw !== null) localStorage.setItem(LAYOUT_KEY, raw);
    expect(values(createLayoutStore())).toEqual(want);
  });

  it('changes at once and writes the four values 300 ms after the last change', () => {
    const s = createLayoutStore();
    s.getState().put({ sidebar: 250 });
    vi.advanceTimersByTime(200);
    s.getState().put({ sideOpen: false });
    expect(values(s)).toMatchObject({ sidebar: 250, sideOpen: false });
    vi.advanceTimersByTime(299);
    expect(localStorage.getItem(LAYOUT_KEY)).toBeNull();
    vi.advanceTimersByTime(1);
    expect(JSON.parse(localStorage.getItem(LAYOUT_KEY))).toEqual({ sidebar: 250, sideOpen: false, panel: 460, panelOpen: true });
    expect(sidebarWidth(s.getState())).toBe(72);
  });

  it('ignores a failing write', () => {
    const s = createLayoutStore();
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    s.getState().put({ panel: 500 });
    expect(() => vi.advanceTimersByTime(300)).not.toThrow();
    expect(s.getState().panel).toBe(500);
    spy.mockRestore();
  });
});
