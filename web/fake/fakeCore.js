// An in-memory stand-in for the desktop shell's page global, for interface tests: commands
// answer from small fixture data, events are scripted with `emit`, and every call is recorded.
// As on the wire, answers and failures pass through JSON; the failure texts it shares with
// the core are the core's own (the real-window suite compares them).

// The core's text for a command it does not know.
export const unknownCommandMessage = (cmd) => `Command ${cmd} not found`;
// The core's `translate_texts` failure when the translation services cannot be reached.
export const OFFLINE_TRANSLATE_MESSAGE =
  '翻译失败（连不上 translate.googleapis.com：连接被拒绝。如果开着代理软件（如 Clash），请确认它在运行，或在 设置 › 通用 里填写代理地址），请检查网络或在设置里配置代理';

const wire = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
export function createFakeCore(options = {}) {
  const o = options;
  const state = {
    settings: o.settings === undefined ? null : o.settings,
    shows: o.shows ?? [
      { id: 'show-1', kind: 'podcast', title: 'The Long Signal: Conversations on Science', author: 'Mara Ilves', cover: null, feedUrl: 'https://feeds.example.test/long-signal', link: null, description: null, updatedAt: 1766000000000, unplayed: 3 },
      { id: 'show-2', kind: 'youtube', title: 'Harbor Lights', author: 'Harbor Lights', cover: null, feedUrl: 'https://www.youtube.com/@harborlights', link: null, description: null, updatedAt: 1766000000000, unplayed: 150 },
      { id: 'show-3', kind: 'podcast', title: '慢慢聊', author: '小林', cover: null, feedUrl: 'https://feeds.example.test/manman', link: null, description: null, updatedAt: 1766000000000, unplayed: 0 },
    ],
    refuseProxy: o.refuseProxy ?? ((p) => p !== '' && !/^(https?|socks4a?|socks5h?):\/\/[^/\s]+/.test(p) && !/^[\w.-]+:\d+$/.test(p)),
    delays: o.delays ?? {},
    episodes: o.episodes ?? [],
    transcripts: o.transcripts ?? {},
    official: o.official ?? {},
    shared: o.shared ?? {},
    blobs: new Map(Object.entries(o.blobs ?? {})),
    models: o.models ?? [
      { id: 'qwen3-asr', name: 'Qwen3-ASR', note: '中文和英文都很准', sizeMb: 960, installed: false, from: null },
      { id: 'whisper-tiny', name: 'Whisper Tiny', note: '最小最快，准确度一般', sizeMb: 75, installed: false, from: null },
      { id: 'whisper-small', name: 'Whisper Small', note: '速度和准确度均衡', sizeMb: 466, installed: false, from: null },
    ],
    tracks: o.tracks ?? {},
    jobs: new Set(),
    running: new Map(),
    calls: [],
    listeners: new Map(),
    nextId: 1,
  };

  const fail = (msg) => Promise.reject(msg);
  const answerOf = (v) => (v && typeof v === 'object' && 'error' in v ? fail(v.error) : structuredClone(v ?? null));
  const commands = {
    get_settings: () => (state.settings === null ? null : structuredClone(state.settings)),
    set_settings: ({ settings }) => {
      const p = typeof settings?.proxy === 'string' ? settings.proxy.trim() : '';
      if (state.refuseProxy(p)) return fail('代理地址无效：无法识别为网址');
      state.settings = structuredClone(settings);
      return null;
    },
    list_shows: () => structuredClone(state.shows),
    refresh_all: () => ({ shows: state.shows.length, newEpisodes: 0, skipped: false }),
    set_menu_labels: () => null,
    ui_ready: () => ({ shell: '0.2.8', build: null }),
    storage_info: () => ({ downloads: 0, models: 1_200_000_000, library: 4_000_000, temp: 0 }),
    export_opml: () => '/home/listener/Downloads/vernair-subscriptions.opml',
    list_downloads: () => [],
    translate_texts: ({ texts }) => (o.offline ? fail(OFFLINE_TRANSLATE_MESSAGE) : texts.map(() => '')),
    has_api_key: () => false,
    cancel_job: ({ id }) => {
      state.jobs.delete(id);
      const job = state.running.get(id);
      if (job && !o.ignoreCancel) {
        state.running.delete(id);
        job.reject('已取消');
      }
      return null;
    },
    // Recognition and model downloads stay open until a test settles them with `finish`
    // or `cancel_job` stops them.
    transcribe: ({ episodeId }) => {
      if (state.running.has(episodeId)) return fail('这一集正在转写');
      return new Promise((resolve, reject) => state.running.set(episodeId, { resolve, reject }));
    },
    download_model: ({ id }) =>
      new Promise((resolve, reject) => state.running.set(`model:${id}`, { resolve, reject })),
    get_episode: ({ id }) => structuredClone(state.episodes.find((e) => e.id === id) ?? null),
    load_transcript: ({ episodeId }) => structuredClone(state.transcripts[episodeId] ?? null),
    // An official or shared entry may be a transcript, null, or { error } for a failure.
    fetch_official_transcript: ({ episodeId }) => answerOf(state.official[episodeId]),
    shared_transcript: ({ episodeId }) => answerOf(state.shared[episodeId]),
    get_blob: ({ episodeId, kind }) => state.blobs.get(`${episodeId}/${kind}`) ?? null,
    set_blob: ({ episodeId, kind, data }) => {
      state.blobs.set(`${episodeId}/${kind}`, data);
      return null;
    },
    asr_models: () => structuredClone(state.models),
    asr_elsewhere: () => [],
    rescan_models: () => null,
    youtube_tracks: ({ episodeId }) => answerOf(state.tracks[episodeId] ?? []),
    use_youtube_track: ({ episodeId, language, auto }) => {
      const t = state.transcripts[episodeId] ?? state.official[episodeId];
      if (!t || 'error' in t) return fail('没有这个语言的字幕');
      state.blobs.set(`${episodeId}/track-picked`, '1');
      return { ...structuredClone(t), source: auto ? 'youtube-auto' : 'youtube', language };
    },
  };
  Object.assign(commands, o.commands ?? {});

  function invoke(cmd, args = {}) {
    // The page's arguments are JSON on the wire too: what cannot be sent never arrives.
    const sent = wire(args);
    state.calls.push({ cmd, args: structuredClone(sent) });
    const body = commands[cmd];
    const run = () => {
      if (!body) return Promise.reject(unknownCommandMessage(cmd));
      let answer;
      try {
        answer = Promise.resolve(body(sent, state));
      } catch (e) {
        return Promise.reject(typeof e === 'string' ? e : String(e?.message ?? e));
      }
      return answer.then(wire, (e) => Promise.reject(wire(e instanceof Error ? e.message : e)));
    };
    const ms = state.delays[cmd];
    return ms ? new Promise((r) => setTimeout(r, ms)).then(run) : run();
  }

  function listen(event, handler) {
    const id = state.nextId++;
    if (!state.listeners.has(event)) state.listeners.set(event, new Map());
    state.listeners.get(event).set(id, handler);
    return Promise.resolve(() => unlisten(event, id));
  }
  function unlisten(event, id) {
    state.listeners.get(event)?.delete(id);
  }
  function once(event, handler) {
    let un = null;
    const p = listen(event, (e) => {
      un?.();
      handler(e);
    });
    p.then((u) => {
      un = u;
    });
    return p;
  }
  // Settles a running job: a value answers it, { error } fails it.
  function finish(id, value) {
    const job = state.running.get(id);
    if (!job) return false;
    state.running.delete(id);
    if (value && typeof value === 'object' && 'error' in value) job.reject(value.error);
    else job.resolve(value ?? null);
    return true;
  }
  function emit(event, payload) {
    for (const [id, h] of [...(state.listeners.get(event) ?? [])]) h({ event, id, payload });
  }

  let fullscreen = false;
  return {
    invoke,
    listen,
    once,
    unlisten,
    channel(onMessage) {
      return { id: state.nextId++, onmessage: onMessage };
    },
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    version: '0.2.8',
    window: {
      setFullscreen: (v) => {
        fullscreen = !!v;
        return Promise.resolve();
      },
      isFullscreen: () => Promise.resolve(fullscreen),
      onFocusChanged: (h) => listen('__focus', h),
    },
    // `openerFailure`: the desktop has no application for it; both reject with that text.
    openUrl: (url) => {
      state.calls.push({ cmd: '#openUrl', args: { url } });
      return o.openerFailure ? Promise.reject(o.openerFailure) : Promise.resolve();
    },
    revealPath: (path) => {
      state.calls.push({ cmd: '#revealPath', args: { path } });
      return o.openerFailure ? Promise.reject(o.openerFailure) : Promise.resolve();
    },
    relaunch: () => Promise.resolve(),
    updater: { check: () => Promise.resolve(null), downloadAndInstall: () => Promise.resolve() },
    __fake: { state, emit, finish, commands, calls: () => state.calls },
  };
}
