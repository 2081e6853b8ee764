import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { callsOf, freshPage, modelCore } from './helpers.js';
import {
  batchCost,
  batchLimits,
  createLadder,
  endPunctuation,
  makeBatches,
  needsTranslation,
  parallelLimits,
  splitBatch,
  takeNearest,
} from '../src/translation/translation.js';

const seg = (i, text = `Line ${i}.`, len = 5) => ({ start: i * len, end: i * len + len - 0.5, text });
const segs = (n, len) => Array.from({ length: n }, (_, i) => seg(i, undefined, len));

describe('what needs translating', () => {
  it.each([
    ['en', ['Hello.'], true],
    ['zh-TW', ['Hello.'], false],
    ['ZH-cn', ['Hello.'], false],
    ['auto', ['Hello', 'there', 'x', 'y', '我们开始吧'], false],
    ['auto', ['Hello', 'there', 'x', 'y', 'z', '第六句中文'], true],
  ])('language %s', (language, texts, want) => {
    expect(needsTranslation({ language, segments: texts.map((text) => ({ text })) })).toBe(want);
  });
});

describe('engine limits', () => {
  it.each([
    ['local group', { group: 'local', protocol: 'openai', id: 'ollama' }, 'llm', [10, 1000, 2, 1], [1, 1]],
    ['agent', { group: 'cli', protocol: 'cli', id: 'cli-claude' }, 'llm', [40, 4000, 4, 2], [2, 2]],
    ['deepseek by id', { id: 'deepseek', protocol: 'openai' }, 'llm', [30, 3000, 4, 2], [4, 6]],
    ['deepseek by address', { id: 'custom', protocol: 'openai', baseUrl: 'https://API.DeepSeek.com/v1' }, 'llm', [30, 3000, 4, 2], [4, 6]],
    ['anthropic', { id: 'anthropic', protocol: 'anthropic' }, 'llm', [30, 3000, 4, 2], [2, 4]],
    ['other', { id: 'openai', protocol: 'openai' }, 'llm', [24, 2600, 3, 2], [3, 6]],
    ['none', undefined, 'llm', [24, 2600, 3, 2], [3, 6]],
    ['google with a local provider set', { group: 'local', id: 'ollama' }, 'google', [24, 2600, 3, 2], [2, 2]],
  ])('%s', (_, p, engine, [lines, chars, before, after], [start, ceiling]) => {
    expect(batchLimits(p, engine)).toEqual({ lines, chars, before, after });
    expect(parallelLimits(p, engine)).toEqual({ start, ceiling });
  });
});

describe('makeBatches', () => {
  const L = { lines: 3, chars: 20 };
  const withTexts = (lens) => lens.map((n, i) => ({ ...seg(i), text: 'x'.repeat(n) }));
  it.each([
    ['cuts at the line limit', [1, 1, 1, 1, 1, 1, 1], [], [[0, 1, 2], [3, 4, 5], [6]]],
    ['skips translated lines and never bridges a gap', [1, 1, 1, 1, 1], [1, 3], [[0], [2], [4]]],
    ['cuts at the character limit', [8, 8, 8, 8], [], [[0, 1], [2, 3]]],
    ['a line over the limit stands alone', [5, 30, 5], [], [[0], [1], [2]]],
    ['an empty text counts as translated', [1, 1, 1], [], [[0, 1, 2]]],
  ])('%s', (_, lens, done, want) => {
    const items = lens.map((_, i) => (done.includes(i) ? '译' : null));
    expect(makeBatches(items, withTexts(lens), L)).toEqual(want);
  });
  it('counts UTF-16 code units', () => {
    const s = [{ text: '😀😀😀😀😀' }, { text: '😀😀😀😀😀' }, { text: 'a' }];
    expect(makeBatches([null, null, null], s, { lines: 10, chars: 20 })).toEqual([[0, 1], [2]]);
    expect(makeBatches(['', null, null], s, { lines: 10, chars: 20 })).toEqual([[1, 2]]);
  });
});

