import { describe, expect, it } from 'vitest';
import { parseInline, parseMarkdown } from '../src/ai/markdown.js';
import {
  ARCHIVE_KEEP,
  appendStyle,
  archiveConversation,
  chatSystemPrompt,
  conversationMarkdown,
  copyText,
  deleteExchange,
  episodeLength,
  filterModels,
  guidePrompt,
  modelLabel,
  parseJsonArray,
  sortByUse,
  transcriptContext,
} from '../src/ai/chatPrompts.js';
import { agentKindOf, automaticChoice, initials, rankAgents, sortByPlan } from '../src/ai/agents.js';
import { cutPieces, guideSpeechText } from '../src/ai/readAloud.js';
import { guideState } from '../src/ai/chatStore.js';

describe('transcriptContext', () => {
  it('writes times as the clock and adds translations after ｜', () => {
    const segs = [{ start: 5.9, text: 'Hi' }, { start: 754, text: 'Mid' }, { start: 3723, text: 'Late' }, { start: -2, text: 'Neg' }];
    expect(transcriptContext(segs, ['你好', null, { text: '晚' }])).toBe('[0:05] Hi ｜ 你好\n[12:34] Mid\n[1:02:03] Late ｜ 晚\n[0:00] Neg');
  });
  it('over the cap drops every translation and cuts to exactly the cap', () => {
    const lines = (n, len) => Array.from({ length: n }, (_, i) => ({ start: i, text: 'x'.repeat(len) }));
    // About 505,000 characters with translations, 340,000 without: sent whole, untranslated.
    const fits = lines(5000, 60);
    const bare = transcriptContext(fits, []);
    expect(bare.length).toBeLessThan(400_000);
    expect(transcriptContext(fits, fits.map(() => '译'.repeat(30)))).toBe(bare);
    // Over the cap even without translations: the untranslated text, cut.
    const long = lines(8000, 60);
    const out = transcriptContext(long, long.map(() => '译'.repeat(30)));
    expect(out).toHaveLength(400_000);
    expect(out).toBe(transcriptContext(long, []).slice(0, 400_000));
    expect(out).not.toContain('｜');
  });
});

describe('prompts', () => {
  it('system prompt: preferences only when the trimmed instruction is non-empty', () => {
    const p = chatSystemPrompt('Ep', 'Show', '[0:01] a', '  简洁  ', 'en');
    expect(p).toMatchInlineSnapshot(`
      "你是 Vernair 的节目助手，帮助中文用户理解一期海外播客/视频。
      节目：Show
      本期：Ep

      下面是本期带时间戳的完整文字稿（可能是自动识别，个别词有误；「｜」后是中文译文）：
      <transcript>
      [0:01] a
      </transcript>

      回答规则：
      - 用English回答，先给结论，再给依据；适度使用小标题和列表。
      - 只根据文字稿回答；文字稿没有涉及的，明确说「节目里没有提到」，可以补充常识但要标明。
      - 引用原话或观点时附上时间戳，格式严格为 [mm:ss] 或 [h:mm:ss]，例如 [12:34]，方便用户点击跳转。
      - 涉及人名、公司、术语时，第一次出现给出中文并保留英文原文。

      用户的长期偏好（在不违背以上规则的前提下照做）：
      <user_preferences>
      简洁
      </user_preferences>"
    `);
    expect(chatSystemPrompt('E', '', 't', '   ', 'zh-CN')).not.toContain('user_preferences');
  });
  it('guide prompt: length from the last segment, else the duration, else none; language line off zh-CN', () => {
    expect(episodeLength([{ start: 3700, end: 3723 }], 10)).toBe('1:02:03');
    expect(episodeLength([], 754)).toBe('12:34');
    expect(episodeLength([], undefined)).toBe('');
    const zh = guidePrompt('1:02:03', 'zh-CN');
    expect(zh.startsWith('请通读整份带时间戳的文字稿（本期总长 1:02:03），为这期节目')).toBe(true);
    expect(guidePrompt('', 'zh-CN').startsWith('请通读整份带时间戳的文字稿，为')).toBe(true);
    expect(zh).toMatchSnapshot();
    expect(guidePrompt('', 'ja').endsWith('\n\n所有标题和内容都用日本語书写（上面的中文小标题也翻译成日本語）。')).toBe(true);
  });
  it('model label keeps the last segment of the id', () => {
    expect(modelLabel({ name: 'OpenRouter', model: 'anthropic/claude-x' })).toBe('OpenRouter · claude-x');
    expect(modelLabel({ name: 'Claude Code', model: '' })).toBe('Claude Code');
  });
});

