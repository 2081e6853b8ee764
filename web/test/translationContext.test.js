import { afterEach, describe, expect, it, vi } from 'vitest';
import { callsOf, freshPage } from './helpers.js';
import {
  batchSystemPrompt,
  cleanNotes,
  contextBasis,
  episodeBlock,
  extractJson,
  glossaryToSave,
  mergeTerms,
  normalizeContext,
  polishSystemPrompt,
  readTranslationReply,
  transcriptStart,
} from '../src/translation/translationContext.js';

const ids = (n, from = 0) => Array.from({ length: n }, (_, i) => from + i);
const entries = (list) => list.map((i) => `{"id": ${i}, "text": "第${i}句"}`).join(',');

describe('reading a translation reply', () => {
  const full20 = `{"t":[${entries(ids(20))}]}`;
  const cut = full20.slice(0, full20.indexOf('"id": 19') + 14); // inside the 20th entry's text
  it.each([
    ['fenced json with a preface', `好的，下面是译文：\n\`\`\`json\n{"t":[${entries([0, 1])}]}\n\`\`\``, [0, 1], { 0: '第0句', 1: '第1句' }],
    ['a bare array', `[${entries([3, 4])}]`, [3, 4], { 3: '第3句', 4: '第4句' }],
    ['cut off in the 20th entry', cut, ids(20), Object.fromEntries(ids(19).map((i) => [i, `第${i}句`]))],
    ['an id written as a text is ignored', '{"t":[{"id":"0","text":"甲"},{"id":1,"text":"乙"}]}', [0, 1], { 1: '乙' }],
    ['an id not asked for is ignored', '{"t":[{"id":7,"text":"甲"},{"id":1,"text":"乙"}]}', [0, 1], { 1: '乙' }],
    ['the first of two entries with one id wins', '{"t":[{"id":0,"text":"先"},{"id":0,"text":"后"}]}', [0], { 0: '先' }],
    ['escaped quotes, recovered from a broken reply', '{"t":[{"id":0,"text":"他说\\"好\\"。"}, {"id":1,"text":"x"', [0, 1], { 0: '他说"好"。' }],
    ['texts are trimmed; an empty text counts', '{"t":[{"id":0,"text":"  嗯  "},{"id":1,"text":""}]}', [0, 1], { 0: '嗯', 1: '' }],
    ['no JSON at all gives nothing', '抱歉，我无法完成。', [0], {}],
    ['a non-text text is ignored', '{"t":[{"id":0,"text":5}]}', [0], {}],
  ])('%s', (_, reply, asked, want) => {
    expect(Object.fromEntries(readTranslationReply(reply, asked))).toEqual(want);
  });

  it('extractJson fails with the no-JSON message or the syntax error', () => {
    expect(() => extractJson('no brackets here')).toThrow('模型没有返回 JSON');
    expect(() => extractJson('{"t": [}')).toThrow(SyntaxError);
    expect(extractJson('```\n[1,2]\n```')).toEqual([1, 2]);
    expect(extractJson('x {"a":[1]} y')).toEqual({ a: [1] });
  });
});

describe('prompts', () => {
  const ctx = {
    summary: '两位主持人聊芯片。',
    speakers: [
      { name: 'Jensen', zh: '黄仁勋', role: '嘉宾' },
      { name: 'Ada', zh: 'Ada', role: '' },
    ],
    terms: [
      { src: 'Nvidia', zh: '英伟达', user: true },
      { src: 'CUDA', zh: 'CUDA' },
    ],
  };
  it('batch prompt with show, speakers and glossary', () => {
    expect(batchSystemPrompt('Chips all the way down', 'Signal Hour', ctx)).toMatchSnapshot();
  });
  it('batch prompt without show and context', () => {
    const p = batchSystemPrompt('Chips all the way down', '', null);
    expect(p).toMatchSnapshot();
    expect(p.endsWith('\n\nEPISODE: Chips all the way down')).toBe(true);
  });
  it('polish prompt with a glossary only', () => {
    expect(polishSystemPrompt('T', 'S', { summary: '', speakers: [], terms: [{ src: 'a', zh: '甲' }] })).toMatchSnapshot();
  });
  it('episode block lines', () => {
    expect(episodeBlock('T', 'S', ctx).split('\n')).toEqual([
      'EPISODE: S — T',
      'SUMMARY: 两位主持人聊芯片。',
      'SPEAKERS: Jensen → 黄仁勋 (嘉宾); Ada',
      'GLOSSARY:',
      'Nvidia → 英伟达',
      'CUDA → CUDA',
    ]);
  });
});