describe('nearest the playhead first', () => {
  const s = Array.from({ length: 100 }, (_, i) => ({ start: i * 10, end: i * 10 + 9, text: 'x' }));
  it('a batch behind costs twice its distance, one ahead its distance, one around the playhead nothing', () => {
    // 120–180 s ends 120 s behind 300 s: 240; 400–460 s starts 100 s ahead: 100.
    const behind = [12, 13, 14, 15, 16, 17];
    const ahead = [40, 41, 42, 43, 44, 45];
    const sx = s.map((x, i) => (i === 17 ? { ...x, end: 180 } : i === 45 ? { ...x, end: 460 } : x));
    expect(batchCost(behind, sx, 300)).toBe(240);
    expect(batchCost(ahead, sx, 300)).toBe(100);
    expect(batchCost([29, 30, 31], sx, 300)).toBe(0);
    const waiting = [behind, ahead];
    expect(takeNearest(waiting, sx, 300)).toBe(ahead);
    expect(waiting).toEqual([behind]);
  });
  it('the order of a whole run starts at the playhead and works outwards, lines behind weigh double', () => {
    const waiting = makeBatches(Array(100).fill(null), s, { lines: 10, chars: 1e9 });
    const order = [];
    while (waiting.length) order.push(takeNearest(waiting, s, 505)[0]);
    // 40 ends 6 s behind (cost 12), 60 starts 95 s ahead, 30 ends 106 s behind (212).
    expect(order).toEqual([50, 40, 60, 70, 30, 80, 90, 20, 10, 0]);
  });
  it('equal costs: the earlier in the list wins', () => {
    const waiting = [[3], [1], [2]];
    expect(takeNearest(waiting, s, 0)).toEqual([1]);
    const first = [5];
    expect(takeNearest([first, [5]], s, 50)).toBe(first);
  });
});

describe('ladders', () => {
  it('the parallel limit climbs one per 20 successes up to the ceiling', () => {
    const l = createLadder({ start: 3, ceiling: 5 });
    const seen = [];
    for (let i = 0; i < 80; i++) {
      l.success();
      seen.push(l.limit);
    }
    expect([seen[18], seen[19], seen[39], seen[59], seen[79]]).toEqual([3, 4, 5, 5, 5]);
  });
  it('rate limits halve the limit and wait 2 s, 4 s … 64 s plus up to 1 s; the seventh in a row is fatal', () => {
    const l = createLadder({ start: 6, ceiling: 6 }, () => 0.5);
    const steps = [];
    for (let i = 0; i < 7; i++) steps.push([l.failure('HTTP 429 Too Many Requests'), l.limit]);
    expect(steps).toEqual([
      [{ wait: 2500 }, 3],
      [{ wait: 4500 }, 1],
      [{ wait: 8500 }, 1],
      [{ wait: 16500 }, 1],
      [{ wait: 32500 }, 1],
      [{ wait: 64500 }, 1],
      ['fatal', 1],
    ]);
  });
  it('a success resets the rate-limit count; a rate limit resets the success count', () => {
    const l = createLadder({ start: 2, ceiling: 6 });
    for (let i = 0; i < 19; i++) l.success();
    expect(l.failure('服务繁忙')).toMatchObject({ wait: expect.any(Number) });
    l.success();
    expect(l.retries).toBe(0);
    expect(l.successes).toBe(1);
    expect(l.limit).toBe(1);
  });
  it.each([
    ['rate.limit exceeded', 'wait'],
    ['Model overloaded', 'wait'],
    ['请求太频繁', 'wait'],
    ['API Key 无效', 'fatal'],
    ['余额不足', 'fatal'],
    ['Insufficient quota', 'fatal'],
    ['连不上 api.example.test', 'fatal'],
    ['模型不存在', 'fatal'],
    ['译文不完整', 'other'],
    ['HTTP 500', 'other'],
  ])('%s is rated %s', (msg, want) => {
    const how = createLadder({ start: 2, ceiling: 2 }).failure(msg);
    expect(typeof how === 'object' ? 'wait' : how).toBe(want);
  });
  it('a failed batch is split with the larger half first', () => {
    expect(splitBatch([1, 2, 3, 4, 5])).toEqual([[1, 2, 3], [4, 5]]);
    expect(splitBatch([1, 2, 3, 4])).toEqual([[1, 2], [3, 4]]);
  });
});