describe('Markdown', () => {
  it('reads tables, lists, timelines, quotes, headings and rules', () => {
    const md = '# T\n### S\n| a | b |\n|---|:-:|\n| 1 | [1:00] |\n- [0:05] one\n- [12:34] two\n1. x\n2) y\n3、z\n- plain\n> quote [1:02:03]\n---\n\ntext';
    const b = parseMarkdown(md);
    expect(b.map((x) => x.type)).toEqual(['h3', 'h4', 'table', 'list', 'list', 'list', 'quote', 'hr', 'p']);
    expect(b[2].head).toEqual([[{ t: 'text', v: 'a' }], [{ t: 'text', v: 'b' }]]);
    expect(b[2].rows[0][1]).toEqual([{ t: 'stamp', label: '1:00', seconds: 60 }]);
    expect(b[3]).toMatchObject({ ordered: false, timeline: true });
    expect(b[4]).toMatchObject({ ordered: true, timeline: false });
    expect(b[4].items).toHaveLength(3);
    expect(b[5].timeline).toBe(false);
    expect(b[6].content[1]).toMatchObject({ t: 'stamp', seconds: 3723 });
  });
  it.each([
    ['[1:00]–[2:30] range', [{ t: 'stamp', label: '1:00', seconds: 60 }, { t: 'text', v: ' range' }]],
    ['[1:75]', [{ t: 'stamp', label: '1:75', seconds: 135 }]],
    ['[12:34] 至 [13:00]', [{ t: 'stamp', label: '12:34', seconds: 754 }]],
    ['**b** `c`', [{ t: 'bold', v: [{ t: 'text', v: 'b' }] }, { t: 'text', v: ' ' }, { t: 'code', v: 'c' }]],
    ['[123:45] no', [{ t: 'text', v: '[123:45] no' }]],
  ])('inline %s', (src, want) => expect(parseInline(src)).toEqual(want));
});

describe('copy formats', () => {
  const yt = { title: 'Ep', videoId: 'abc' };
  const ans = '## Head\n**Bold** at [1:00]–[2:00] here 。\n- item [12:34]，ok\n\n\n\nend';
  it.each([
    ['stamps', yt, '• ', 'Head\nBold at [1:00]–[2:00] here 。\n• item [12:34]，ok\n\nend'],
    ['plain', yt, '', 'Head\nBold at here。\n• item，ok\n\nend'],
  ])('%s', (kind, ep, _, want) => expect(copyText(kind, ans, ep, 'Show')).toBe(want));
  it('markdown links stamps to the short link for a video, else adds the episode link', () => {
    expect(copyText('markdown', 'see [12:34]', yt, 'Show')).toBe('see [12:34](https://youtu.be/abc?t=754)\n\n来源：Show · Ep\nhttps://youtu.be/abc');
    expect(copyText('markdown', 'see [12:34]', { title: 'P', link: 'https://x/p' }, '')).toBe('see [12:34]\n\n来源：P\nhttps://x/p');
    expect(conversationMarkdown([{ role: 'user', content: 'q' }, { role: 'assistant', content: 'a' }], { title: 'P' }, 'S')).toBe('# P\n\n**问：**q\n\na\n\n来源：S · P');
  });
});

