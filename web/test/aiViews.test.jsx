import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/react';
import { callsOf, freshPage } from './helpers.js';

afterEach(() => cleanup());

const transcript = { segments: [{ start: 5, end: 9, text: 'Hello' }, { start: 754, end: 760, text: 'Middle' }], translations: ['你好'] };
const episode = { id: 'ep-1', title: 'Ep One', showTitle: 'Show', duration: 800 };

async function page(commands = {}) {
  const p = await freshPage({ commands: { get_blob: () => null, set_blob: () => null, has_api_key: () => true, ...commands } });
  const [md, store, agents, read] = await Promise.all([
    import('../src/ai/MarkdownView.jsx'),
    import('../src/ai/chatStore.js'),
    import('../src/ai/agents.js'),
    import('../src/ai/readAloud.js'),
  ]);
  return { ...p, md, store, agents, read };
}

describe('Markdown view', () => {
  it('shows hostile markup as text: no element, link or script comes from the model', async () => {
    const { md } = await page();
    window.__pwned = 0;
    const onSeek = vi.fn();
    const src = [
      '<img src=x onerror="window.__pwned=1">',
      '[click](javascript:window.__pwned=2) <a href="javascript:x">a</a>',
      '| <script>window.__pwned=3</script> | b |',
      '|---|---|',
      '| **[12:34]** | <iframe src="javascript:1"> |',
      '- [0:05] <svg onload="window.__pwned=4">',
    ].join('\n');
    const { container } = render(<md.MarkdownView source={src} onSeek={onSeek} />);
    await new Promise((r) => setTimeout(r, 20));
    expect(container.querySelector('img, script, a, iframe, svg')).toBeNull();
    expect(window.__pwned).toBe(0);
    expect(container.textContent).toContain('<img src=x onerror="window.__pwned=1">');
    expect(container.querySelector('.md-table td strong .stamp')).not.toBeNull();
    expect(container.querySelector('ul.timeline li.ts-item')).not.toBeNull();
    fireEvent.click(container.querySelector('.md-table .stamp'));
    expect(onSeek).toHaveBeenCalledWith(754);
  });
});

describe('episode chat', () => {
  const settingsWith = (app) => ({ ...app.appStore.getState().settings, chatProvider: 'deepseek', chatPromptOn: false });

  it('streams an answer, stores it with its label and sends the transcript in the system prompt', async () => {
    const p = await page({
      llm_chat: ({ requestId }) => {
        p.fake.emit('llm', { requestId, delta: '结论 [12:34]' });
        return '结论 [12:34]';
      },
    });
    const r = await p.store.sendHistory({ episode, settings: settingsWith(p.app), transcript, history: [{ role: 'user', content: '讲了什么' }] });
    expect(r).toBeNull();
    const [call] = callsOf(p.fake, 'llm_chat');
    expect(call.args.system).toContain('[0:05] Hello ｜ 你好\n[12:34] Middle');
    expect(call.args.maxTokens).toBe(8000);
    expect(call.args.messages).toEqual([{ role: 'user', content: '讲了什么' }]);
    const stored = callsOf(p.fake, 'set_blob').at(-1).args;
    expect(stored.kind).toBe('chat');
    expect(JSON.parse(stored.data)).toEqual([
      { role: 'user', content: '讲了什么' },
      { role: 'assistant', content: '结论 [12:34]', model: 'DeepSeek · deepseek-flash' },
    ]);
  });

  it.each([
    ['before the first piece', '', '（已停止）'],
    ['after some text', '一半', '一半\n\n（已停止）'],
  ])('stopping %s stores the notice', async (_, piece, want) => {
    let reject;
    const p = await page({
      llm_chat: ({ requestId }) => {
        if (piece) p.fake.emit('llm', { requestId, delta: piece });
        return new Promise((_, rj) => {
          reject = rj;
        });
      },
      cancel_job: () => {
        reject('已停止');
        return null;
      },
    });
    const sending = p.store.sendHistory({ episode, settings: settingsWith(p.app), transcript, history: [{ role: 'user', content: 'q' }] });
    // Stopped once the request is out and its piece (if any) has arrived.
    await vi.waitFor(() => {
      expect(reject).toBeTypeOf('function');
      expect(p.store.chatOf('ep-1').streaming).toBe(piece);
    });
    p.store.stopChat('ep-1');
    await sending;
    expect(p.store.chatOf('ep-1').messages.at(-1).content).toBe(want);
    expect(p.store.chatOf('ep-1').streaming).toBeNull();
  });

  it.each([
    ['no transcript', { segments: [] }, {}, '需要先有字幕才能提问', false],
    ['no model', transcript, { providers: { deepseek: { id: 'deepseek', protocol: 'openai', model: '', needsKey: true } } }, '请先在设置里选择模型', true],
    ['no key', transcript, { hasKey: false }, '请先在设置里填写「DeepSeek」的 API Key', true],
  ])('the pre-send check refuses with %s and stores nothing', async (_, tr, over, note, setup) => {
    const p = await page({ has_api_key: () => over.hasKey ?? true });
    const s = { ...settingsWith(p.app), ...(over.providers ? { providers: over.providers } : {}) };
    const r = await p.store.sendHistory({ episode, settings: s, transcript: tr, history: [{ role: 'user', content: 'q' }] });
    expect(r).toEqual({ note, setup });
    expect(callsOf(p.fake, 'set_blob')).toEqual([]);
    expect(callsOf(p.fake, 'llm_chat')).toEqual([]);
  });

  it('a second click while the first send checks its key starts nothing more', async () => {
    const p = await page({ llm_chat: () => '好', share_guide: () => 'created', shared_guide: () => null });
    const s = settingsWith(p.app);
    const q = [{ role: 'user', content: 'q' }];
    await Promise.all([p.store.sendHistory({ episode, settings: s, transcript, history: q }), p.store.sendHistory({ episode, settings: s, transcript, history: q })]);
    expect(p.store.chatOf('ep-1').messages).toHaveLength(2);
    const g = { episode, settings: s, transcript, lang: 'zh-CN' };
    await Promise.all([p.store.generateGuide(g), p.store.generateGuide(g)]);
    expect(callsOf(p.fake, 'llm_chat')).toHaveLength(2);
    expect(callsOf(p.fake, 'share_guide')).toHaveLength(1);
  });

  it('a blank answer becomes the no-content error', async () => {
    const p = await page({ llm_chat: () => '  \n' });
    await p.store.sendHistory({ episode, settings: settingsWith(p.app), transcript, history: [{ role: 'user', content: 'q' }] });
    expect(p.store.chatOf('ep-1').messages.at(-1).content).toBe('出错了：模型没有返回内容，请重试或换一个模型');
  });
});

