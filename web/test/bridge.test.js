import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { callsOf, freshPage } from './helpers.js';

describe('api', () => {
  it.each([
    ['transcribe without a cloud record sends cloud null', (a) => a.transcribe('e1', 'qwen3-asr', 'auto'), 'transcribe', { episodeId: 'e1', model: 'qwen3-asr', language: 'auto', cloud: null }],
    ['youtubeStream without fresh sends false', (a) => a.youtubeStream('v1', 'audio'), 'youtube_stream', { videoId: 'v1', mode: 'audio', fresh: false }],
    ['translateTexts without a target sends zh-CN', (a) => a.translateTexts(['hi']), 'translate_texts', { texts: ['hi'], target: 'zh-CN' }],
    ['undefined arguments are left out', (a) => a.listEpisodes('s1'), 'list_episodes', { showId: 's1' }],
    ['null arguments are kept', (a) => a.setBlob('e1', 'zh', null), 'set_blob', { episodeId: 'e1', kind: 'zh', data: null }],
    ['no-argument members send an empty object', (a) => a.refreshAll(), 'refresh_all', {}],
  ])('%s', async (_, call, cmd, args) => {
    const { bridge, fake } = await freshPage();
    fake.commands[cmd] = () => 'ok';
    await call(bridge.api);
    expect(callsOf(fake, cmd)).toEqual([{ cmd, args }]);
  });

  it('covers every application command but the six invoked directly', async () => {
    const { bridge } = await freshPage();
    expect(Object.keys(bridge.api)).toHaveLength(59);
  });

  it('rejects with the core message text, and errorMessage shows it in the interface language', async () => {
    const { bridge, fake, i18n } = await freshPage();
    fake.commands.remove_show = () => Promise.reject('节目不存在');
    const err = await bridge.api.removeShow('x').catch((e) => e);
    expect(bridge.errorText(err)).toBe('节目不存在');
    i18n.setLanguage('en');
    expect(bridge.errorMessage(err)).toBe('The show does not exist');
  });
});