describe('context', () => {
  it.each([
    ['nothing useful is none', { summary: ' ', terms: [{ src: 'a' }] }, null],
    ['summary cut to 400, fields trimmed', { summary: ` ${'长'.repeat(500)} `, speakers: 'x', terms: 5 }, { summary: '长'.repeat(400), speakers: [], terms: [] }],
    [
      'speakers without a name dropped, the first 8 kept',
      { summary: 's', speakers: [{ name: '' }, ...ids(10).map((i) => ({ name: ` P${i} `, zh: 1 }))] },
      { summary: 's', speakers: ids(8).map((i) => ({ name: `P${i}`, zh: '', role: '' })), terms: [] },
    ],
    [
      '25 terms keep the first 20; halves dropped',
      { terms: [{ src: 'x', zh: '' }, ...ids(25).map((i) => ({ src: `t${i}`, zh: `译${i}` }))] },
      { summary: '', speakers: [], terms: ids(20).map((i) => ({ src: `t${i}`, zh: `译${i}` })) },
    ],
  ])('%s', (_, reply, want) => {
    expect(normalizeContext(reply)).toEqual(want);
  });

  it('user terms lead; new terms repeating a user source in other case are left out', () => {
    const user = ids(10).map((i) => ({ src: `User${i}`, zh: `用户${i}`, user: true }));
    const fresh = [{ src: 'user1', zh: 'x' }, { src: 'USER2', zh: 'y' }, ...ids(18).map((i) => ({ src: `n${i}`, zh: `新${i}` }))];
    const merged = mergeTerms({ terms: [...user, { src: 'old', zh: '旧' }] }, fresh);
    expect(merged).toHaveLength(28);
    expect(merged.slice(0, 10)).toEqual(user);
    expect(merged.map((t) => t.src)).not.toContain('old');
  });

  it('basis: model, title, notes length and segment count; wording alone does not change it', () => {
    const p = { model: 'm1' };
    expect(contextBasis(p, 'T', 'abc', 12)).toBe('m1|T|3|12');
    expect(contextBasis(p, 'T', 'xyz', 12)).toBe(contextBasis(p, 'T', 'abc', 12));
    expect(contextBasis(p, 'T', 'abcd', 12)).not.toBe(contextBasis(p, 'T', 'abc', 12));
  });

  it('notes lose tags and addresses; the transcript start stops before 6,000 characters', () => {
    expect(cleanNotes('<p>Hi <b>there</b></p>\n\n\nSee https://x.test/a?b=1  now\t\tplease')).toBe('Hi there \nSee now please');
    const segs = ids(200).map(() => ({ text: 'x'.repeat(99) }));
    expect(transcriptStart(segs)).toHaveLength(60 * 100);
    expect(transcriptStart(ids(200).map(() => ({ text: 'y' })))).toHaveLength(300);
  });

  it('a glossary save drops half rows, marks every term as the user\'s and keeps the basis', () => {
    expect(
      glossaryToSave({ summary: 's', basis: 'b', terms: [] }, [
        { src: ' Nvidia ', zh: ' 英伟达 ' },
        { src: 'CUDA', zh: '' },
      ]),
    ).toEqual({ summary: 's', speakers: [], terms: [{ src: 'Nvidia', zh: '英伟达', user: true }], basis: 'b' });
    expect(glossaryToSave(null, [])).toEqual({ summary: '', speakers: [], terms: [] });
  });
});

describe('ensureEpisodeContext', () => {
  let page;
  afterEach(() => vi.useRealTimers());
  const segments = [{ text: 'Hello Nvidia.' }, { text: 'Bye.' }];
  const provider = { id: 'deepseek', protocol: 'openai', model: 'm1', baseUrl: 'http://x' };
  async function setup({ stored, reply, notes = 'notes' }) {
    const blobs = new Map(stored ? [['ctx', JSON.stringify(stored)]] : []);
    page = await freshPage({
      commands: {
        get_blob: ({ kind }) => blobs.get(kind) ?? null,
        set_blob: ({ kind, data }) => {
          blobs.set(kind, data);
          return null;
        },
        full_notes: () => notes,
        llm_chat: () => (typeof reply === 'function' ? reply() : reply),
      },
    });
    page.app.appStore.setState({ settings: page.settings.defaultSettings() });
    const mod = await import('../src/translation/translationContext.js');
    return { blobs, mod };
  }
  const episode = { id: 'e1', title: 'T', showTitle: 'S' };

  it('builds, stores with basis and sends the material once', async () => {
    const { blobs, mod } = await setup({ reply: '{"summary":"聊芯片","speakers":[],"terms":[{"src":"Nvidia","zh":"英伟达"}]}' });
    const c = await mod.ensureEpisodeContext(episode, { segments }, provider);
    expect(c).toMatchObject({ summary: '聊芯片', basis: 'm1|T|5|2' });
    expect(JSON.parse(blobs.get('ctx'))).toEqual(c);
    const [call] = callsOf(page.fake, 'llm_chat');
    expect(call.args).toMatchObject({ maxTokens: 6000, jsonMode: true });
    expect(JSON.parse(call.args.messages[0].content)).toEqual({ title: 'T', show: 'S', notes: 'notes', transcriptStart: 'Hello Nvidia.\nBye.\n' });
    // Same basis: used as stored, no request.
    await mod.ensureEpisodeContext(episode, { segments }, provider);
    expect(callsOf(page.fake, 'llm_chat')).toHaveLength(1);
  });

  it.each([
    ['a failing request', () => Promise.reject('连不上服务')],
    ['a reply without JSON', '不知道'],
    ['a reply with neither summary nor terms', '{"summary":"","terms":[]}'],
  ])('%s keeps the stored context and writes nothing', async (_, reply) => {
    const stored = { summary: '旧', speakers: [], terms: [{ src: 'a', zh: '甲', user: true }], basis: 'old' };
    const { blobs, mod } = await setup({ stored, reply });
    expect(await mod.ensureEpisodeContext(episode, { segments }, provider)).toEqual(stored);
    expect(callsOf(page.fake, 'set_blob')).toHaveLength(0);
    expect(JSON.parse(blobs.get('ctx'))).toEqual(stored);
  });
});
