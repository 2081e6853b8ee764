import { describe, expect, it, vi, afterEach } from 'vitest';
import { callsOf, freshPage } from './helpers.js';

async function page(options) {
  const p = await freshPage(options);
  const tr = await import('../src/transcripts/transcripts.js');
  return { ...p, tr, store: tr.transcriptStore };
}

const T = (source, language, text = 'hello') => ({ episodeId: 'e1', source, language, segments: [{ start: 0, end: 2, text }] });
const ep = (extra) => ({ id: 'e1', title: 'An episode', videoId: null, transcriptUrl: null, transcriptType: null, ...extra });
const ZH_VIDEO = ep({ title: '深度访谈：人工智能', videoId: 'vid1' });

describe('the transcript chain', () => {
  // [name, episode, core state, expected transcript source (or null), official state, commands asked]
  it.each([
    ['a stored transcript answers at once', ep({ videoId: 'v' }), { transcripts: { e1: T('rss', 'en') } }, 'rss', undefined, ['load_transcript']],
    [
      'a Chinese-titled video with stored English captions looks again',
      ZH_VIDEO,
      { transcripts: { e1: T('youtube', 'en') }, official: { e1: T('youtube', 'zh-Hans', '你好') } },
      'youtube',
      'found',
      ['load_transcript', 'get_blob', 'fetch_official_transcript'],
    ],
    [
      'a Japanese title (kana) keeps the stored captions',
      ep({ title: '日本語のポッドキャスト', videoId: 'v' }),
      { transcripts: { e1: T('youtube', 'en') } },
      'youtube',
      undefined,
      ['load_transcript'],
    ],
    [
      'a picked track keeps the stored captions',
      ZH_VIDEO,
      { transcripts: { e1: T('youtube-auto', 'en') }, blobs: { 'e1/track-picked': 'auto' } },
      'youtube-auto',
      undefined,
      ['load_transcript', 'get_blob'],
    ],
    ['no official source: the shared lookup only, nothing found', ep(), {}, null, 'none', ['load_transcript', 'shared_transcript']],
    ['no official source: a shared transcript', ep(), { sharedTranscripts: { e1: T('whisper', 'en') } }, 'whisper', 'found', ['load_transcript', 'shared_transcript']],
    ['a failing shared lookup counts as nothing', ep(), { sharedTranscripts: { e1: { error: '连不上' } } }, null, 'none', ['load_transcript', 'shared_transcript']],
    [
      'a feed transcript is official',
      ep({ transcriptUrl: 'http://127.0.0.1/t.vtt' }),
      { official: { e1: T('rss', 'en') } },
      'rss',
      'found',
      ['load_transcript', 'fetch_official_transcript'],
    ],
    [
      'the maker type is an official source',
      ep({ transcriptType: 'morvel' }),
      { official: { e1: null } },
      null,
      'none',
      ['load_transcript', 'fetch_official_transcript', 'shared_transcript'],
    ],
    [
      'no official transcript: the stored one',
      ZH_VIDEO,
      { transcripts: { e1: T('youtube', 'en') }, official: { e1: null } },
      'youtube',
      'found',
      ['load_transcript', 'get_blob', 'fetch_official_transcript'],
    ],
    [
      'a failing official lookup with a stored transcript shows it without error',
      ZH_VIDEO,
      { transcripts: { e1: T('youtube', 'en') }, official: { e1: { error: '下载失败（500）' } } },
      'youtube',
      'found',
      ['load_transcript', 'get_blob', 'fetch_official_transcript'],
    ],
    [
      'a failing official lookup falls back to the shared one',
      ep({ videoId: 'v' }),
      { official: { e1: { error: '下载失败（500）' } }, sharedTranscripts: { e1: T('cloud', 'en') } },
      'cloud',
      'found',
      ['load_transcript', 'fetch_official_transcript', 'shared_transcript'],
    ],
  ])('%s', async (_, episode, core, source, official, asked) => {
    const { tr, store, fake } = await page(core);
    await tr.loadEpisodeTranscript(episode);
    const s = store.getState();
    expect(s.transcripts.e1?.source ?? null).toBe(source);
    expect(s.officialChecked.e1).toBe(official);
    expect(s.officialError.e1).toBeUndefined();
    const chain = fake.calls().map((c) => c.cmd).filter((c) => c !== 'set_blob');
    expect(chain).toEqual(asked);
  });

  it('an official error without any fallback is kept for the card', async () => {
    const { tr, store } = await page({ official: { e1: { error: '请求失败：https://feeds.example.test/t.vtt 404' } } });
    await tr.loadEpisodeTranscript(ep({ transcriptUrl: 'https://feeds.example.test/t.vtt' }));
    expect(store.getState().officialChecked.e1).toBe('error');
    expect(store.getState().officialError.e1).toBe('请求失败：https://feeds.example.test/t.vtt 404');
    expect(store.getState().transcripts.e1).toBeUndefined();
  });

  it('records "auto" when the second look again finds English, so the next opening uses it at once', async () => {
    const { tr, store, fake } = await page({ transcripts: { e1: T('youtube', 'en') }, official: { e1: T('youtube', 'en') } });
    await tr.loadEpisodeTranscript(ZH_VIDEO);
    await vi.waitFor(() => expect(callsOf(fake, 'set_blob')).toHaveLength(1));
    expect(callsOf(fake, 'set_blob')[0].args).toEqual({ episodeId: 'e1', kind: 'track-picked', data: 'auto' });
    expect(store.getState().officialChecked.e1).toBe('found');

    tr.resetTranscriptPage();
    fake.state.calls.length = 0;
    await tr.loadEpisodeTranscript(ZH_VIDEO);
    expect(fake.calls().map((c) => c.cmd)).toEqual(['load_transcript', 'get_blob']);
    expect(store.getState().transcripts.e1.source).toBe('youtube');
  });

  it('a Chinese official answer writes no track choice', async () => {
    const { tr, fake } = await page({ transcripts: { e1: T('youtube', 'en') }, official: { e1: T('youtube', 'zh-CN') } });
    await tr.loadEpisodeTranscript(ZH_VIDEO);
    await new Promise((r) => setTimeout(r, 10));
    expect(callsOf(fake, 'set_blob')).toHaveLength(0);
  });

  it('runs once while searching or when a transcript is there', async () => {
    const { tr, fake } = await page({ official: { e1: T('rss', 'en') }, delays: { fetch_official_transcript: 20 } });
    const e = ep({ transcriptUrl: 'http://127.0.0.1/t.vtt' });
    await Promise.all([tr.loadEpisodeTranscript(e), tr.loadEpisodeTranscript(e)]);
    await tr.loadEpisodeTranscript(e);
    expect(callsOf(fake, 'load_transcript')).toHaveLength(1);
    expect(callsOf(fake, 'fetch_official_transcript')).toHaveLength(1);
  });
});