describe('chatCall', () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_700_000_000_000 }));
  afterEach(() => vi.useRealTimers());

  async function setup() {
    const page = await freshPage();
    let finish;
    const order = [];
    page.fake.commands.llm_chat = (args) => {
      order.push(['llm_chat', page.fake.state.listeners.get('llm')?.size ?? 0]);
      return new Promise((resolve, reject) => {
        finish = { resolve, reject, args };
      });
    };
    return { ...page, order, finish: () => finish };
  }

  it('registers the listener before invoking, flushes at most every 40 ms and always delivers the end', async () => {
    const { bridge, fake, order, finish } = await setup();
    const deltas = [];
    const p = bridge.chatCall({
      provider: { id: 'deepseek', protocol: 'openai', baseUrl: 'u', model: 'm', name: 'DeepSeek', models: [] },
      system: 's',
      messages: [{ role: 'user', content: 'q' }],
      maxTokens: 100,
      jsonMode: false,
      onDelta: (t) => deltas.push(t),
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual([['llm_chat', 1]]);
    const { args } = finish();
    expect(args.requestId).toBe('llm-1700000000000-0');
    // Whether it needs a key goes along: a keyless provider never waits on the keyring.
    expect(args.provider).toEqual({ id: 'deepseek', protocol: 'openai', baseUrl: 'u', model: 'm', needsKey: true });
    fake.emit('llm', { requestId: args.requestId, delta: 'Hel' });
    fake.emit('llm', { requestId: 'llm-other', delta: 'XX' });
    await vi.advanceTimersByTimeAsync(20);
    fake.emit('llm', { requestId: args.requestId, delta: 'lo' });
    expect(deltas).toEqual([]);
    await vi.advanceTimersByTimeAsync(20);
    expect(deltas).toEqual(['Hello']);
    fake.emit('llm', { requestId: args.requestId, delta: '!' });
    finish().resolve({ text: 'Hello!' });
    await expect(p).resolves.toEqual({ text: 'Hello!' });
    expect(deltas).toEqual(['Hello', 'Hello!']);
    expect(fake.state.listeners.get('llm').size).toBe(0);
  });

  it('sends cancel_job with the same request id on abort, and still cleans up on failure', async () => {
    const { bridge, fake, finish } = await setup();
    const ctl = new AbortController();
    const p = bridge.chatCall({ provider: {}, messages: [], signal: ctl.signal });
    await vi.advanceTimersByTimeAsync(0);
    ctl.abort();
    expect(callsOf(fake, 'cancel_job')).toEqual([{ cmd: 'cancel_job', args: { id: finish().args.requestId } }]);
    finish().reject('已停止');
    await expect(p).rejects.toBe('已停止');
    const next = bridge.chatCall({ provider: {}, messages: [] });
    await vi.advanceTimersByTimeAsync(0);
    expect(finish().args.requestId).toBe('llm-1700000000000-1');
    finish().resolve(null);
    await next;
  });

  // As in the core: a request is known (and can be cancelled) only once its task has begun,
  // a little after the command arrived; a cancel for an unknown id does nothing.
  it.each([
    ['the signal fired before the call', (ctl) => ctl.abort(), 0],
    ['the signal fires before the core knows the request', () => {}, 0],
    ['the signal fires while the request runs', () => {}, 500],
  ])('a stop ends the call when %s', async (_, before, abortAfter) => {
    const { bridge, fake } = await freshPage();
    const known = new Map();
    fake.commands.llm_chat = ({ requestId }) =>
      new Promise((resolve, reject) => {
        setTimeout(() => known.set(requestId, reject), 100);
        setTimeout(() => resolve('答完了'), 60_000);
      });
    fake.commands.cancel_job = ({ id }) => {
      known.get(id)?.('已停止');
      return null;
    };
    const ctl = new AbortController();
    before(ctl);
    const p = bridge.chatCall({ provider: {}, messages: [], signal: ctl.signal });
    const settled = p.then(
      () => 'answered',
      (e) => e,
    );
    await vi.advanceTimersByTimeAsync(abortAfter);
    ctl.abort();
    await vi.advanceTimersByTimeAsync(1000);
    await expect(Promise.race([settled, 'still running'])).resolves.toBe('已停止');
    const sent = callsOf(fake, 'cancel_job').length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(callsOf(fake, 'cancel_job')).toHaveLength(sent);
  });
});

describe('failure texts', () => {
  it.each([
    ['text unchanged', '下载失败（503）', '下载失败（503）'],
    ['error object gives its message', new Error('boom'), 'boom'],
    ['other values give JSON', { code: 3 }, '{"code":3}'],
    ['numbers give JSON', 42, '42'],
    ['undefined gives its name', undefined, 'undefined'],
  ])('errorText: %s', async (_, v, want) => {
    const { bridge } = await freshPage();
    expect(bridge.errorText(v)).toBe(want);
  });

  it.each([
    [Object.assign(new Error('x'), { name: 'AbortError' }), true],
    [new Error('The play() request was interrupted by a call to pause()'), true],
    [new Error('The operation was ABORTED'), true],
    ['interrupted by a new load request', true],
    [new Error('网络错误'), false],
    ['连不上', false],
  ])('isAbortError(%s) is %s', async (v, want) => {
    const { bridge } = await freshPage();
    expect(bridge.isAbortError(v)).toBe(want);
  });

  it('recognises the bot check and the desktop permission messages', async () => {
    const { bridge } = await freshPage();
    expect(bridge.isBotCheckError('YouTube 要求验证「不是机器人」。选一个已登录的浏览器')).toBe(true);
    expect(bridge.isBotCheckError('YouTube 不可用')).toBe(false);
    expect(bridge.isMacPermissionError('需要你允许 Vernair 读取 Chrome 的数据')).toBe(true);
    expect(bridge.isMacPermissionError(undefined)).toBe(false);
  });
});
