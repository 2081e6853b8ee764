// The one way the page reaches the native core: commands through `api` and `chatCall`,
// events through `listen`. The shell provides window.__vernair; tests install a fake one.
import { localizeMessage } from './i18n.js';

function shell() {
  const s = typeof window !== 'undefined' ? window.__vernair : undefined;
  if (!s) throw new Error('缺少桌面外壳');
  return s;
}

// Leaves out arguments whose value is undefined so the core applies its own default.
function clean(args) {
  if (!args) return {};
  const out = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

export function invoke(cmd, args) {
  try {
    return Promise.resolve(shell().invoke(cmd, clean(args)));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event, handler) {
  return shell().listen(event, (e) => handler(e && 'payload' in e ? e.payload : e));
}

export function once(event, handler) {
  return shell().once(event, (e) => handler(e && 'payload' in e ? e.payload : e));
}

export const shellVersion = () => shell().version;
export const openUrl = (url) => shell().openUrl(url);
export const revealPath = (path) => shell().revealPath(path);
export const relaunch = () => shell().relaunch();
export const convertFileSrc = (path) => shell().convertFileSrc(path);
export const currentWindow = () => shell().window;
export const updater = () => shell().updater;
export const channel = (onMessage) => shell().channel(onMessage);

const c = (cmd, args) => invoke(cmd, args);

export const api = {
  addSubscription: (input) => c('add_subscription', { input }),
  refreshShow: (id) => c('refresh_show', { id }),
  setMenuLabels: (labels) => c('set_menu_labels', { labels }),
  refreshAll: () => c('refresh_all'),
  listShows: () => c('list_shows'),
  listEpisodes: (showId, limit) => c('list_episodes', { showId, limit }),
  recentEpisodes: () => c('recent_episodes'),
  getEpisode: (id) => c('get_episode', { id }),
  removeShow: (id) => c('remove_show', { id }),
  setProgress: (id, seconds) => c('set_progress', { id, seconds }),
  searchShow: (showId, query) => c('search_show', { showId, query }),
  searchPodcasts: (term, country) => c('search_podcasts', { term, country }),
  loadTranscript: (episodeId) => c('load_transcript', { episodeId }),
  fetchOfficialTranscript: (episodeId) => c('fetch_official_transcript', { episodeId }),
  transcribe: (episodeId, model, language, cloud) =>
    c('transcribe', { episodeId, model, language, cloud: cloud ?? null }),
  cancelJob: (id) => c('cancel_job', { id }),
  asrModels: () => c('asr_models'),
  logListen: (episodeId, showId, seconds, translated) =>
    c('log_listen', { episodeId, showId, seconds, translated }),
  listeningStats: (since) => c('listening_stats', { since }),
  sharedTranscript: (episodeId) => c('shared_transcript', { episodeId }),
  sharedExists: (episodeIds) => c('shared_exists', { episodeIds }),
  sharedGuide: (episodeId) => c('shared_guide', { episodeId }),
  shareGuide: (episodeId, text, model) => c('share_guide', { episodeId, text, model }),
  asrElsewhere: () => c('asr_elsewhere'),
  rescanModels: () => c('rescan_models'),
  downloadModel: (id, mirrorFirst) => c('download_model', { id, mirrorFirst }),
  deleteModel: (id) => c('delete_model', { id }),
  getBlob: (episodeId, kind) => c('get_blob', { episodeId, kind }),
  setBlob: (episodeId, kind, data) => c('set_blob', { episodeId, kind, data }),
  getSettings: () => c('get_settings'),
  setSettings: (settings) => c('set_settings', { settings }),
  setApiKey: (provider, key) => c('set_api_key', { provider, key }),
  hasApiKey: (provider) => c('has_api_key', { provider }),
  previewShow: (input) => c('preview_show', { input }),
  saveImage: (name, base64) => c('save_image', { name, base64 }),
  cachedShow: (input) => c('cached_show', { input }),
  morvelDetail: (episodeId) => c('morvel_detail', { episodeId }),
  listModels: (provider) => c('list_models', { provider }),
  ttsSpeak: (text, voice, resource) => c('tts_speak', { text, voice, resource }),
  youtubeStream: (videoId, mode, fresh) =>
    c('youtube_stream', { videoId, mode, fresh: fresh ?? false }),
  uiReady: () => c('ui_ready'),
  shareTranslation: (episodeId, engine, model) =>
    c('share_translation', { episodeId, engine, model }),
  exportOpml: () => c('export_opml'),
  uiCheck: () => c('ui_check'),
  refreshConfig: () => c('refresh_config'),
  prepareYoutube: () => c('prepare_youtube'),
  openPrivacySettings: () => c('open_privacy_settings'),
  youtubeTracks: (episodeId) => c('youtube_tracks', { episodeId }),
  useYoutubeTrack: (episodeId, language, auto) =>
    c('use_youtube_track', { episodeId, language, auto }),
  translateTexts: (texts, target) => c('translate_texts', { texts, target: target ?? 'zh-CN' }),
  downloadEpisode: (episodeId) => c('download_episode', { episodeId }),
  listDownloads: () => c('list_downloads'),
  deleteDownload: (episodeId) => c('delete_download', { episodeId }),
  clearDownloads: () => c('clear_downloads'),
  storageInfo: () => c('storage_info'),
  openDataFolder: (kind) => c('open_data_folder', { kind }),
  revealDownload: (episodeId) => c('reveal_download', { episodeId }),
  clearTemp: () => c('clear_temp'),
  fullNotes: (episodeId) => c('full_notes', { episodeId }),
};

let chatCounter = 0;
const CANCEL_AGAIN_MS = 250;

// One llm_chat request. Deltas arrive as `llm` events for this request id; the view gets
// the whole text so far at most once per 40 ms, and always the complete text at the end.
export async function chatCall(req) {
  const requestId = `llm-${Date.now()}-${chatCounter++}`;
  const { provider, system, messages, maxTokens, jsonMode, onDelta, signal } = req;
  let acc = '';
  let flushTimer = null;
  let unlisten = null;
  const flush = () => {
    flushTimer = null;
    onDelta(acc);
  };
  if (onDelta) {
    unlisten = await listen('llm', (ev) => {
      if (!ev || ev.requestId !== requestId) return;
      acc += ev.delta ?? '';
      if (flushTimer === null) flushTimer = setTimeout(flush, 40);
    });
  }
  // The core learns the request id only once the request's task has begun and ignores a
  // cancel for an id it does not hold, so the cancel is sent again until the call ends.
  let again = null;
  const onAbort = () => {
    const cancel = () => invoke('cancel_job', { id: requestId }).catch(() => {});
    cancel();
    again = setInterval(cancel, CANCEL_AGAIN_MS);
  };
  if (signal) {
    if (signal.aborted) onAbort();
    else signal.addEventListener('abort', onAbort);
  }
  try {
    return await invoke('llm_chat', {
      requestId,
      provider: {
        id: provider?.id,
        protocol: provider?.protocol,
        baseUrl: provider?.baseUrl,
        model: provider?.model,
        // A provider without a key is never held up by the keyring.
        needsKey: provider?.needsKey !== false,
      },
      system,
      messages,
      maxTokens,
      jsonMode,
    });
  } finally {
    clearInterval(again);
    if (flushTimer !== null) {
      clearTimeout(flushTimer);
      flush();
    }
    if (unlisten) unlisten();
    if (signal) signal.removeEventListener('abort', onAbort);
  }
}

export function errorText(value) {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === 'object' && typeof value.message === 'string') return value.message;
  try {
    const s = JSON.stringify(value);
    return s === undefined ? String(value) : s;
  } catch {
    return String(value);
  }
}

export const errorMessage = (value) => localizeMessage(errorText(value));

// The core could not read the system keyring (locked, missing, silent): not a key never entered.
export const isKeyringError = (e) => errorText(e).startsWith('系统密钥环打不开');
export const isBotCheckError = (t) => String(t ?? '').includes('YouTube 要求验证「不是机器人」。选一个');
export const isMacPermissionError = (t) => String(t ?? '').includes('需要你允许 Vernair 读取');

export function isAbortError(value) {
  const s =
    value && typeof value === 'object' && ('name' in value || 'message' in value)
      ? `${value.name ?? ''}${value.message ?? ''}`
      : String(value);
  return /AbortError|aborted|interrupted by a (new load|call to pause)/i.test(s);
}