describe('end punctuation', () => {
  it.each([
    ['Is it?', '是吗', '是吗？'],
    ['Wow!', '哇', '哇！'],
    ['Done.', '完成', '完成。'],
    ['He said "go."', '他说“走”', '他说“走”。'],
    ['(See above.)', '（见上）', '（见上）。'],
    ['Version 2.', 'v2', 'v2。'],
    ['Is it?', '是吗。', '是吗。'],
    ['Is it?', '是吗？', '是吗？'],
    ['Is it?', '是吗…', '是吗…'],
    ['Well,', '嗯', '嗯'],
    ['Is it?', '', ''],
    ['So ', '所以', '所以'],
  ])('%j → %j gives %j', (src, zh, want) => {
    expect(endPunctuation(src, zh)).toBe(want);
  });
});

// ---- runs against the fake core ----

const reply = (lines, f = (l) => `译${l.id}`) => JSON.stringify({ t: lines.map((l) => ({ id: l.id, text: f(l) })) });

async function setupRun({ answer, n = 30, blobs = new Map(), settings = {}, language = 'en', current = null, time = 0 }) {
  const log = [];
  const commands = modelCore({ answer, blobs, log });
  const page = await freshPage({ commands });
  const [tr, trs] = await Promise.all([import('../src/translation/translation.js'), import('../src/transcripts/transcripts.js')]);
  page.app.appStore.setState({
    settings: { ...page.settings.defaultSettings(), ...settings },
    current,
    time,
  });
  const transcript = { language, source: 'rss', segments: segs(n, 5) };
  const episode = { id: 'e1', title: 'T', showTitle: 'S' };
  trs.transcriptStore.getState().transcripts.e1 = transcript;
  return { page, tr, trs, transcript, episode, log, blobs, commands };
}

const stateOf = (r) => r.trs.transcriptStore.getState().translations.e1;

