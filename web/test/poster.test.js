import { describe, expect, it } from 'vitest';
import { posterUrl, posterMeta, prepareContent, quoteParts, saveName, splitPieces } from '../src/poster/content.js';
import { wrapLines } from '../src/poster/wrap.js';
import { mainSize, posterMetrics } from '../src/poster/render.js';
import { FONTS, THEMES, loadChoice, posterFamily, themeById } from '../src/poster/themes.js';
import { loadWebFont } from '../src/poster/fonts.js';

// Every character is 10 px wide, a blank too: line widths are easy to reason about.
const fakeCtx = (per = 10) => ({ font: '', measureText: (t) => ({ width: [...t].length * per }) });

describe('poster content', () => {
  it.each([
    ['two lines, Chinese and English', '这是中文\nThis is English', { zh: '这是中文', en: 'This is English', needsTranslation: false }],
    ['leading times go', '12:34 这是中文\n1:02:03  And English here', { zh: '这是中文', en: 'And English here', needsTranslation: false }],
    ['English only asks for a translation', 'Only English text here', { zh: '', en: 'Only English text here', needsTranslation: true }],
    ['Chinese holding a long English word', '这个 podcast 真好', { zh: '', en: '这个 podcast 真好', needsTranslation: true }],
    ['one line, Chinese then an English sentence', '我们为什么听播客？ Why do we listen to podcasts', { zh: '我们为什么听播客？', en: 'Why do we listen to podcasts', needsTranslation: false }],
    ['short Latin tail stays', '他说 OK 了 Yes sir', { zh: '他说 OK 了 Yes sir', en: '', needsTranslation: false }],
  ])('%s', (_, text, want) => {
    expect(quoteParts(text)).toEqual(want);
  });

  it('drops empty pieces and splits at runs of line breaks', () => {
    expect(splitPieces('\n\n一\r\n\r\n 二 \n0:05\n')).toEqual(['一', '二']);
  });

  it('translates English once; an unreachable service leaves Chinese empty', async () => {
    const asked = [];
    const ok = await prepareContent('Only English text here', null, null, async (t) => {
      asked.push(t);
      return ['只有英文'];
    });
    expect(asked).toEqual([['Only English text here']]);
    expect(ok.zh).toBe('只有英文');
    const down = await prepareContent('Only English text here', null, { title: 'Ep', showTitle: 'S' }, async () => {
      throw new Error('offline');
    });
    expect(down).toMatchObject({ zh: '', en: 'Only English text here', title: 'Ep', show: 'S' });
  });

  it('asks nothing for a Chinese and English pair', async () => {
    let calls = 0;
    const c = await prepareContent('中文\nEnglish line', null, null, async () => {
      calls++;
      return [''];
    });
    expect(calls).toBe(0);
    expect(c).toMatchObject({ zh: '中文', en: 'English line', url: null, meta: '' });
  });

  it.each([
    ['video with time', { video: 'abc', link: 'https://e.test' }, '1:02', 'https://www.youtube.com/watch?v=abc&t=62s'],
    ['video at zero', { video: 'abc' }, '0:00', 'https://www.youtube.com/watch?v=abc'],
    ['link only', { link: 'https://e.test/1' }, '1:02', 'https://e.test/1'],
    ['neither', {}, '1:02', null],
  ])('the QR address: %s', (_, ep, ts, want) => {
    expect(posterUrl(ep, ts)).toBe(want);
  });

  it('meta and file name', () => {
    const published = new Date(2026, 2, 5, 10).getTime();
    expect(posterMeta({ published }, '12:34')).toBe(`${new Date(published).toLocaleDateString('zh-CN')} · 第 12:34`);
    expect(posterMeta({ published: 0 }, null)).toBe('');
    expect(saveName('一二三四五六七八九十一二三四五六七八九十多余')).toBe('Vernair 摘句 一二三四五六七八九十一二三四五六七八九十');
    expect(saveName('')).toBe('Vernair 摘句');
  });
});

describe('wrapLines', () => {
  it.each([
    ['fits on one line', 'hello world', 200, 5, ['hello world']],
    ['words stay whole', 'aaa bbb ccc', 70, 5, ['aaa bbb', 'ccc']],
    ['blank at the start of a line is skipped', 'aaaaa     bbbbb', 60, 5, ['aaaaa', 'bbbbb']],
    ['CJK breaks anywhere', '一二三四五六七', 30, 5, ['一二三', '四五六', '七']],
    ['closing punctuation pulls the last character down', '一二三，四', 30, 5, ['一二', '三，四']],
    ['ASCII period too', '一二三.', 30, 5, ['一二', '三.']],
    ['a too long text ends in ……', '一二三四五六七八九十', 30, 2, ['一二三', '四……']],
  ])('%s', (_, text, width, limit, want) => {
    expect(wrapLines(fakeCtx(), text, width, limit)).toEqual(want);
  });

  it('shortens the last line until the ellipsis fits', () => {
    const lines = wrapLines(fakeCtx(), '一二三四五六七八九十', 50, 1);
    expect(lines).toEqual(['一二三……']);
  });
});

