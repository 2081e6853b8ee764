import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { isEmbedBlocked, markEmbedBlocked } from '../src/video/blocked.js';
import { watchUrl, startSeconds, posterUrls } from '../src/video/youtubeLinks.js';
import { embedErrorAction, posterShown } from '../src/video/embedErrors.js';
import { nextStep, freshLadder, STREAM_EXPIRED, hlsMode } from '../src/video/ladder.js';
import { dockPlacement, samePlacement, placementStyle } from '../src/video/dockPlacement.js';
import { loadHls } from '../src/video/hlsLoader.js';

describe('embed-blocked list', () => {
  beforeEach(() => localStorage.clear());

  it('remembers ids once and keeps the newest 500', () => {
    for (let i = 0; i < 505; i++) markEmbedBlocked(`v${i}`);
    markEmbedBlocked('v504');
    markEmbedBlocked('v300');
    const list = JSON.parse(localStorage.getItem('vernair-yt-blocked'));
    expect(list).toHaveLength(500);
    expect(new Set(list).size).toBe(500);
    expect(list[0]).toBe('v5');
    expect(list.at(-1)).toBe('v504');
    expect(isEmbedBlocked('v4')).toBe(false);
    expect(isEmbedBlocked('v5')).toBe(true);
  });

  it.each([
    ['not json', '{oops'],
    ['not a list', '{"a":1}'],
    ['null', 'null'],
  ])('reads %s as an empty list and recovers on the next add', (_, raw) => {
    localStorage.setItem('vernair-yt-blocked', raw);
    expect(isEmbedBlocked('abc')).toBe(false);
    markEmbedBlocked('abc');
    expect(JSON.parse(localStorage.getItem('vernair-yt-blocked'))).toEqual(['abc']);
  });

  it('ignores empty ids', () => {
    markEmbedBlocked('');
    markEmbedBlocked(undefined);
    expect(localStorage.getItem('vernair-yt-blocked')).toBeNull();
    expect(isEmbedBlocked('')).toBe(false);
  });
});

describe('watch address and start', () => {
  it.each([
    [0, 'https://www.youtube.com/watch?v=abc'],
    [5, 'https://www.youtube.com/watch?v=abc'],
    [5.9, 'https://www.youtube.com/watch?v=abc'],
    [6, 'https://www.youtube.com/watch?v=abc&t=6s'],
    [754.8, 'https://www.youtube.com/watch?v=abc&t=754s'],
    [NaN, 'https://www.youtube.com/watch?v=abc'],
    [undefined, 'https://www.youtube.com/watch?v=abc'],
  ])('at %s s', (pos, url) => {
    expect(watchUrl('abc', pos)).toBe(url);
  });

  it('escapes the id and uses the given host', () => {
    expect(watchUrl('a&b', 61, 'http://127.0.0.1:9')).toBe('http://127.0.0.1:9/watch?v=a%26b&t=61s');
    expect(startSeconds(12.7)).toBe(12);
    expect(posterUrls('xyz')).toEqual({
      first: 'https://i.ytimg.com/vi/xyz/maxresdefault.jpg',
      fallback: 'https://i.ytimg.com/vi/xyz/hqdefault.jpg',
    });
  });
});

describe('outside hosts from the shell', () => {
  afterEach(() => {
    delete window.__vernair;
  });

  it.each([
    ['the shell\'s hosts', { youtube: 'http://127.0.0.1:9/youtube', 'youtube-image': 'http://127.0.0.1:9/img/' }, 'http://127.0.0.1:9/youtube', 'http://127.0.0.1:9/img'],
    ['no services from the shell', undefined, 'https://www.youtube.com', 'https://i.ytimg.com'],
    ['something that is no web address', { youtube: 'javascript:alert(1)', 'youtube-image': 7 }, 'https://www.youtube.com', 'https://i.ytimg.com'],
  ])('%s', (_, services, web, images) => {
    window.__vernair = { services };
    expect(watchUrl('abc', 61)).toBe(`${web}/watch?v=abc&t=61s`);
    expect(posterUrls('abc').first).toBe(`${images}/vi/abc/maxresdefault.jpg`);
  });
});

