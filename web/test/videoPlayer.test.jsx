import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { callsOf, freshPage } from './helpers.js';

afterEach(() => cleanup());
beforeEach(() => localStorage.clear());

const EP = { id: 'yt:v1', showId: 's', title: 'A video', duration: 600, progress: 42, videoId: 'v1', audioUrl: null };
const EMBED = 'http://127.0.0.1:3000';

// A page whose core answers youtube_stream from a queue of answers (an Error rejects).
async function page(answers) {
  const queue = [...answers];
  const p = await freshPage({
    settings: { uiLang: 'zh-CN' },
    commands: {
      youtube_stream: () => {
        const a = queue.shift();
        return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a);
      },
      prepare_youtube: () => null,
    },
  });
  await p.app.appStore.getState().init();
  p.app.stopRefreshSchedule();
  p.app.appStore.getState().load(EP);
  const { default: VideoPlayer } = await import('../src/video/VideoPlayer.jsx');
  return { ...p, VideoPlayer };
}

// What the embed frame posts, as the page receives it.
function fromFrame(frame, data, { origin = EMBED, source = frame.contentWindow } = {}) {
  act(() => window.dispatchEvent(new MessageEvent('message', { data: { tag: 'vernair-yt', ...data }, origin, source })));
}

const streamCalls = (p) => callsOf(p.fake, 'youtube_stream').map((c) => c.args);