describe('conversation edits', () => {
  const q = (c) => ({ role: 'user', content: c });
  const a = (c) => ({ role: 'assistant', content: c });
  const conv = [q('1'), a('1'), q('2'), a('2'), q('3')];
  it.each([
    ['a question with its answer', 2, ['1', '1', '3']],
    ['an answer with its question', 1, ['2', '2', '3']],
    ['an unanswered question alone', 4, ['1', '1', '2', '2']],
  ])('delete %s', (_, i, want) => expect(deleteExchange(conv, i).map((m) => m.content)).toEqual(want));
  it('archive keeps the newest 30', () => {
    let ar = [];
    for (let i = 0; i < 31; i += 1) ar = archiveConversation(ar, [q(String(i))], 1000 + i);
    expect(ar).toHaveLength(ARCHIVE_KEEP);
    expect(ar[0]).toEqual({ id: '1030', at: 1030, messages: [q('30')] });
    expect(ar.at(-1).id).toBe('1001');
  });
  it('blobs that are not JSON arrays read as empty', () => {
    expect(parseJsonArray('{oops')).toEqual([]);
    expect(parseJsonArray('{"a":1}')).toEqual([]);
    expect(parseJsonArray(null)).toEqual([]);
  });
  it('quick prompts sort by use, ties in list order; styles are appended once', () => {
    const ps = [{ id: 'a', enabled: true }, { id: 'b', enabled: true }, { id: 'c', enabled: false }, { id: 'd', enabled: true }];
    expect(sortByUse(ps, { d: 2, c: 9 }).map((p) => p.id)).toEqual(['d', 'a', 'b']);
    expect(appendStyle('简洁，不说套话\n', '简洁，不说套话')).toBe('简洁，不说套话\n');
    expect(appendStyle('x', '多用列表和表格')).toBe('x\n多用列表和表格');
  });
  it('picker filter keeps models where every term occurs', () => {
    const groups = [
      { provider: { name: 'DeepSeek' }, models: ['deepseek-flash', 'deepseek-v4-pro'] },
      { provider: { name: 'Claude Code' }, models: ['', 'opus'] },
    ];
    expect(filterModels(groups, 'PRO deep')).toEqual([{ provider: { name: 'DeepSeek' }, models: ['deepseek-v4-pro'] }]);
    expect(filterModels(groups, 'claude')[0].models).toEqual(['', 'opus']);
    expect(filterModels(groups, 'zzz')).toEqual([]);
  });
});