describe('poster sizes and heights', () => {
  const zh = (n) => '字'.repeat(n);
  it.each([
    [50, 'classic', 62],
    [50, 'magazine', 68],
    [51, 'classic', 54],
    [51, 'magazine', 54],
    [101, 'frame', 46],
    [161, 'cinema', 40],
  ])('a quote of %i characters in %s uses %i', (n, layout, g) => {
    expect(mainSize({ zh: zh(n) }, layout)).toBe(g);
  });

  it('an English-only poster uses the main size minus 6 for its text', () => {
    const m = posterMetrics(fakeCtx(20), { zh: '', en: 'Short English line', title: '', meta: '' }, themeById('paper'), FONTS[0]);
    expect(m.b).toBe(56);
    expect(m.zhLines).toEqual([]);
    expect(m.enLines.length).toBe(1);
  });

  it('a short quote gives 1,350 px with the block centred between band and reserve', () => {
    for (const theme of THEMES) {
      const m = posterMetrics(fakeCtx(20), { zh: '短句', en: '', title: '标题', meta: '' }, theme, FONTS[0]);
      expect(m.H).toBe(1350);
      const D = m.E + 1 * m.zhH + 142 + 46;
      expect(m.D).toBe(D);
      expect(m.A).toBe(m.O + (1350 - m.O - m.R - D) / 2 + m.E);
    }
  });

  it('a long quote grows the canvas and never passes 14 lines', () => {
    const content = { zh: zh(400), en: 'An English line', title: '标题标题', meta: '2026/1/1' };
    const m = posterMetrics(fakeCtx(40), content, themeById('warm'), FONTS[0]);
    expect(m.zhLines.length).toBe(14);
    expect(m.zhLines[13].endsWith('……')).toBe(true);
    expect(m.H).toBe(m.O + m.D + m.R);
    expect(m.D).toBe(80 + 14 * Math.round(40 * 1.68) + 40 + 1 * Math.round(28 * 1.55) + 142 + 46 + 44);
  });

  it('fonts and the remembered choice', () => {
    expect(posterFamily(FONTS.find((f) => f.id === 'sans'))).toMatch(/^"Noto Sans SC", -apple-system/);
    expect(posterFamily(FONTS.find((f) => f.id === 'kai'))).toMatch(/, "Songti SC"/);
    const store = (v) => ({ getItem: () => v });
    expect(loadChoice(store('{"theme":"night","font":"kai"}'))).toEqual({ theme: 'night', font: 'kai' });
    expect(loadChoice(store('not json'))).toEqual({ theme: 'paper', font: 'sys' });
    expect(loadChoice(store('{"theme":"gone"}'))).toEqual({ theme: 'paper', font: 'sys' });
  });
});

describe('fonts the system already has', () => {
  // A font-loading interface that knows only the given local names.
  function fakeFonts(installed) {
    const added = [];
    class Face {
      constructor(family, src, desc) {
        Object.assign(this, { family, src, weight: desc.weight });
      }
      load() {
        const names = [...this.src.matchAll(/local\("([^"]+)"\)/g)].map((m) => m[1]);
        return names.some((n) => installed.includes(n)) ? Promise.resolve(this) : Promise.reject(new Error('no local face'));
      }
    }
    return { env: { FontFace: Face, fonts: { add: (f) => added.push(`${f.family} ${f.weight}`) } }, added };
  }
  const serif = FONTS.find((f) => f.id === 'serif');
  const sheets = () => [...document.head.querySelectorAll('link[rel=stylesheet]')].map((l) => l.href);

  it.each([
    ['regular and bold installed', ['Noto Serif CJK SC', 'Noto Serif CJK SC Bold'], ['Noto Serif SC 500', 'Noto Serif SC 700']],
    // A web view that matches local faces by family finds the bold through the family name.
    ['matched by family only', ['Noto Serif CJK SC'], ['Noto Serif SC 500', 'Noto Serif SC 700']],
  ])('%s: used under the font family, nothing downloaded', async (name, installed, want) => {
    const f = fakeFonts(installed);
    expect(await loadWebFont({ ...serif, id: `serif ${name}` }, '潮汐', 50, f.env)).toBe(true);
    expect(f.added).toEqual(want);
    expect(sheets()).toEqual([]);
  });

  it('without a local copy the stylesheet is fetched, and the limit answers false', async () => {
    const f = fakeFonts(['Noto Sans CJK SC']);
    expect(await loadWebFont({ ...serif, id: 'serif none' }, '潮汐', 50, f.env)).toBe(false);
    expect(f.added).toEqual([]);
    expect(sheets()).toEqual([serif.css]);
  });
});