describe('embed error codes', () => {
  it.each([
    [100, false, '视频不存在或已设为私享', undefined],
    [101, true, '作者限制了嵌入播放', undefined],
    [150, true, '作者限制了嵌入播放', undefined],
    [152, false, 'YouTube 播放器加载失败（错误 152）', undefined],
    [153, false, 'YouTube 播放器加载失败（错误 153）', undefined],
    [2, false, null, '视频无法播放（错误 2）'],
    [5, false, null, '视频无法播放（错误 5）'],
  ])('%i', (code, blocked, direct, line) => {
    const a = embedErrorAction(code);
    expect(a.blocked).toBe(blocked);
    expect(a.direct).toBe(direct);
    expect(a.line).toBe(line);
  });

  it.each([
    [-1, true],
    [0, true],
    [1, false],
    [2, false],
    [3, false],
    [5, true],
  ])('poster in state %i: %s', (s, shown) => expect(posterShown(s)).toBe(shown));
});

describe('failure ladder', () => {
  // Each walk: the kinds of the streams that fail one after another, and what follows each.
  const walk = (kinds, mode = 'proxy-hls') => {
    let tried = freshLadder();
    return kinds.map((k) => {
      const step = nextStep(tried, k, mode);
      tried = step.tried;
      return step.error ?? step.fresh.mode;
    });
  };

  it.each([
    ['hls three times', ['hls', 'hls', 'mp4'], ['proxy-hls', 'mp4', STREAM_EXPIRED]],
    ['mp4 twice', ['mp4', 'mp4'], ['mp4', STREAM_EXPIRED]],
    ['hls, then fresh hls answered mp4', ['hls', 'mp4', 'mp4'], ['proxy-hls', 'mp4', STREAM_EXPIRED]],
    ['mp4, then an hls answer to the mp4 request', ['mp4', 'hls'], ['mp4', STREAM_EXPIRED]],
  ])('%s', (_, kinds, expected) => {
    expect(walk(kinds)).toEqual(expected);
  });

  it('keeps the HLS mode of the first resolution', () => {
    expect(walk(['hls'], 'native-hls')).toEqual(['native-hls']);
  });

  it('picks the proxy where the view has no HLS of its own', () => {
    expect(hlsMode({ canPlayType: () => '' })).toBe('proxy-hls');
    expect(hlsMode({ canPlayType: () => 'maybe' })).toBe('native-hls');
  });
});

describe('dock placement', () => {
  const column = { top: 100, bottom: 700 };
  it.each([
    ['inside the column', { left: 10, top: 200, width: 640, height: 360 }, [0, 0]],
    ['above the column top', { left: 10, top: 40, width: 640, height: 360 }, [60, 0]],
    ['below the column bottom', { left: 10, top: 500, width: 640, height: 360 }, [0, 160]],
    ['taller than the column', { left: 10, top: 50, width: 640, height: 700 }, [50, 50]],
    ['scrolled out above', { left: 10, top: -400, width: 640, height: 360 }, [360, 0]],
    ['scrolled out below', { left: 10, top: 900, width: 640, height: 360 }, [0, 360]],
  ])('%s', (_, box, [clipTop, clipBottom]) => {
    const p = dockPlacement(box, column);
    expect([p.clipTop, p.clipBottom]).toEqual([clipTop, clipBottom]);
    expect(p.clipTop + p.clipBottom).toBeLessThanOrEqual(p.height);
  });

  it('rounds corners only when clipped and compares all six numbers', () => {
    const a = dockPlacement({ left: 0.4, top: 200, width: 640, height: 360 }, column);
    expect(placementStyle(a).clipPath).toBe('none');
    const b = dockPlacement({ left: 0, top: 40, width: 640, height: 360 }, column);
    expect(placementStyle(b).clipPath).toBe('inset(60px 0px 0px 0px round 12px)');
    expect(samePlacement(a, { ...a })).toBe(true);
    expect(samePlacement(a, { ...a, clipBottom: 1 })).toBe(false);
    expect(samePlacement(a, null)).toBe(false);
  });
});

describe('hls.js loader', () => {
  it('loads the library once', async () => {
    const [a, b] = await Promise.all([loadHls(), loadHls()]);
    expect(a).toBe(b);
    expect(typeof a.isSupported).toBe('function');
  });
});