describe('agents', () => {
  const providers = { deepseek: { id: 'deepseek', needsKey: true, protocol: 'openai' }, ollama: { id: 'ollama', group: 'local', protocol: 'openai' } };
  const found = [{ kind: 'codex', login: 'ready' }, { kind: 'claude', login: 'needsLogin' }];
  it.each([
    ['no key stored: the first ready agent', { providers, chatProvider: 'deepseek' }, false, 'cli-codex'],
    ['a key stored: kept', { providers, chatProvider: 'deepseek' }, true, undefined],
    ['chosen by hand: kept', { providers, chatProvider: 'deepseek', modelChosen: true }, false, undefined],
    ['a local server chosen by hand: kept', { providers, chatProvider: 'ollama', modelChosen: true }, false, undefined],
    ['a local server not chosen: replaced', { providers, chatProvider: 'ollama' }, false, 'cli-codex'],
    ['a missing provider: replaced', { providers, chatProvider: 'gone' }, false, 'cli-codex'],
  ])('automatic choice, %s', async (_, settings, key, want) => {
    const patch = await automaticChoice(settings, found, async () => key);
    expect(Object.keys(patch.providers)).toEqual(expect.arrayContaining(['cli-codex', 'cli-claude']));
    expect(patch.chatProvider).toBe(want);
    if (want) expect(patch).toMatchObject({ translateProvider: want, autoPicked: want, chatModel: '' });
  });
  it('an agent already in use keeps the choice and adds nothing', async () => {
    const s = { providers: { ...providers, 'cli-codex': { id: 'cli-codex', protocol: 'cli' }, 'cli-claude': {} }, chatProvider: 'cli-codex' };
    expect(await automaticChoice(s, found, async () => false)).toBeNull();
  });
  it('orders by plan, then ranks in-use first and by login state', () => {
    const f = sortByPlan([{ kind: 'gemini', login: 'unknown' }, { kind: 'codex', login: 'needsLogin' }, { kind: 'qwen', login: 'ready' }, { kind: 'claude', login: 'unknown' }]);
    expect(f.map((a) => a.kind)).toEqual(['claude', 'qwen', 'codex', 'gemini']);
    expect(rankAgents(f, { chatProvider: 'cli-gemini' }).map((a) => a.kind)).toEqual(['gemini', 'qwen', 'codex', 'claude']);
    expect(agentKindOf({ id: 'cli-qwen', protocol: 'cli' })).toBe('qwen');
    expect(agentKindOf({ id: 'deepseek', protocol: 'openai' })).toBeNull();
  });
  it.each([
    ['Claude Code', 'CC'],
    ['其他（OpenAI 兼容）', '其'],
    ['TokenDance', 'T'],
    ['magpie local (dev)', 'ML'],
    ['  a b c ', 'AB'],
    ['', ''],
  ])('initials of %j', (name, want) => expect(initials(name)).toBe(want));
});

describe('read aloud', () => {
  it('2,000 characters in sentences of 100 make three pieces of at most 900', () => {
    const s = ('字'.repeat(99) + '。').repeat(20);
    const p = cutPieces(s);
    expect(p).toHaveLength(3);
    expect(p.every((x) => x.length <= 900)).toBe(true);
    expect(p.join('')).toBe(s);
  });
  it('a sentence longer than a piece is cut at commas, then blanks, keeping all of it', () => {
    const commas = ('字'.repeat(299) + '，').repeat(4);
    expect(cutPieces(commas)).toEqual([('字'.repeat(299) + '，').repeat(3), '字'.repeat(299) + '，']);
    const words = 'word '.repeat(240).trim();
    const p = cutPieces(words);
    expect(p.every((x) => x.length <= 900)).toBe(true);
    expect(p.join(' ')).toBe(words);
    const solid = 'x'.repeat(1200);
    expect(cutPieces(solid)).toEqual(['x'.repeat(900), 'x'.repeat(300)]);
  });
  it('keeps marks with their sentence, folds blank runs and drops empty pieces', () => {
    expect(cutPieces('a！b?  \n\n  c', 3)).toEqual(['a！', 'b?', 'c']);
    expect(cutPieces('   \n ')).toEqual([]);
  });
  it('guide speech text drops links, stamps, marks and bullets', () => {
    expect(guideSpeechText('## 时间线\n- [0:05] **开场**：见 [官网](https://x)\n\n\n> 原话 · 嘉宾 [1:02:03]\n+ 12:34 _a_ `b`')).toBe(
      '时间线\n开场：见 官网\n 原话 · 嘉宾 \na b',
    );
  });
});

describe('guide states', () => {
  it.each([
    [{ summary: null, streaming: null, checking: false }, false, 'connect'],
    [{ summary: 'g', streaming: null, checking: false }, false, 'guide'],
    [{ summary: null, streaming: '', checking: false }, true, 'writing'],
    [{ summary: 'old', streaming: '', checking: false }, true, 'writing'],
    [{ summary: 'old', streaming: 'new', checking: false }, true, 'guide'],
    [{ summary: null, streaming: null, checking: true }, true, 'checking'],
    [{ summary: '  ', streaming: null, checking: false }, true, 'empty'],
  ])('%j ready=%s → %s', (s, ready, want) => expect(guideState(s, ready)).toBe(want));
});
