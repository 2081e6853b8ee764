// Finding an episode's transcript (stored, official, shared) and making one by speech
// recognition: the transcript store, the chain, recognition progress, cancelling and
// switching the method.
import { api, errorText, listen } from '../shared/bridge.js';
import { appStore } from '../shared/appStore.js';
import { createStore } from '../shared/store.js';

// Every map is keyed by episode id, so several episodes can be worked on at once.
export const transcriptStore = createStore({
  transcripts: {},
  officialChecked: {},
  officialError: {},
  asr: {},
  translations: {},
});

function putIn(map, id, value) {
  transcriptStore.setState((s) => ({ [map]: { ...s[map], [id]: value } }));
}

function dropFrom(map, id) {
  transcriptStore.setState((s) => {
    if (!(id in s[map])) return s;
    const next = { ...s[map] };
    delete next[id];
    return { [map]: next };
  });
}

export const putTranscript = (id, t) => putIn('transcripts', id, t);
export const setOfficial = (id, state) => putIn('officialChecked', id, state);
export const removeTranslation = (id) => dropFrom('translations', id);
export const removeAsr = (id) => dropFrom('asr', id);

const HAN = /[\u4e00-\u9fff]/g;
const KANA = /[\u3040-\u30ff]/;

// A Chinese-titled video whose stored captions are in another language gets one more
// look for Chinese captions.
export function preferChineseApplies(stored, episode) {
  if (!stored || !String(stored.source ?? '').startsWith('youtube')) return false;
  const title = String(episode?.title ?? '');
  if ((title.match(HAN) || []).length < 2 || KANA.test(title)) return false;
  return !String(stored.language ?? '').toLowerCase().startsWith('zh');
}

export const hasOfficialSource = (ep) => !!(ep?.videoId || ep?.transcriptUrl || ep?.transcriptType === 'morvel');

const running = new Set();

export async function loadEpisodeTranscript(episode) {
  const id = episode?.id;
  if (!id || running.has(id)) return;
  const st = transcriptStore.getState();
  if (st.transcripts[id] || st.officialChecked[id] === 'searching') return;
  running.add(id);
  try {
    await runChain(episode);
  } finally {
    running.delete(id);
  }
}

async function runChain(episode) {
  const id = episode.id;
  let stored = null;
  try {
    stored = (await api.loadTranscript(id)) ?? null;
  } catch {
    stored = null;
  }
  const rule = preferChineseApplies(stored, episode);
  if (stored && !rule) {
    putTranscript(id, stored);
    return;
  }
  if (stored && rule) {
    let picked = null;
    try {
      picked = await api.getBlob(id, 'track-picked');
    } catch {
      picked = null;
    }
    if (picked !== null && picked !== undefined) {
      putTranscript(id, stored);
      return;
    }
  }
  setOfficial(id, 'searching');
  const found = (t) => {
    putTranscript(id, t);
    setOfficial(id, 'found');
  };
  const shared = async () => {
    try {
      const t = await api.sharedTranscript(id);
      if (t) {
        found(t);
        return true;
      }
    } catch {
      // A failing lookup is the same as nothing shared.
    }
    return false;
  };
  if (!hasOfficialSource(episode)) {
    if (!(await shared())) setOfficial(id, 'none');
    return;
  }
  let official;
  try {
    official = await api.fetchOfficialTranscript(id);
  } catch (e) {
    if (stored) return found(stored);
    if (await shared()) return undefined;
    putIn('officialError', id, errorText(e));
    setOfficial(id, 'error');
    return undefined;
  }
  if (official) {
    found(official);
    if (rule && !String(official.language ?? '').toLowerCase().startsWith('zh')) {
      api.setBlob(id, 'track-picked', 'auto').catch(() => {});
    }
    return undefined;
  }
  if (stored) return found(stored);
  if (!(await shared())) setOfficial(id, 'none');
  return undefined;
}

// One `asr` event applied to an episode's recognition entry.
export function asrReduce(entry, ev) {
  const base = entry ?? { stage: 'download', progress: 0, live: [] };
  if (ev.stage === 'segment') {
    if (!ev.segment) return base;
    return { ...base, live: [...base.live, ev.segment] };
  }
  const next = { ...base, stage: ev.stage, progress: typeof ev.progress === 'number' ? ev.progress : base.progress };
  if (ev.message) next.message = ev.message;
  else delete next.message;
  return next;
}

let asrListening = null;

export function listenAsrEvents() {
  if (asrListening) return asrListening;
  asrListening = listen('asr', (ev) => {
    if (!ev || !ev.episodeId) return;
    const id = ev.episodeId;
    putIn('asr', id, asrReduce(transcriptStore.getState().asr[id], ev));
  });
  return asrListening;
}

export function cloudFor(settings) {
  const engine = settings?.asrEngine ?? 'local';
  if (engine === 'local') return null;
  return settings?.cloudAsr?.[engine] ?? null;
}

let runCounter = 0;

