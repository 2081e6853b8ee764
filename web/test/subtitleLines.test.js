import { describe, expect, it } from 'vitest';
import { callsOf, freshPage } from './helpers.js';
import {
  audioSubtitle,
  currentLineIndex,
  displayPieces,
  highlightParts,
  overlayLine,
  searchHits,
  translationIndex,
} from '../src/subtitles/subtitleLines.js';

describe('current line', () => {
  const segs = [0, 6.1, 12.1].map((start) => ({ start, end: start + 5, text: String(start) }));
  it.each([
    [-1, -1],
    [0, 0],
    [6.0, 1],
    [12.0, 2],
    [11.9, 1],
    [99, 2],
  ])('at %s s → %s', (t, want) => {
    expect(currentLineIndex(segs, t)).toBe(want);
  });
  it('is none without lines', () => expect(currentLineIndex([], 3)).toBe(-1));
});

describe('display pieces', () => {
  const words = (n, w = 'word') => Array.from({ length: n }, () => w).join(' ');

  it('cuts a 150-character line at its comma, then at 80 characters', () => {
    const head = `${words(10)},`; // 50 characters with the comma
    const line = `${head} ${words(19)} and the end.`;
    expect(line.length).toBeGreaterThan(140);
    const pieces = displayPieces(line, false);
    expect(pieces).toHaveLength(3);
    expect(pieces[0]).toBe(head);
    expect(pieces[1].length).toBeLessThanOrEqual(80);
    expect(`${pieces[1]} ${pieces[2]}`).toBe(line.slice(head.length + 1));
    expect(pieces[2].endsWith('end.')).toBe(true);
  });

  it.each([
    ['keeps abbreviations inside a sentence', 'Mr. Smith went to the U.S. today. Then he left.', ['Mr. Smith went to the U.S. today.', 'Then he left.']],
    ['a full stop before a lower-case word is no end', 'It costs 3. and more words follow here.', ['It costs 3. and more words follow here.']],
    ['short clauses stay together', 'Yes, no, maybe.', ['Yes, no, maybe.']],
    ['a sentence end with a closing quote', '"Stop." He did.', ['"Stop."', 'He did.']],
    ['empty text is one piece', '', ['']],
  ])('%s', (_, s, want) => {
    expect(displayPieces(s, false)).toEqual(want);
  });

  it.each([
    ['sentences', '今天我们聊聊人工智能。它改变了很多事情！', ['今天我们聊聊人工智能。', '它改变了很多事情！']],
    ['commas close a long enough piece', '这是一个比较长的句子开头部分，后面还有内容', ['这是一个比较长的句子开头部分，', '后面还有内容']],
    ['a decimal point is no break', '增长了3.5个百分点。', ['增长了3.5个百分点。']],
    ['the maximum of 30', '一二三四五六七八九十、一二三四五六七八九十、一二三四五六七八九十、一二三', ['一二三四五六七八九十、一二三四五六七八九十、', '一二三四五六七八九十、一二三']],
  ])('Chinese: %s', (_, s, want) => {
    expect(displayPieces(s, true)).toEqual(want);
  });
});

describe('audio subtitles', () => {
  const src = 'First part of the line is here, and it keeps going a while. Second sentence comes next in line. Third sentence is also right here. Fourth and final sentence ends it.';
  const seg = { start: 0, end: 40, text: src };

  it('maps two translation pieces onto four source pieces', () => {
    const pieces = displayPieces(src, false);
    expect(pieces).toHaveLength(4);
    expect([0, 1, 2, 3].map((i) => translationIndex(i, 4, 2))).toEqual([0, 0, 1, 1]);
    const zh = '第一部分很长很长很长很长很长很长很长。第二部分也很长很长很长很长很长很长。';
    expect(displayPieces(zh, true)).toHaveLength(2);
    expect(audioSubtitle([seg], [zh], 1).current.zh).toMatch(/^第一部分/);
    expect(audioSubtitle([seg], [zh], 39).current.zh).toMatch(/^第二部分/);
    expect(audioSubtitle([seg], [zh], 39).current.src).toBe(pieces[3]);
  });

  it('shows the first line before it starts and the next segment at the last piece', () => {
    const segs = [
      { start: 5, end: 7, text: 'Hello there.' },
      { start: 8, end: 9, text: '你好，世界。' },
    ];
    const before = audioSubtitle(segs, [], 0);
    expect(before.current).toEqual({ src: 'Hello there.', zh: null });
    expect(before.next).toEqual({ src: '你好，世界。', zh: null });
    expect(audioSubtitle(segs, [], 8.5).next).toBeNull();
  });
});

describe('video overlay', () => {
  const segs = [
    { start: 0, end: 3, text: 'One.' },
    { start: 10, end: 12, text: 'Two.' },
  ];
  it.each([
    [1, 'One.'],
    [4.4, 'One.'],
    [5, null],
    [11, 'Two.'],
    [14, null],
  ])('at %s s → %s', (t, want) => {
    expect(overlayLine(segs, ['一。', null], t)?.src ?? null).toBe(want);
  });
  it('carries the translation', () => expect(overlayLine(segs, ['一。'], 1)).toEqual({ src: 'One.', zh: '一。' }));
});

describe('search', () => {
  const segs = ['The cat sat', 'A dog', 'CATS everywhere', 'nothing', 'bird'].map((text, i) => ({ start: i, end: i + 1, text }));
  it('matches source or translation, ignoring case', () => {
    expect(searchHits(segs, [null, '一只猫', null], 'cat')).toEqual([0, 2]);
    expect(searchHits(segs, [null, '一只猫'], '猫')).toEqual([1]);
    expect(searchHits(segs, [], '')).toEqual([]);
  });
  it('highlights the first occurrence', () => {
    expect(highlightParts('Cat and cat', 'CAT')).toEqual(['', 'Cat', ' and cat']);
    expect(highlightParts('dog', 'cat')).toBeNull();
  });
});

describe('model download', () => {
  async function page(script) {
    const p = await freshPage({
      commands: {
        download_model: ({ mirrorFirst }) => {
          const r = script.shift();
          return r === 'ok' ? null : Promise.reject(r);
        },
      },
    });
    const m = await import('../src/transcripts/asrModels.js');
    return { ...p, m };
  }

  it.each([
    ['the mirror works', ['ok'], true, [true], null],
    ['the mirror fails, the hub works', ['下载失败（502）', 'ok'], true, [true, false], null],
    ['both fail', ['下载失败（502）', '下载不完整'], false, [true, false], '模型下载失败：下载不完整'],
    ['cancelled during the first try', ['已取消'], false, [true], null],
    ['cancelled during the second try', ['下载失败', '已取消'], false, [true, false], null],
  ])('%s', async (_, script, ok, tries, notice) => {
    const { m, fake } = await page(script);
    const starts = [];
    const notes = [];
    let refreshed = 0;
    const got = await m.downloadModelWithRetry('whisper-small', {
      onStart: (d) => starts.push(d),
      refresh: () => {
        refreshed++;
      },
      notify: (n) => notes.push(n),
    });
    expect(got).toBe(ok);
    expect(callsOf(fake, 'download_model').map((c) => c.args.mirrorFirst)).toEqual(tries);
    expect(starts).toEqual(tries.map(() => ({ id: 'whisper-small', received: 0 })));
    expect(refreshed).toBe(ok ? 1 : 0);
    expect(notes).toEqual(notice ? [notice] : []);
  });
});