describe('prefer-Chinese rule', () => {
  it.each([
    ['youtube', 'en', '深度访谈', true],
    ['youtube-auto', 'EN', '深度访谈', true],
    ['youtube', 'zh-Hans', '深度访谈', false],
    ['youtube', 'ZH', '深度访谈', false],
    ['rss', 'en', '深度访谈', false],
    ['youtube', 'en', '访 only one', false],
    ['youtube', 'en', '東京のカフェ 深度', false],
  ])('%s %s "%s" → %s', async (source, language, title, want) => {
    const { preferChineseApplies } = await import('../src/transcripts/transcripts.js');
    expect(preferChineseApplies({ source, language }, { title })).toBe(want);
  });
});

describe('asr events', () => {
  it.each([
    ['a missing entry starts in download', undefined, { stage: 'transcribe', progress: 0.2, message: null }, { stage: 'transcribe', progress: 0.2, live: [] }],
    [
      'a segment appends and changes nothing else',
      { stage: 'transcribe', progress: 0.4, live: [{ start: 0, end: 1, text: 'a' }], message: '正在解码音频' },
      { stage: 'segment', progress: 0.9, segment: { start: 1, end: 2, text: 'b' } },
      { stage: 'transcribe', progress: 0.4, live: [{ start: 0, end: 1, text: 'a' }, { start: 1, end: 2, text: 'b' }], message: '正在解码音频' },
    ],
    ['a segment event on a missing entry', undefined, { stage: 'segment', segment: { start: 0, end: 1, text: 'x' } }, { stage: 'download', progress: 0, live: [{ start: 0, end: 1, text: 'x' }] }],
    ['a message is taken', { stage: 'download', progress: 0, live: [] }, { stage: 'download', progress: 0.5, message: '正在准备 YouTube 下载工具' }, { stage: 'download', progress: 0.5, live: [], message: '正在准备 YouTube 下载工具' }],
    ['an event without message clears it', { stage: 'download', progress: 0.5, live: [], message: 'x' }, { stage: 'transcribe', progress: 0.1, message: null }, { stage: 'transcribe', progress: 0.1, live: [] }],
    ['done', { stage: 'transcribe', progress: 0.9, live: [] }, { stage: 'done', progress: 1 }, { stage: 'done', progress: 1, live: [] }],
  ])('%s', async (_, entry, ev, want) => {
    const { asrReduce } = await import('../src/transcripts/transcripts.js');
    expect(asrReduce(entry, ev)).toEqual(want);
  });

  it('routes events by episode id, for episodes the page does not show too, and listens once', async () => {
    const { tr, store, fake } = await page();
    await tr.listenAsrEvents();
    await tr.listenAsrEvents();
    expect(fake.state.listeners.get('asr').size).toBe(1);
    fake.emit('asr', { episodeId: 'a', stage: 'transcribe', progress: 0.5, message: null, segment: null });
    fake.emit('asr', { episodeId: 'b', stage: 'segment', progress: 0, message: null, segment: { start: 0, end: 1, text: 'hi' } });
    expect(store.getState().asr.a.progress).toBe(0.5);
    expect(store.getState().asr.b.live).toEqual([{ start: 0, end: 1, text: 'hi' }]);
  });
});

