import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../src/shared/i18n.js';
import {
  formatBytes,
  formatClock,
  formatDuration,
  formatRelativeDate,
  htmlToText,
  monthLabel,
  parseClock,
  yearMonthLabel,
} from '../src/shared/format.js';

afterEach(() => setLanguage('zh-CN'));

describe('clock', () => {
  it.each([
    [0, '0:00'],
    [59.9, '0:59'],
    [61, '1:01'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [36125, '10:02:05'],
    [-5, '0:00'],
    [undefined, '0:00'],
  ])('formatClock(%s) = %s', (s, want) => expect(formatClock(s)).toBe(want));

  it.each([
    ['1:02:03', 3723],
    ['2:05', 125],
    ['10', null],
    ['1:xx', null],
    ['1:2:3:4', null],
    ['', null],
  ])('parseClock(%j) = %s', (s, want) => expect(parseClock(s)).toBe(want));
});

describe('formatDuration', () => {
  it.each([
    ['zh-CN', 0, ''],
    ['zh-CN', undefined, ''],
    ['zh-CN', 3570, '1 小时 0 分'],
    ['zh-CN', 1500, '25 分钟'],
    ['zh-CN', 5400, '1 小时 30 分'],
    ['en', 5400, '1 h 30 min'],
    ['ja', 600, '10 分'],
  ])('%s %s', (lang, s, want) => {
    setLanguage(lang);
    expect(formatDuration(s)).toBe(want);
  });
});

describe('formatRelativeDate', () => {
  const now = new Date(2026, 5, 15, 12, 0).getTime();
  it.each([
    ['zh-CN', undefined, ''],
    ['zh-CN', new Date(2026, 5, 15, 1, 0).getTime(), '今天'],
    ['zh-CN', new Date(2026, 5, 14, 23, 0).getTime(), '昨天'],
    ['zh-CN', new Date(2026, 5, 13, 13, 0).getTime(), '昨天'],
    ['zh-CN', new Date(2026, 5, 11, 12, 0).getTime(), '4 天前'],
    ['en', new Date(2026, 5, 11, 12, 0).getTime(), '4 days ago'],
    ['zh-CN', new Date(2026, 2, 3).getTime(), '3月3日'],
    ['zh-CN', new Date(2024, 10, 9).getTime(), '2024/11/9'],
    ['en', new Date(2026, 2, 3).getTime(), 'Mar 3'],
    ['en', new Date(2024, 10, 9).getTime(), '11/9/2024'],
  ])('%s %s', (lang, t, want) => {
    setLanguage(lang);
    expect(formatRelativeDate(t, now)).toBe(want);
  });
});

describe('month labels', () => {
  it('are Chinese in zh-CN and use the web view names elsewhere', () => {
    expect(monthLabel(3)).toBe('3月');
    expect(monthLabel(3, true)).toBe('3 月');
    expect(yearMonthLabel(3, 2026)).toBe('2026 年 3 月');
    expect(yearMonthLabel(3)).toBe('3 月');
    setLanguage('en');
    expect(monthLabel(3)).toBe('Mar');
    expect(yearMonthLabel(3, 2026)).toBe('March 2026');
    expect(yearMonthLabel(3)).toBe('March');
  });
});

it.each([
  [0, '1 KB'],
  [100, '1 KB'],
  [1536, '2 KB'],
  [1024 ** 2, '1 MB'],
  [5.6 * 1024 ** 2, '6 MB'],
  [1024 ** 3, '1.0 GB'],
  [1.25 * 1024 ** 3, '1.3 GB'],
])('formatBytes(%s) = %s', (b, want) => expect(formatBytes(b)).toBe(want));

describe('htmlToText', () => {
  it.each([
    ['', ''],
    ['<p>One</p><p>Two</p>', 'One\nTwo'],
    ['a<br>b<br/>c', 'a\nb\nc'],
    ['<ul><li>x</li><li>y</li></ul>', 'x\ny'],
    ['<p>a</p><br><br><br><p>b</p>', 'a\n\nb'],
    ['<h2>T</h2>body &amp; more', 'T\nbody & more'],
    ['  <div>pad</div>  ', 'pad'],
  ])('%j', (html, want) => expect(htmlToText(html)).toBe(want));

  it('never runs or loads anything from the markup', () => {
    window.__pwned = false;
    const out = htmlToText('<img src="x" onerror="window.__pwned=true"><script>window.__pwned=true</script>ok');
    expect(out).toBe('ok');
    expect(window.__pwned).toBe(false);
    expect(document.querySelector('img[src="x"]')).toBeNull();
  });
});