describe('tabs fed by the transcript store', () => {
  // A shared transcript the chain found but the core has not stored: the store is the
  // only place it lives, and the tabs read nothing else.
  async function tabs(commands = {}) {
    const p = await page({ get_blob: ({ kind }) => (kind === 'zh' ? '["你好", null]' : null), llm_chat: () => '好', ...commands });
    const [tabsMod, tr] = await Promise.all([import('../src/ai/EpisodeTabs.jsx'), import('../src/transcripts/transcripts.js')]);
    tr.putTranscript('ep-1', { language: 'en', segments: transcript.segments });
    return { ...p, tabsMod, tr };
  }

  it('a question carries the store\'s lines and their stored translation; no second load', async () => {
    const p = await tabs();
    const { findByPlaceholderText } = render(<p.tabsMod.ChatTab episode={episode} />);
    const box = await findByPlaceholderText('问点什么，Enter 发送，Shift+Enter 换行');
    await vi.waitFor(() => expect(p.tr.transcriptStore.getState().translations['ep-1']?.items).toEqual(['你好', null]));
    fireEvent.change(box, { target: { value: '讲了什么' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await vi.waitFor(() => expect(callsOf(p.fake, 'llm_chat')).toHaveLength(1));
    expect(callsOf(p.fake, 'llm_chat')[0].args.system).toContain('<transcript>\n[0:05] Hello ｜ 你好\n[12:34] Middle\n</transcript>');
    expect(callsOf(p.fake, 'load_transcript')).toEqual([]);
  });

  it('the guide looks again for a new transcript, not for every new translation line', async () => {
    const p = await tabs({ shared_guide: () => null });
    render(<p.tabsMod.SummaryTab episode={episode} />);
    await vi.waitFor(() => expect(callsOf(p.fake, 'shared_guide')).toHaveLength(1));
    await vi.waitFor(() => expect(p.tr.transcriptStore.getState().translations['ep-1']).toBeTruthy());
    p.tr.transcriptStore.setState((s) => ({ translations: { ...s.translations, 'ep-1': { ...s.translations['ep-1'], items: ['你好', '中间'] } } }));
    await new Promise((r) => setTimeout(r, 30));
    expect(callsOf(p.fake, 'shared_guide')).toHaveLength(1);
    p.tr.putTranscript('ep-1', { language: 'en', segments: [{ start: 1, end: 2, text: 'New' }] });
    await vi.waitFor(() => expect(callsOf(p.fake, 'shared_guide')).toHaveLength(2));
    expect(callsOf(p.fake, 'load_transcript')).toEqual([]);
  });
});

describe('guide', () => {
  it('shows a shared guide without a model, and a generated one is stored and offered', async () => {
    const p = await page({ shared_guide: () => '## 一句话总结\n共享的', share_guide: () => 'created', llm_chat: () => '## 时间线\n- [0:05] 开场' });
    await p.store.loadGuide('ep-1');
    expect(p.store.guideOf('ep-1')).toMatchObject({ summary: '## 一句话总结\n共享的', shared: true, checking: false });
    await p.store.generateGuide({ episode, settings: p.app.appStore.getState().settings, transcript, lang: 'zh-CN' });
    expect(p.store.guideOf('ep-1')).toMatchObject({ summary: '## 时间线\n- [0:05] 开场', shared: false, streaming: null, error: null });
    expect(callsOf(p.fake, 'llm_chat')[0].args.messages[0].content).toContain('（本期总长 12:40）');
    expect(callsOf(p.fake, 'set_blob').at(-1).args).toEqual({ episodeId: 'ep-1', kind: 'summary', data: '## 时间线\n- [0:05] 开场' });
    expect(callsOf(p.fake, 'share_guide')[0].args).toEqual({ episodeId: 'ep-1', text: '## 时间线\n- [0:05] 开场', model: 'DeepSeek · deepseek-flash' });
  });

  it('a stopped generation keeps the guide shown before and writes nothing', async () => {
    let reject;
    const p = await page({
      get_blob: ({ kind }) => (kind === 'summary' ? 'old guide' : ''),
      llm_chat: ({ requestId }) => {
        p.fake.emit('llm', { requestId, delta: 'half' });
        return new Promise((_, rj) => {
          reject = rj;
        });
      },
      cancel_job: () => {
        reject('已停止');
        return null;
      },
    });
    await p.store.loadGuide('ep-1');
    const gen = p.store.generateGuide({ episode, settings: p.app.appStore.getState().settings, transcript, lang: 'zh-CN' });
    await vi.waitFor(() => expect(p.store.guideOf('ep-1').streaming).toBe('half'));
    p.store.stopGuide('ep-1');
    await gen;
    expect(p.store.guideOf('ep-1')).toMatchObject({ summary: 'old guide', streaming: null, error: null });
    expect(callsOf(p.fake, 'set_blob')).toEqual([]);
    expect(callsOf(p.fake, 'share_guide')).toEqual([]);
  });

  it('a blank generation is the no-content error with no setup link', async () => {
    const p = await page({ shared_guide: () => null, llm_chat: () => ' ' });
    await p.store.generateGuide({ episode, settings: p.app.appStore.getState().settings, transcript, lang: 'zh-CN' });
    expect(p.store.guideOf('ep-1')).toMatchObject({ summary: null, error: '模型没有返回内容，请重试或换一个模型', needsSetup: false });
  });
});

describe('agents', () => {
  it('detection sorts, adds entries and picks the signed-in agent when no key is stored', async () => {
    const p = await page({
      has_api_key: () => false,
      local_agents: () => [{ kind: 'codex', path: '/x/codex', version: '1', login: 'ready' }, { kind: 'claude', path: '/x/claude', version: '2', login: 'needsLogin' }],
    });
    await p.agents.detectLocalAgents(p.app.appStore);
    expect(p.agents.agentStore.getState().found.map((a) => a.kind)).toEqual(['claude', 'codex']);
    const s = p.app.appStore.getState().settings;
    expect(s).toMatchObject({ chatProvider: 'cli-codex', translateProvider: 'cli-codex', autoPicked: 'cli-codex', chatModel: '' });
    expect(s.providers['cli-claude']).toMatchObject({ protocol: 'cli', baseUrl: 'local', models: ['sonnet', 'opus', 'haiku'] });
  });
  it('a failed detection leaves an empty list', async () => {
    const p = await page({ local_agents: () => Promise.reject('x') });
    await p.agents.detectLocalAgents(p.app.appStore);
    expect(p.agents.agentStore.getState()).toEqual({ found: [], checking: false });
  });
});

describe('read aloud', () => {
  function fakeAudio(log) {
    return () => {
      const a = {
        play() {
          log.push(['play', a.src.slice(22)]);
          setTimeout(() => a.onended?.(), 10);
          return Promise.resolve();
        },
        pause() {
          log.push(['pause']);
          a.onpause?.();
        },
      };
      return a;
    };
  }
  it('plays the pieces one after another, synthesising the next one ahead', async () => {
    const log = [];
    const p = await page({ tts_speak: ({ text }) => { log.push(['tts', text.length]); return `WAV${text.length}`; } });
    const r = p.read.makeReader(p.app.appStore, fakeAudio(log));
    await r.read(('字'.repeat(99) + '。').repeat(20));
    expect(log).toEqual([['tts', 900], ['tts', 900], ['play', 'WAV900'], ['tts', 200], ['play', 'WAV900'], ['play', 'WAV200']]);
    expect(p.app.appStore.getState().speaking).toBe(false);
  });
  it('stopping pauses the piece playing and plays nothing more; failures reach the handler', async () => {
    const log = [];
    const p = await page({ tts_speak: () => 'WAV' });
    const r = p.read.makeReader(p.app.appStore, fakeAudio(log));
    const reading = r.read('一。'.repeat(500));
    await new Promise((res) => setTimeout(res, 5));
    expect(p.app.appStore.getState().speaking).toBe(true);
    r.stop();
    await reading;
    expect(log.filter((l) => l[0] === 'play')).toHaveLength(1);
    expect(p.app.appStore.getState().speaking).toBe(false);
    const p2 = await page({ tts_speak: () => Promise.reject('请先在设置里填写豆包语音的 API Key') });
    const onError = vi.fn();
    await p2.read.makeReader(p2.app.appStore, fakeAudio([])).read('你好。', onError);
    expect(onError).toHaveBeenCalledWith('请先在设置里填写豆包语音的 API Key');
  });
});