describe('one recognition', () => {
  it('passes the cloud record of the chosen service, stores the answer and drops the translation state', async () => {
    const { tr, store, fake, app } = await page({ settings: { asrEngine: 'groq' } });
    await app.appStore.getState().init();
    store.setState({ translations: { e1: { items: [] } } });
    const done = tr.startTranscription(ep(), 'whisper-small', 'auto');
    expect(store.getState().asr.e1).toMatchObject({ stage: 'download', progress: 0, live: [] });
    const args = callsOf(fake, 'transcribe')[0].args;
    expect(args).toMatchObject({ episodeId: 'e1', model: 'whisper-small', language: 'auto' });
    expect(args.cloud.id).toBe('groq');
    fake.finish('e1', T('cloud', 'en'));
    await done;
    expect(store.getState().transcripts.e1.source).toBe('cloud');
    expect(store.getState().translations.e1).toBeUndefined();
    await vi.waitFor(() => expect(callsOf(fake, 'list_shows').length).toBeGreaterThan(1));
  });

  it('a failure keeps the lines and shows the message', async () => {
    const { tr, store, fake } = await page();
    const done = tr.startTranscription(ep(), 'qwen3-asr', 'auto');
    expect(callsOf(fake, 'transcribe')[0].args.cloud).toBeNull();
    fake.emit('asr', { episodeId: 'e1', stage: 'segment', segment: { start: 0, end: 1, text: 'x' } });
    await tr.listenAsrEvents();
    fake.emit('asr', { episodeId: 'e1', stage: 'transcribe', progress: 0.3 });
    fake.emit('asr', { episodeId: 'e1', stage: 'segment', segment: { start: 0, end: 1, text: 'x' } });
    fake.finish('e1', { error: '没有识别出文字（可能是纯音乐或静音）' });
    await done;
    expect(store.getState().asr.e1).toMatchObject({ stage: 'error', progress: 0.3, message: '没有识别出文字（可能是纯音乐或静音）' });
    expect(store.getState().asr.e1.live).toHaveLength(1);
  });
});

describe('cancelling', () => {
  afterEach(() => vi.useRealTimers());

  it('removes the entry once the run ended', async () => {
    const { tr, store, fake } = await page();
    const run = tr.startTranscription(ep(), 'qwen3-asr', 'auto');
    await tr.cancelTranscription('e1');
    await run;
    expect(callsOf(fake, 'cancel_job')[0].args).toEqual({ id: 'e1' });
    expect(store.getState().asr.e1).toBeUndefined();
  });

  it('gives up waiting after 80 polls of 100 ms when the core never answers', async () => {
    vi.useFakeTimers();
    const { tr, store } = await page({ ignoreCancel: true });
    tr.startTranscription(ep(), 'qwen3-asr', 'auto');
    let finished = false;
    tr.cancelTranscription('e1').then(() => {
      finished = true;
    });
    await vi.advanceTimersByTimeAsync(7900);
    expect(finished).toBe(false);
    expect(store.getState().asr.e1).toBeDefined();
    await vi.advanceTimersByTimeAsync(200);
    expect(finished).toBe(true);
    expect(store.getState().asr.e1).toBeUndefined();
  });

  it('a late failure of a replaced run does not mark its successor', async () => {
    const { tr, store, fake } = await page({ ignoreCancel: true });
    const first = tr.startTranscription(ep(), 'qwen3-asr', 'auto');
    tr.removeAsr('e1');
    const late = fake.state.jobsOpen.get('e1');
    fake.state.jobsOpen.delete('e1');
    tr.startTranscription(ep(), 'whisper-tiny', 'auto');
    late.reject('已取消');
    await first;
    expect(store.getState().asr.e1.stage).toBe('download');
  });
});