// `opts.local` leaves the cloud service out whatever the settings say (automatic starts).
export async function startTranscription(episode, model, language, opts = {}) {
  const id = episode.id;
  const run = ++runCounter;
  putIn('asr', id, { stage: 'download', progress: 0, live: [], run });
  const settings = appStore.getState().settings;
  const cloud = opts.local ? null : cloudFor(settings);
  try {
    const t = await api.transcribe(id, model, language ?? 'auto', cloud);
    if (t) putTranscript(id, t);
    removeTranslation(id);
    appStore.getState().reloadShows().catch(() => {});
    return t;
  } catch (e) {
    const entry = transcriptStore.getState().asr[id];
    // A run that was cancelled and replaced must not mark its successor as failed.
    if (entry && entry.run !== undefined && entry.run !== run) return null;
    putIn('asr', id, { ...(entry ?? { progress: 0, live: [] }), stage: 'error', message: errorText(e), run });
    return null;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const CANCEL_POLL_MS = 100;
export const CANCEL_POLL_TRIES = 80;

// Asks the core to stop, waits for the run to say it ended (at most 8 s), then forgets it.
export async function cancelTranscription(id, { interval = CANCEL_POLL_MS, tries = CANCEL_POLL_TRIES, wait = sleep } = {}) {
  await api.cancelJob(id).catch(() => {});
  for (let i = 0; i < tries; i++) {
    const e = transcriptStore.getState().asr[id];
    if (!e || e.stage === 'error' || e.stage === 'done') break;
    await wait(interval);
  }
  removeAsr(id);
}

// "http://…", "https://…" and "file:…" addresses, with a colon or full-width colon before.
const URL_RE = /[:：]?\s*(?:https?:\/\/|file:\/\/)[^\s，。；：、）)"'」]*/gi;

export function cutUrls(message) {
  const s = String(message ?? '');
  const cut = s
    .replace(URL_RE, '')
    .replace(/（\s*）|\(\s*\)/g, '')
    .replace(/\s{2,}/g, ' ')
    .trim();
  return cut ? cut : s;
}

// Which card the no-transcript panel shows.
export function panelState({ official, downloading, asr }) {
  if (official === undefined || official === 'searching') return 'searching';
  if (downloading) return 'preparing';
  if (asr && asr.stage === 'error') return 'failed';
  if (asr && asr.stage !== 'done') return 'recognising';
  return 'idle';
}

export function formatModelSize(mb) {
  const n = Number(mb) || 0;
  if (n >= 1024) return `${(n / 1024).toFixed(1)} GB`;
  return `${Math.round(n)} MB`;
}

export function chosenLocalModel(models, asrModel) {
  const list = models ?? [];
  return list.find((m) => m.id === asrModel) ?? list[0] ?? null;
}

// The local models offered: qwen3-asr, every installed one and the chosen one, in list order.
export function localModelChoices(models, chosenId, { withoutCurrent = false } = {}) {
  const out = (models ?? []).filter((m) => m.id === 'qwen3-asr' || m.installed || m.id === chosenId);
  return withoutCurrent ? out.filter((m) => m.id !== chosenId) : out;
}

export const CLOUD_OFFERED = ['doubao', 'siliconflow', 'groq'];

export function cloudChoices(settings, { withoutCurrent = false } = {}) {
  const engine = settings?.asrEngine ?? 'local';
  const all = Object.values(settings?.cloudAsr ?? {});
  const out = all.filter((c) => CLOUD_OFFERED.includes(c.id) || c.id === engine);
  return withoutCurrent ? out.filter((c) => c.id !== engine) : out;
}

// Whether the automatic start may run recognition for this episode now. Only a local,
// installed model is ever started by itself: a cloud service may cost money.
const autoStarted = new Set();

export function shouldAutoStart({ episode, current, playing, official, asr, settings, models }) {
  if (!episode || !current || current.id !== episode.id || !playing) return false;
  if (official !== 'none' || asr || autoStarted.has(episode.id)) return false;
  if ((settings?.asrEngine ?? 'local') !== 'local' || !models) return false;
  const m = chosenLocalModel(models, settings?.asrModel);
  return !!m?.installed;
}

export function autoStart(args) {
  if (!shouldAutoStart(args)) return false;
  const { episode, settings, models } = args;
  autoStarted.add(episode.id);
  const m = chosenLocalModel(models, settings?.asrModel);
  startTranscription(episode, m.id, settings?.asrLanguage ?? 'auto', { local: true });
  return true;
}

export const wasAutoStarted = (id) => autoStarted.has(id);

// The caption track that is shown, and switching to another one.
export const trackOf = (t) => ({ language: t?.language ?? '', auto: t?.source === 'youtube-auto' });

const trackLists = new Map();

export function captionTracks(id) {
  if (!trackLists.has(id)) trackLists.set(id, api.youtubeTracks(id).then((l) => (Array.isArray(l) ? l : []), () => []));
  return trackLists.get(id);
}

// For tests: a page that starts afresh.
export function resetTranscriptPage() {
  transcriptStore.setState(transcriptStore.getInitialState(), true);
  running.clear();
  autoStarted.clear();
  trackLists.clear();
}

// The method switch while a recognition runs: "more" opens the settings, "local:<id>" or
// "cloud:<id>" saves the choice, cancels the run and starts again from the beginning.
// `download(id)` fetches a local model first and answers whether it is there.
export async function switchMethod(episode, choice, { models, download } = {}) {
  const store = appStore.getState();
  if (choice === 'more') {
    store.openSettings('asr');
    return false;
  }
  const at = choice.indexOf(':');
  const kind = choice.slice(0, at);
  const id = choice.slice(at + 1);
  const patch = kind === 'local' ? { asrEngine: 'local', asrModel: id } : { asrEngine: id };
  await store.saveSettings(patch).catch(() => {});
  await cancelTranscription(episode.id);
  const settings = appStore.getState().settings;
  const language = settings.asrLanguage ?? 'auto';
  if (kind === 'local') {
    const m = (models ?? []).find((x) => x.id === id);
    if (m && !m.installed) {
      if (!download || !(await download(id))) return false;
    }
    startTranscription(episode, id, language);
    return true;
  }
  const local = chosenLocalModel(models, settings.asrModel);
  startTranscription(episode, local?.id ?? settings.asrModel, language);
  return true;
}