describe('video player', () => {
  it('talks to the embed frame only, and error 150 switches to direct playback for good', async () => {
    const p = await page([{ url: 'http://127.0.0.1:9/v.mp4', kind: 'mp4' }]);
    const view = render(<p.VideoPlayer episode={EP} />);
    const frame = view.container.querySelector('iframe');
    expect(frame.getAttribute('src')).toBe(`${EMBED}/yt-embed.html`);
    const sent = [];
    frame.contentWindow.postMessage = (m, origin) => sent.push([m.op, origin, m]);

    // Forged: from the page's own origin, from another window, outside the message set.
    fromFrame(frame, { op: 'hello' }, { origin: 'http://localhost:3000' });
    fromFrame(frame, { op: 'hello' }, { source: window });
    fromFrame(frame, { op: 'invoke' });
    fromFrame(frame, { op: 'error', code: 150 }, { origin: 'http://evil.example' });
    expect(sent).toEqual([]);
    expect(streamCalls(p)).toEqual([]);

    fromFrame(frame, { op: 'hello' });
    expect(sent.map(([op, origin]) => [op, origin])).toEqual([['create', EMBED]]);
    expect(sent[0][2]).toMatchObject({ videoId: 'v1', start: 42 });

    fromFrame(frame, { op: 'error', code: 150 });
    await waitFor(() => expect(view.container.querySelector('video[data-kind="mp4"]')).toBeTruthy());
    expect(streamCalls(p)).toEqual([{ videoId: 'v1', mode: 'proxy-hls', fresh: false }]);
    expect(JSON.parse(localStorage.getItem('vernair-yt-blocked'))).toEqual(['v1']);
    view.unmount();

    // The next open goes direct at once: no frame at all.
    const again = await page([{ url: 'http://127.0.0.1:9/v.mp4', kind: 'mp4' }]);
    localStorage.setItem('vernair-yt-blocked', '["v1"]');
    const second = render(<again.VideoPlayer episode={EP} />);
    expect(second.container.querySelector('iframe')).toBeNull();
    await waitFor(() => expect(second.container.querySelector('video')).toBeTruthy());
    expect(streamCalls(again)).toEqual([{ videoId: 'v1', mode: 'proxy-hls', fresh: false }]);
  });

  it.each([
    [100, '视频不存在或已设为私享，正在改用直连播放…'],
    [101, '作者限制了嵌入播放，正在改用直连播放…'],
    [153, 'YouTube 播放器加载失败（错误 153），正在改用直连播放…'],
  ])('embed error %i shows the switch', async (code, note) => {
    const p = await page([new Promise(() => {})]);
    const view = render(<p.VideoPlayer episode={EP} />);
    fromFrame(view.container.querySelector('iframe'), { op: 'error', code });
    await waitFor(() => expect(screen.getByRole('status').textContent).toContain(note));
  });

  it('shows the error line for other embed errors', async () => {
    const p = await page([]);
    const view = render(<p.VideoPlayer episode={EP} />);
    fromFrame(view.container.querySelector('iframe'), { op: 'error', code: 5 });
    expect(screen.getByRole('alert').textContent).toContain('视频无法播放（错误 5）');
    expect(streamCalls(p)).toEqual([]);
  });

  it('climbs the ladder: hls, fresh hls, fresh mp4, then gives up', async () => {
    localStorage.setItem('vernair-yt-blocked', '["v1"]');
    const p = await page([
      { url: 'http://127.0.0.1:9/a.m3u8', kind: 'hls' },
      { url: 'http://127.0.0.1:9/b.m3u8', kind: 'hls' },
      { url: 'http://127.0.0.1:9/c.mp4', kind: 'mp4' },
    ]);
    const view = render(<p.VideoPlayer episode={EP} />);
    const fail = async (kind) => {
      let v;
      await waitFor(() => {
        v = view.container.querySelector(`video[data-kind="${kind}"]`);
        expect(v).toBeTruthy();
      });
      act(() => v.dispatchEvent(new Event('error')));
    };
    await fail('hls');
    await waitFor(() => expect(streamCalls(p)).toHaveLength(2));
    await fail('hls');
    await waitFor(() => expect(streamCalls(p)).toHaveLength(3));
    await fail('mp4');
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('视频地址失效，请稍后再试'));
    expect(streamCalls(p)).toEqual([
      { videoId: 'v1', mode: 'proxy-hls', fresh: false },
      { videoId: 'v1', mode: 'proxy-hls', fresh: true },
      { videoId: 'v1', mode: 'mp4', fresh: true },
    ]);
  });

  it('starts the element again when a fresh resolution answers the address that failed', async () => {
    localStorage.setItem('vernair-yt-blocked', '["v1"]');
    const same = { url: 'http://127.0.0.1:9/a.m3u8', kind: 'hls' };
    const p = await page([same, same, { url: 'http://127.0.0.1:9/c.mp4', kind: 'mp4' }]);
    // jsdom has no media source extensions: hls.js reports no support, so every HLS stream
    // fails as soon as it is set.
    const view = render(<p.VideoPlayer episode={EP} />);
    await waitFor(() => expect(streamCalls(p).map((c) => c.mode)).toEqual(['proxy-hls', 'proxy-hls', 'mp4']));
    await waitFor(() => expect(view.container.querySelector('video[data-kind="mp4"]')).toBeTruthy());
  });

  it('plays the fresh stream when play was pressed while it was being resolved', async () => {
    localStorage.setItem('vernair-yt-blocked', '["v1"]');
    let answer;
    const fresh = new Promise((r) => {
      answer = r;
    });
    const p = await page([{ url: 'http://127.0.0.1:9/a.m3u8', kind: 'hls' }, fresh]);
    const played = [];
    const spy = vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function () {
      played.push(this.dataset.kind);
      return Promise.resolve();
    });
    // The page serves a waiting play to the next handle of the current episode.
    const undo = (await import('../src/listening/player.js')).installPlayRequests();
    try {
      render(<p.VideoPlayer episode={EP} />);
      // jsdom has no media source extensions: the HLS stream fails at once and a fresh one is asked for.
      await waitFor(() => expect(streamCalls(p)).toHaveLength(2));
      act(() => p.app.appStore.getState().player.toggle());
      await act(async () => answer({ url: 'http://127.0.0.1:9/c.mp4', kind: 'mp4' }));
      await waitFor(() => expect(played).toEqual(['mp4']));
    } finally {
      undo();
      spy.mockRestore();
    }
  });
});