describe('automatic start', () => {
  const models = [
    { id: 'qwen3-asr', installed: false },
    { id: 'whisper-tiny', installed: true },
  ];
  const base = (over) => ({
    episode: { id: 'e1' },
    current: { id: 'e1' },
    playing: true,
    official: 'none',
    asr: undefined,
    settings: { asrEngine: 'local', asrModel: 'whisper-tiny', asrLanguage: 'auto' },
    models,
    ...over,
  });

  it.each([
    ['ready', {}, true],
    ['paused', { playing: false }, false],
    ['another episode plays', { current: { id: 'e2' } }, false],
    ['still searching', { official: 'searching' }, false],
    ['official error', { official: 'error' }, false],
    ['already recognising', { asr: { stage: 'download' } }, false],
    ['model not installed', { settings: { asrEngine: 'local', asrModel: 'qwen3-asr' } }, false],
    ['models not loaded', { models: null }, false],
    ['a cloud service is chosen', { settings: { asrEngine: 'groq', asrModel: 'whisper-tiny' } }, false],
  ])('%s → %s', async (_, over, want) => {
    const { tr } = await page();
    expect(tr.shouldAutoStart(base(over))).toBe(want);
  });

  it('starts once per episode until the page reloads, always locally', async () => {
    const { tr, fake, store } = await page({ settings: { asrEngine: 'local', cloudAsr: {} } });
    expect(tr.autoStart(base())).toBe(true);
    expect(callsOf(fake, 'transcribe')[0].args).toMatchObject({ model: 'whisper-tiny', cloud: null });
    await tr.cancelTranscription('e1');
    expect(store.getState().asr.e1).toBeUndefined();
    expect(tr.autoStart(base())).toBe(false);
    expect(callsOf(fake, 'transcribe')).toHaveLength(1);
    tr.resetTranscriptPage();
    expect(tr.autoStart(base())).toBe(true);
  });
});

describe('panel state', () => {
  it.each([
    [{ official: undefined }, 'searching'],
    [{ official: 'searching', downloading: true }, 'searching'],
    [{ official: 'none', downloading: true, asr: { stage: 'error' } }, 'preparing'],
    [{ official: 'none', asr: { stage: 'error' } }, 'failed'],
    [{ official: 'error', asr: { stage: 'download' } }, 'recognising'],
    [{ official: 'found', asr: { stage: 'transcribe' } }, 'recognising'],
    [{ official: 'none', asr: { stage: 'done' } }, 'idle'],
    [{ official: 'error' }, 'idle'],
  ])('%j → %s', async (input, want) => {
    const { panelState } = await import('../src/transcripts/transcripts.js');
    expect(panelState(input)).toBe(want);
  });
});

describe('web addresses cut out of messages', () => {
  it.each([
    ['请求失败：https://feeds.example.test/t.vtt?x=1 404', '请求失败 404'],
    ['连不上 https://api.example.test/v1：证书无效', '连不上：证书无效'],
    ['读取失败: http://127.0.0.1:9/a', '读取失败'],
    ['不支持的地址 file:///etc/passwd', '不支持的地址'],
    ['https://only.example.test/x', 'https://only.example.test/x'],
    ['没有识别出文字（可能是纯音乐或静音）', '没有识别出文字（可能是纯音乐或静音）'],
    ['下载失败（https://hub.example.test/m.bin）', '下载失败'],
    ['网络请求失败（file:///etc/passwd）：只支持 http 和 https 地址', '网络请求失败：只支持 http 和 https 地址'],
  ])('%s', async (msg, want) => {
    const { cutUrls } = await import('../src/transcripts/transcripts.js');
    expect(cutUrls(msg)).toBe(want);
  });
});

describe('model choices', () => {
  const models = [
    { id: 'qwen3-asr', installed: false, sizeMb: 960 },
    { id: 'whisper-tiny', installed: true, sizeMb: 75 },
    { id: 'whisper-small', installed: false, sizeMb: 466 },
    { id: 'whisper-large', installed: false, sizeMb: 3100 },
    { id: 'file:x.bin', installed: true, sizeMb: 10 },
  ];
  it('offers qwen3-asr, installed models and the chosen one', async () => {
    const { localModelChoices, chosenLocalModel, cloudChoices, formatModelSize } = await import('../src/transcripts/transcripts.js');
    expect(localModelChoices(models, 'whisper-large').map((m) => m.id)).toEqual(['qwen3-asr', 'whisper-tiny', 'whisper-large', 'file:x.bin']);
    expect(localModelChoices(models, 'whisper-tiny', { withoutCurrent: true }).map((m) => m.id)).toEqual(['qwen3-asr', 'file:x.bin']);
    expect(chosenLocalModel(models, 'gone').id).toBe('qwen3-asr');
    const settings = { asrEngine: 'openai', cloudAsr: { doubao: { id: 'doubao' }, deepseek: { id: 'deepseek' }, groq: { id: 'groq' }, openai: { id: 'openai' } } };
    expect(cloudChoices(settings).map((c) => c.id)).toEqual(['doubao', 'groq', 'openai']);
    expect(cloudChoices(settings, { withoutCurrent: true }).map((c) => c.id)).toEqual(['doubao', 'groq']);
    expect([75, 1023, 1024, 3100].map(formatModelSize)).toEqual(['75 MB', '1023 MB', '1.0 GB', '3.0 GB']);
  });
});
