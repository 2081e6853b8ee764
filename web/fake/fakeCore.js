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
    // Library data: episodes, what inputs resolve to, previews, the directory, search hits.
    episodes: o.episodes ?? [],
    feeds: o.feeds ?? {},
    previews: o.previews ?? {},
    cached: o.cached ?? {},
    directory: o.directory ?? [],
    hits: o.hits ?? {},
    blobs: new Map(Object.entries(o.blobs ?? {})),
    downloads: o.downloads ?? [],
    listens: [],
    // Seconds a fake download takes; progress events come every tenth of it.
    downloadSeconds: o.downloadSeconds ?? 1,
    shared: o.shared ?? [],
    browserSubs: o.browserSubs ?? {},
    // Commands that fail with the given message.
    failing: o.failing ?? {},
    running: {},
    peak: {},
    // Transcripts by episode id: stored, official and shared answers; an official or shared
    // entry may be a transcript, null, or { error } for a failure.
    transcripts: o.transcripts ?? {},
    official: o.official ?? {},
    sharedTranscripts: o.sharedTranscripts ?? {},
    models: o.models ?? [
      { id: 'qwen3-asr', name: 'Qwen3-ASR', note: '中英文都很准，推荐', sizeMb: 960, installed: false, from: null },
      { id: 'whisper-tiny', name: 'Whisper Tiny', note: '最小最快，准确度一般', sizeMb: 75, installed: false, from: null },
      { id: 'whisper-small', name: 'Whisper Small', note: '速度和准确度均衡', sizeMb: 466, installed: false, from: null },
    ],
    tracks: o.tracks ?? {},
    // Direct streams by video id: the answers of `youtube_stream` in turn ({url, kind}, or
    // {error} for a failure); when they run out it fails as the core does without one.
    streams: o.streams ?? {},
    // Recognition runs and model downloads waiting for `finish` or `cancel_job`, by job id.
    jobsOpen: new Map(),
    calls: [],
    listeners: new Map(),
    nextId: 1,
  };

  const fail = (msg) => Promise.reject(msg);
  const byShowId = (id) => state.shows.find((x) => x.id === id);
  const withShow = (ep) => ({ ...ep, showTitle: ep.showTitle ?? byShowId(ep.showId)?.title ?? null });
  const newestFirst = (a, b) => (b.published ?? 0) - (a.published ?? 0);
  const sameInput = (a, b) => String(a).replace(/^https?:\/\//i, '').replace(/\/+$/, '').toLowerCase() ===
    String(b).replace(/^https?:\/\//i, '').replace(/\/+$/, '').toLowerCase();
  const feedFor = (input) => {
    const key = Object.keys(state.feeds).find((k) => sameInput(k, String(input ?? '').trim()));
    return key === undefined ? undefined : state.feeds[key];
  };
  const unplayed = (show) => state.episodes.filter((e) => e.showId === show.id && !e.progress).length;
  const listed = () =>
    state.shows.filter((x) => x.kind !== 'single').map((x) => ({ ...x, unplayed: x.unplayed ?? unplayed(x) })).sort((a, b) => a.title.toLowerCase().localeCompare(b.title.toLowerCase()));
  const answerOf = (v) => (v && typeof v === 'object' && 'error' in v ? fail(v.error) : structuredClone(v ?? null));
  const commands = {
    get_settings: () => (state.settings === null ? null : structuredClone(state.settings)),
    set_settings: ({ settings }) => {
      const p = typeof settings?.proxy === 'string' ? settings.proxy.trim() : '';
      if (state.refuseProxy(p)) return fail('代理地址无效：无法识别为网址');
      state.settings = structuredClone(settings);
      return null;
    },
    list_shows: () => listed(),
    list_episodes: ({ showId, limit }) =>
      state.episodes
        .filter((e) => (showId ? e.showId === showId : e.showId !== 'single'))
        .sort(newestFirst)
        .slice(0, limit ?? 300)
        .map(withShow),
    recent_episodes: () => state.episodes.filter((e) => e.progress > 0 || e.hasTranscript || e.showId === 'single').slice(0, 60).map(withShow),
    get_episode: ({ id }) => {
      const ep = state.episodes.find((e) => e.id === id);
      return ep ? withShow(ep) : null;
    },
    add_subscription: ({ input }) => {
      if (!String(input ?? '').trim()) return fail('请粘贴链接');
      const f = feedFor(input);
      if (f === undefined) return fail('没有识别出订阅源。支持 YouTube 频道/视频、Apple Podcasts、小宇宙和 RSS 链接');
      if (typeof f === 'string') return fail(f);
      if (f.episode) {
        if (!state.episodes.some((e) => e.id === f.episode.id)) state.episodes.push({ ...f.episode, showId: 'single' });
        return { show: null, episode: withShow(f.episode) };
      }
      state.shows = state.shows.filter((x) => x.id !== f.show.id).concat([f.show]);
      for (const ep of f.episodes ?? []) if (!state.episodes.some((e) => e.id === ep.id)) state.episodes.push({ ...ep, showId: f.show.id });
      return { show: { ...f.show, unplayed: unplayed(f.show) }, episode: null };
    },
    preview_show: ({ input }) => {
      const p = Object.entries(state.previews).find(([k]) => sameInput(k, input))?.[1];
      if (p === undefined) return fail('没有识别出订阅源。支持 YouTube 频道/视频、Apple Podcasts、小宇宙和 RSS 链接');
      if (typeof p === 'string') return fail(p);
      return { ...p, fetchedAt: p.fetchedAt ?? Date.now() };
    },
    cached_show: ({ input }) => {
      const c = Object.entries(state.cached).find(([k]) => sameInput(k, input))?.[1];
      if (!c) return null;
      return { ...c, fetchedAt: c.fetchedAt ?? Date.now() - (c.ageMs ?? 0) };
    },
    search_podcasts: ({ term }) => {
      const t = String(term ?? '').toLowerCase();
      return state.directory.filter((r) => `${r.title} ${r.author}`.toLowerCase().includes(t)).slice(0, 25);
    },
    search_show: ({ showId, query }) => {
      const q = String(query ?? '').toLowerCase();
      const scripted = state.hits[q];
      if (scripted) return scripted.map((h) => ({ ...h, episode: withShow(state.episodes.find((e) => e.id === h.episodeId)) }));
      return state.episodes
        .filter((e) => e.showId === showId)
        .flatMap((e) => {
          if (String(e.title).toLowerCase().includes(q)) return [{ episode: withShow(e), field: 'title', snippet: e.title, time: null }];
          if (String(e.notes ?? '').toLowerCase().includes(q)) return [{ episode: withShow(e), field: 'notes', snippet: e.notes, time: null }];
          return [];
        });
    },
    refresh_show: ({ id }) => {
      const show = byShowId(id);
      if (!show) return fail('节目不存在');
      return { ...show, unplayed: unplayed(show) };
    },
    remove_show: ({ id }) => {
      state.shows = state.shows.filter((x) => x.id !== id);
      state.episodes = state.episodes.filter((e) => e.showId !== id || e.hasTranscript);
      return null;
    },
    shared_exists: ({ episodeIds }) => episodeIds.filter((id) => state.shared.includes(id)),
    youtube_subscriptions: ({ browser }) => {
      const r = state.browserSubs[browser];
      if (r === undefined) return fail('没有找到这个浏览器的数据，换一个浏览器试试');
      if (typeof r === 'string') return fail(r);
      return r;
    },
    open_privacy_settings: () => null,
    refresh_all: () => ({ shows: state.shows.length, newEpisodes: 0, skipped: false }),
    set_menu_labels: () => null,
    ui_ready: () => ({ shell: '0.2.8', build: null }),
    storage_info: () => ({ downloads: 0, models: 1_200_000_000, library: 4_000_000, temp: 0 }),
    export_opml: () => '/home/listener/Downloads/vernair-subscriptions.opml',
    translate_texts: ({ texts }) => (o.offline ? fail(OFFLINE_TRANSLATE_MESSAGE) : texts.map(() => '')),
    has_api_key: () => false,
    cancel_job: ({ id }) => {
      state.cancelled = [...(state.cancelled ?? []), id];
      const job = state.jobsOpen.get(id);
      if (job && !o.ignoreCancel) {
        state.jobsOpen.delete(id);
        job.reject('已取消');
      }
      return null;
    },
    // Recognition and model downloads stay open until a test settles them with `finish`
    // or `cancel_job` stops them.
    transcribe: ({ episodeId }) => {
      if (state.jobsOpen.has(episodeId)) return fail('这一集正在转写');
      return new Promise((resolve, reject) => state.jobsOpen.set(episodeId, { resolve, reject }));
    },
    download_model: ({ id }) =>
      new Promise((resolve, reject) => state.jobsOpen.set(`model:${id}`, { resolve, reject })),
    load_transcript: ({ episodeId }) => structuredClone(state.transcripts[episodeId] ?? null),
    fetch_official_transcript: ({ episodeId }) => answerOf(state.official[episodeId]),
    shared_transcript: ({ episodeId }) => answerOf(state.sharedTranscripts[episodeId]),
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
    set_progress: ({ id, seconds }) => {
      const e = state.episodes.find((x) => x.id === id);
      if (e) e.progress = seconds;
      return null;
    },
    log_listen: (args) => {
      state.listens.push(args);
      return null;
    },
    get_blob: ({ episodeId, kind }) => state.blobs.get(`${episodeId}/${kind}`) ?? null,
    set_blob: ({ episodeId, kind, data }) => {
      state.blobs.set(`${episodeId}/${kind}`, data);
      return null;
    },
    full_notes: () => null,
    list_downloads: () => structuredClone(state.downloads),
    download_episode: ({ episodeId }) =>
      new Promise((resolve, reject) => {
        const step = (state.downloadSeconds * 1000) / 10;
        let n = 0;
        const tick = () => {
          if ((state.cancelled ?? []).includes(`dl:${episodeId}`)) {
            state.cancelled = state.cancelled.filter((x) => x !== `dl:${episodeId}`);
            reject('已取消');
            return;
          }
          n += 1;
          emit('offline', { episodeId, progress: n / 10 });
          if (n < 10) {
            setTimeout(tick, step);
            return;
          }
          const rec = { episodeId, path: `/data/downloads/${episodeId}.wav`, bytes: 2_400_000, savedAt: Date.now() };
          state.downloads = [rec, ...state.downloads.filter((r) => r.episodeId !== episodeId)];
          resolve(structuredClone(rec));
        };
        setTimeout(tick, step);
      }),
    delete_download: ({ episodeId }) => {
      state.downloads = state.downloads.filter((r) => r.episodeId !== episodeId);
      return null;
    },
    clear_downloads: () => {
      state.downloads = [];
      return null;
    },
    reveal_download: ({ episodeId }) =>
      state.downloads.some((r) => r.episodeId === episodeId) ? null : fail('没有找到下载的文件'),
    open_data_folder: () => null,
    clear_temp: () => null,
    prepare_youtube: () => null,
    youtube_stream: ({ videoId }) => {
      const next = state.streams[videoId]?.shift();
      if (!next) return fail('没有找到可以播放的视频地址');
      return next.error ? fail(next.error) : next;
    },
  };
  Object.assign(commands, o.commands ?? {});

  function invoke(cmd, args = {}) {
    // The page's arguments are JSON on the wire too: what cannot be sent never arrives.
    const sent = wire(args);
    state.calls.push({ cmd, args: structuredClone(sent) });
    const body = commands[cmd];
    const run = () => {
      if (state.failing[cmd] !== undefined) return Promise.reject(state.failing[cmd]);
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
    if (!ms) return run();
    // Calls that wait are counted, so tests can see how many ran at once.
    state.running[cmd] = (state.running[cmd] ?? 0) + 1;
    state.peak[cmd] = Math.max(state.peak[cmd] ?? 0, state.running[cmd]);
    const done = () => {
      state.running[cmd] -= 1;
    };
    return new Promise((r) => setTimeout(r, ms)).then(run).finally(done);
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
    const job = state.jobsOpen.get(id);
    if (!job) return false;
    state.jobsOpen.delete(id);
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
    convertFileSrc: (path) => `${o.assetBase ?? 'asset://localhost/'}${encodeURIComponent(path)}`,
    version: '0.2.8',
    services: o.services ?? {},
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