describe('a model run', () => {
  beforeEach(() => vi.useRealTimers());
  afterEach(() => vi.useRealTimers());

  it('first batch alone at the playhead before the context; the rest after it; saved with its engine; shared', async () => {
    const blobs = new Map();
    const r = await setupRun({
      n: 100,
      blobs,
      current: { id: 'e1' },
      time: 250,
      answer: (msg) => (msg.lines ? reply(msg.lines) : '{"summary":"概要","terms":[{"src":"Line","zh":"行"}]}'),
    });
    await r.tr.runTranslation(r.episode, r.transcript);
    const batches = r.log.filter((x) => x.msg.lines);
    // deepseek: 30 lines a batch; the playhead at 250 s is line 50.
    expect(batches[0].msg.lines[0].id).toBe(30);
    expect(batches[0].system).not.toContain('GLOSSARY:');
    expect(batches[1].system).toContain('Line → 行');
    expect(batches[0].msg.contextBefore).toBe('Line 26. Line 27. Line 28. Line 29.');
    expect(batches[0].msg.contextAfter).toBe('Line 60. Line 61.');
    // The first batch leaves before the context's notes are asked for.
    const order = r.page.fake.calls().map((c) => c.cmd);
    expect(order.indexOf('llm_chat')).toBeLessThan(order.indexOf('full_notes'));
    const st = stateOf(r);
    expect(st).toMatchObject({ running: false, failed: 0, engine: 'llm' });
    expect(st.error).toBeUndefined();
    expect(st.items[99]).toBe('译99。');
    expect(JSON.parse(blobs.get('e1/zh'))).toEqual(st.items);
    expect(blobs.get('e1/zh-engine')).toBe('llm');
    expect(callsOf(r.page.fake, 'share_translation').map((c) => c.args)).toEqual([{ episodeId: 'e1', engine: 'llm', model: 'deepseek-flash' }]);
  });

  it('a reply cut in its 20th entry gives 19 lines and the rest are asked again', async () => {
    const r = await setupRun({
      n: 24,
      settings: { translateProvider: 'openai' },
      answer: (msg) => {
        if (!msg.lines) return 'no';
        const full = reply(msg.lines);
        if (msg.lines.length === 24) return full.slice(0, full.indexOf('"id":19') + 12);
        return full;
      },
    });
    await r.tr.runTranslation(r.episode, r.transcript);
    const asked = r.log.filter((x) => x.msg.lines).map((x) => x.msg.lines.map((l) => l.id));
    expect(asked[0]).toHaveLength(24);
    expect(asked[1]).toEqual([19, 20, 21, 22, 23]);
    expect(stateOf(r).items.every((x) => x)).toBe(true);
  });

  it('lines a model keeps leaving out are re-asked, then counted as failed', async () => {
    const r = await setupRun({
      n: 24,
      answer: (msg) => (msg.lines ? reply(msg.lines.filter((l) => l.id !== 5 && l.id !== 6)) : 'no'),
    });
    await r.tr.runTranslation(r.episode, r.transcript);
    const asked = r.log.filter((x) => x.msg.lines).map((x) => x.msg.lines.map((l) => l.id));
    // Asked again inside the batch, then in a batch of their own, which reads nothing.
    expect(asked.filter((ids) => ids.includes(5))).toEqual([asked[0], [5, 6], [5, 6]]);
    const st = stateOf(r);
    expect(st.failed).toBe(2);
    expect(st.items[5]).toBeNull();
    expect(st.error).toBe('译文不完整');
    expect(callsOf(r.page.fake, 'share_translation')).toHaveLength(0);
  });

  it('an API Key error aborts at once and keeps the merged lines', async () => {
    const r = await setupRun({
      n: 60,
      answer: (msg, _, k) => (!msg.lines ? 'no' : k <= 2 ? reply(msg.lines) : Promise.reject('API Key 无效或已过期')),
    });
    await r.tr.runTranslation(r.episode, r.transcript);
    const st = stateOf(r);
    expect(st.error).toBe('API Key 无效或已过期');
    expect(st.items.slice(0, 30).every((x) => x)).toBe(true);
    expect(st.items.slice(30).every((x) => x === null)).toBe(true);
  });

  it('other failures split a batch of 5 into 3 and 2; a batch of 3 fails its lines', async () => {
    const r = await setupRun({
      n: 5,
      answer: (msg) => (msg.lines ? Promise.reject('HTTP 500') : 'no'),
    });
    await r.tr.runTranslation(r.episode, r.transcript);
    const asked = r.log.filter((x) => x.msg.lines).map((x) => x.msg.lines.map((l) => l.id));
    expect(asked).toEqual([[0, 1, 2, 3, 4], [0, 1, 2], [3, 4]]);
    expect(stateOf(r)).toMatchObject({ failed: 5, error: 'HTTP 500' });
  });

  it('seven rate limits in a row end the run with the rate-limit text', async () => {
    vi.useFakeTimers();
    const r = await setupRun({ n: 3, answer: (msg) => (msg.lines ? Promise.reject('HTTP 429 rate limit') : 'no') });
    const done = r.tr.runTranslation(r.episode, r.transcript);
    for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(70_000);
    await done;
    expect(r.log.filter((x) => x.msg.lines)).toHaveLength(7);
    expect(stateOf(r)).toMatchObject({ running: false, error: 'HTTP 429 rate limit' });
  });

  it('while the service limits the rate the state says when the batch goes again; a success clears it', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const { statusFor, translationCounts } = await import('../src/translation/TranslationStatus.jsx');
    let limited = 4;
    const r = await setupRun({ n: 3, answer: (msg) => (!msg.lines ? 'no' : limited-- > 0 ? Promise.reject('HTTP 429 rate limit') : reply(msg.lines)) });
    const done = r.tr.runTranslation(r.episode, r.transcript);
    const shown = [];
    for (const wait of [2, 4, 8, 16]) {
      await vi.advanceTimersByTimeAsync(0);
      const st = stateOf(r);
      const s = statusFor({ translation: st, counts: translationCounts(r.transcript, st), engineText: 'E', label: 'L', start: () => {} });
      shown.push([st.retryAt - Date.now(), s.text, s.title, s.action.label]);
      await vi.advanceTimersByTimeAsync(wait * 1000);
    }
    await done;
    expect(shown).toEqual([2, 4, 8, 16].map((n) => [n * 1000, `服务限流，${n} 秒后重试`, 'E · 已翻译 0/3', '停止']));
    expect(stateOf(r).retryAt).toBeUndefined();
    expect(stateOf(r).items.every((x) => x)).toBe(true);
    vi.restoreAllMocks();
  });

  it.each([
    ['no JSON at all', () => 'Sorry, I cannot help with that.'],
    ['JSON with no lines', () => '{"t":[]}'],
    ['lines under other ids', (msg) => reply(msg.lines.map((l) => ({ id: l.id + 1000 })))],
  ])('a model answering garbage (%s) is stopped after 3 unreadable replies in a row; lines already in stay', async (_, garbage) => {
    const r = await setupRun({
      n: 60,
      answer: (msg, _a, k) => (!msg.lines ? 'no' : k === 1 ? reply(msg.lines) : garbage(msg)), // the first request is the playhead's batch
    });
    await r.tr.runTranslation(r.episode, r.transcript);
    const asked = r.log.filter((x) => x.msg.lines);
    // One good batch, then three unreadable ones at most in flight at the limit: never the
    // dozens a split down to three lines would send.
    expect(asked.length).toBeLessThanOrEqual(6);
    const st = stateOf(r);
    expect(st).toMatchObject({ running: false, error: r.tr.UNREADABLE_STOP });
    expect(st.items.slice(0, 30).every((x) => x)).toBe(true);
    expect(JSON.parse(r.blobs.get('e1/zh')).slice(0, 30)).toEqual(st.items.slice(0, 30));
    const { statusFor, translationCounts } = await import('../src/translation/TranslationStatus.jsx');
    const s = statusFor({ translation: st, counts: translationCounts(r.transcript, st), engineText: 'E', label: 'L', start: () => {} });
    expect([s.text, s.title]).toEqual(['回复读不出译文，已停下 · 已翻译 30/60', `已翻译 30/60 · ${r.tr.UNREADABLE_STOP}`]);
    expect(s.action.label).toBe('重试');
  });

  it('unreadable replies with good ones between them do not stop the run', async () => {
    const r = await setupRun({
      n: 12,
      settings: { translateProvider: 'openai' },
      answer: (msg, _a, k) => (!msg.lines ? 'no' : k % 3 === 0 ? reply(msg.lines) : 'garbage'),
    });
    await r.tr.runTranslation(r.episode, r.transcript);
    expect(stateOf(r).error).not.toBe(r.tr.UNREADABLE_STOP);
  });

  it('a stored complete translation of the same engine sends no batch and is offered again', async () => {
    const blobs = new Map([['e1/zh', JSON.stringify(Array(4).fill('好'))], ['e1/zh-engine', 'llm']]);
    const r = await setupRun({ n: 4, blobs, answer: () => 'no' });
    await r.tr.runTranslation(r.episode, r.transcript, 'llm');
    expect(r.log.filter((x) => x.msg.lines)).toHaveLength(0);
    expect(callsOf(r.page.fake, 'share_translation')).toHaveLength(1);
  });

  it('an explicit re-translate clears the lines first', async () => {
    const blobs = new Map([['e1/zh', JSON.stringify(Array(4).fill('旧'))], ['e1/zh-engine', 'llm']]);
    const r = await setupRun({ n: 4, blobs, answer: (msg) => (msg.lines ? reply(msg.lines) : 'no') });
    await r.tr.runTranslation(r.episode, r.transcript, 'llm', { retranslate: true });
    expect(stateOf(r).items).toEqual(['译0。', '译1。', '译2。', '译3。']);
  });

  it.each([
    ['google', 'llm', [null, null, null], 'llm'],
    ['youtube', undefined, ['有', null, '有'], 'youtube'],
    ['shared', undefined, ['有', null, '有'], 'shared'],
    ['youtube', 'llm', [null, null, null], 'llm'],
  ])('stored engine %s, asked %s: starts from %j and ends as %s', async (stored, asked, start, engine) => {
    const blobs = new Map([['e1/zh', JSON.stringify(['有', null, '有'])], ['e1/zh-engine', stored]]);
    const seen = [];
    const r = await setupRun({
      n: 3,
      blobs,
      answer: (msg) => {
        if (msg.lines) seen.push(msg.lines.map((l) => l.id));
        return msg.lines ? reply(msg.lines) : 'no';
      },
    });
    await r.tr.runTranslation(r.episode, r.transcript, asked);
    expect(seen.flat()).toEqual(start.flatMap((x, i) => (x === null ? [i] : [])));
    expect(stateOf(r).engine).toBe(engine);
    expect(blobs.get('e1/zh-engine')).toBe(engine);
    expect(callsOf(r.page.fake, 'share_translation')).toHaveLength(engine === stored && stored !== 'google' ? 0 : 1);
  });

  it('stopping keeps and saves what arrived, with no error', async () => {
    let release;
    const gate = new Promise((res) => (release = res));
    const r = await setupRun({
      n: 60,
      answer: async (msg, _, k) => {
        if (!msg.lines) return 'no';
        if (k === 1) return reply(msg.lines);
        await gate;
        return reply(msg.lines);
      },
    });
    r.page.fake.commands.cancel_job = () => {
      release();
      return null;
    };
    const run = r.tr.runTranslation(r.episode, r.transcript);
    await vi.waitFor(() => expect(stateOf(r)?.items.filter(Boolean).length).toBe(30));
    r.tr.stopTranslation('e1');
    await run;
    const st = stateOf(r);
    expect(st.running).toBe(false);
    expect(st.error).toBeUndefined();
    expect(JSON.parse(r.blobs.get('e1/zh')).filter(Boolean)).toHaveLength(30);
    expect(callsOf(r.page.fake, 'share_translation')).toHaveLength(0);
  });

  it('the polish pass replaces drafts; a failing polish leaves them', async () => {
    const r = await setupRun({
      n: 2,
      settings: { translateQuality: 'best' },
      answer: (msg) => {
        if (msg.lines?.[0]?.draft) return msg.lines[0].id === 0 ? JSON.stringify({ t: [{ id: 0, text: '润色' }, { id: 1, text: '' }] }) : 'x';
        return msg.lines ? reply(msg.lines) : 'no';
      },
    });
    await r.tr.runTranslation(r.episode, r.transcript);
    expect(stateOf(r).items).toEqual(['润色', '译1。']);
  });

  it('the free web translation: entries in order, a missing one is empty; parallel 2', async () => {
    const r = await setupRun({ n: 30, settings: { translateMode: 'google' }, answer: () => 'no' });
    r.page.fake.commands.translate_texts = ({ texts }) => texts.slice(0, -1).map((t) => `谷歌:${t}`);
    await r.tr.runTranslation(r.episode, r.transcript);
    const st = stateOf(r);
    expect(st.engine).toBe('google');
    expect(st.items[0]).toBe('谷歌:Line 0.');
    expect(st.items[23]).toBe('');
    expect(callsOf(r.page.fake, 'translate_texts').map((c) => c.args.texts.length)).toEqual([24, 6]);
    expect(callsOf(r.page.fake, 'share_translation')[0].args).toEqual({ episodeId: 'e1', engine: 'google', model: '' });
  });

  it('the automatic start: not for original mode, a Chinese transcript or a state with an error', async () => {
    const r = await setupRun({ n: 3, settings: { subtitleMode: 'original' }, answer: (msg) => (msg.lines ? reply(msg.lines) : 'no') });
    r.tr.maybeAutoTranslate(r.episode);
    await new Promise((res) => setTimeout(res, 20));
    expect(stateOf(r)).toBeUndefined();
    r.page.app.appStore.setState({ settings: { ...r.page.app.appStore.getState().settings, subtitleMode: 'bilingual' } });
    r.tr.maybeAutoTranslate(r.episode);
    r.tr.maybeAutoTranslate(r.episode);
    await vi.waitFor(() => expect(stateOf(r)?.items.every(Boolean)).toBe(true));
    expect(r.log.filter((x) => x.msg.lines)).toHaveLength(1);
  });
});

describe('modelReadyFor', () => {
  it.each([
    ['google mode', { translateMode: 'google' }, true, false],
    ['a key stored', {}, true, true],
    ['no key', {}, false, false],
    ['an agent', { translateProvider: 'cli-claude', providers: { 'cli-claude': { id: 'cli-claude', protocol: 'cli', model: '' } } }, false, true],
    ['empty model', { providers: { deepseek: { id: 'deepseek', model: '', baseUrl: 'x', needsKey: true } } }, true, false],
    ['empty address', { providers: { deepseek: { id: 'deepseek', model: 'm', baseUrl: '', needsKey: true } } }, true, false],
    ['local without key', { translateProvider: 'ollama', providers: { ollama: { id: 'ollama', model: 'q', baseUrl: 'http://127.0.0.1:1/v1', needsKey: false } } }, false, true],
  ])('%s', async (_, settings, key, want) => {
    const page = await freshPage({ commands: { has_api_key: () => key } });
    page.app.appStore.setState({ settings: { ...page.settings.defaultSettings(), ...settings } });
    const tr = await import('../src/translation/translation.js');
    expect(await tr.modelReadyFor('translate')).toBe(want);
  });
});
