import { afterEach, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { freshPage } from './helpers.js';

afterEach(() => cleanup());

// A fresh page with its stores started and the dock's two components.
async function dockPage() {
  const p = await freshPage({ settings: { uiLang: 'zh-CN' }, commands: { prepare_youtube: () => null } });
  await p.app.appStore.getState().init();
  p.app.stopRefreshSchedule();
  const { default: VideoDock } = await import('../src/video/VideoDock.jsx');
  const { default: VideoSlot } = await import('../src/video/VideoSlot.jsx');
  return { p, store: p.app.appStore, VideoDock, VideoSlot };
}

const EP = (id) => ({ id, showId: 's', title: id, duration: 600, progress: 0, videoId: `v-${id}`, audioUrl: null });

it('floats a playing video when its page goes, pauses it on close, drops it for another episode', async () => {
  const { store, VideoDock, VideoSlot } = await dockPage();
  const { dockStore, installDockRules } = await import('../src/video/dockStore.js');
  const { toggleTheater } = await import('../src/video/theater.js');
  installDockRules();
  const toggles = [];
  const handle = { episodeId: 'a', toggle: () => toggles.push('a'), play() {}, seek() {}, setRate() {} };

  expect(toggleTheater(true)).toBe(false);
  const page = render(<VideoSlot episode={EP('a')} />);
  const dock = render(<VideoDock />);
  expect(dock.container.querySelector('.video-dock').dataset.mode).toBe('docked');
  let on;
  act(() => {
    on = toggleTheater(true);
  });
  expect(on).toBe(true);
  expect(dock.container.querySelector('.video-dock').dataset.mode).toBe('theater');
  act(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  expect(store.getState().theater).toBe(false);

  act(() => {
    store.getState().load(EP('a'));
    store.setState({ player: handle, playing: true });
  });
  page.unmount();
  expect(dockStore.getState().floating?.episode.id).toBe('a');
  expect(dock.container.querySelector('.video-dock').dataset.mode).toBe('floating');
  act(() => {
    store.setState({ player: handle, playing: true });
  });
  fireEvent.click(screen.getByRole('button', { name: '停止播放并关闭' }));
  expect(toggles).toEqual(['a']);
  expect(dock.container.querySelector('.video-dock')).toBeNull();

  // Paused when the page goes: nothing floats.
  const again = render(<VideoSlot episode={EP('a')} />);
  act(() => store.setState({ playing: false }));
  again.unmount();
  expect(dockStore.getState().floating).toBeNull();

  // Another episode made current closes the floating window.
  const third = render(<VideoSlot episode={EP('a')} />);
  act(() => store.setState({ playing: true }));
  third.unmount();
  expect(dockStore.getState().floating).not.toBeNull();
  act(() => store.getState().load(EP('b')));
  expect(dockStore.getState().floating).toBeNull();
});

it('lays the page\'s overlay over the video, docked and floating', async () => {
  const { store, VideoDock, VideoSlot } = await dockPage();
  const overlay = <span className="subs-probe">line over the picture</span>;
  const page = render(<VideoSlot episode={EP('c')} overlay={overlay} />);
  const dock = render(<VideoDock />);
  const probe = () => dock.container.querySelector('.video-dock .video-overlay .subs-probe')?.textContent;
  expect(probe()).toBe('line over the picture');

  // A new overlay from the page replaces the old one.
  page.rerender(<VideoSlot episode={EP('c')} overlay={<span className="subs-probe">the next line</span>} />);
  expect(probe()).toBe('the next line');

  act(() => {
    store.getState().load(EP('c'));
    store.setState({ playing: true });
  });
  page.unmount();
  expect(dock.container.querySelector('.video-dock').dataset.mode).toBe('floating');
  expect(probe()).toBe('the next line');
});
