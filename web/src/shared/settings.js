// The settings object the interface owns: defaults, loading with migrations, saving.
import { api, errorMessage, errorText } from './bridge.js';
import { text } from './i18n.js';
import { PROVIDER_CATALOGUE, PROVIDER_FIXED_FIELDS } from './catalogue/providers.js';
import { CLOUD_ASR_CATALOGUE, CLOUD_FIXED_FIELDS } from './catalogue/cloudAsr.js';

const byId = (list) => Object.fromEntries(list.map((e) => [e.id, structuredClone(e)]));

export function defaultSettings() {
  return {
    providers: byId(PROVIDER_CATALOGUE),
    chatProvider: 'deepseek',
    translateProvider: 'deepseek',
    translateMode: 'auto',
    onboarded: false,
    proxy: '',
    asrModel: 'qwen3-asr',
    asrLanguage: 'auto',
    mirrorFirst: true,
    autoTranslate: true,
    translateQuality: 'fast',
    useShowNotes: true,
    subtitleMode: 'bilingual',
    playbackRate: 1,
    asrEngine: 'local',
    cloudAsr: byId(CLOUD_ASR_CATALOGUE),
    ttsVoice: 'zh_female_vv_uranus_bigtts',
    ttsResource: 'seed-tts-2.0',
    chatModel: '',
    chatPrompt: '',
    chatPromptOn: true,
    quickPrompts: null,
    uiLang: 'auto',
    youtubePromo: true,
    autoUpdate: true,
    homeBannerHidden: false,
    shareTranscripts: true,
  };
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function mergeCatalogue(catalogue, fixed, stored) {
  const src = isObject(stored) ? stored : {};
  const out = {};
  for (const entry of catalogue) {
    const rec = { ...structuredClone(entry), ...(isObject(src[entry.id]) ? src[entry.id] : {}) };
    for (const f of fixed) {
      if (f in entry) rec[f] = structuredClone(entry[f]);
      else delete rec[f];
    }
    rec.id = entry.id;
    out[entry.id] = rec;
  }
  return out;
}

export function normalizeSettings(stored) {
  if (stored === null || stored === undefined) return defaultSettings();
  const s = { ...defaultSettings(), ...(isObject(stored) ? structuredClone(stored) : {}) };
  s.providers = mergeCatalogue(PROVIDER_CATALOGUE, PROVIDER_FIXED_FIELDS, s.providers);
  s.cloudAsr = mergeCatalogue(CLOUD_ASR_CATALOGUE, CLOUD_FIXED_FIELDS, s.cloudAsr);
  if (s.translateMode === 'llm') s.translateMode = 'auto';
  if (s.autoTranslate === false) {
    s.subtitleMode = 'original';
    s.autoTranslate = true;
  }
  s.useShowNotes = true;
  s.asrLanguage = 'auto';
  return s;
}

export async function loadSettings() {
  return normalizeSettings(await api.getSettings());
}

export function providerFor(settings, purpose) {
  if (purpose === 'translate') return settings.providers?.[settings.translateProvider];
  const p = settings.providers?.[settings.chatProvider];
  if (!p) return p;
  return settings.chatModel ? { ...p, model: settings.chatModel } : p;
}

// The save pipeline, bound to the app store by `bindSettingsStore`.
const DEFER_MS = 400;
let pending = null;
let store = null;
let onLanguage = null;
let lastSaved = null;
// Keys typed into a deferred save that has not reached the core yet.
const pendingKeys = new Set();

// `settingsUnsaved` of the app store: the keys whose shown value the core has not stored
// because their deferred save failed. Any later save that goes through sends the whole
// object, these values included, and clears the list.
function setUnsaved(keys) {
  const now = store.getState().settingsUnsaved ?? [];
  const next = [...new Set(keys)];
  if (next.length !== now.length || next.some((k, i) => k !== now[i])) store.setState({ settingsUnsaved: next });
}

export function bindSettingsStore(appStore, languageChanged) {
  store = appStore;
  onLanguage = languageChanged;
  lastSaved = appStore.getState().settings;
}

export function markSettingsSaved(settings) {
  lastSaved = settings;
}

function sendDeferred() {
  pending = null;
  const settings = store.getState().settings;
  const keys = [...pendingKeys];
  pendingKeys.clear();
  api.setSettings(settings).then(
    () => {
      lastSaved = settings;
      setUnsaved([]);
    },
    (e) => {
      // The typed value stays on screen, marked as not saved, and the user is told.
      setUnsaved([...(store.getState().settingsUnsaved ?? []), ...keys]);
      store.getState().notify?.(text('设置没有保存：{error}', { error: errorMessage(e) }));
    },
  );
}

export function flushPendingSave() {
  if (pending === null) return;
  clearTimeout(pending);
  sendDeferred();
}

export function hasPendingSave() {
  return pending !== null;
}

export async function saveSettings(patch, deferred = false) {
  const before = store.getState().settings;
  const next = { ...before, ...patch };
  if ('uiLang' in patch) onLanguage?.(next.uiLang);
  store.setState({ settings: next });
  const hadPending = pending !== null;
  if (hadPending) {
    clearTimeout(pending);
    pending = null;
  }
  if (deferred) {
    for (const k of Object.keys(patch)) pendingKeys.add(k);
    pending = setTimeout(sendDeferred, DEFER_MS);
    return;
  }
  const folded = [...pendingKeys];
  pendingKeys.clear();
  try {
    await api.setSettings(next);
    lastSaved = next;
    setUnsaved([]);
  } catch (e) {
    for (const k of folded) pendingKeys.add(k);
    // The core kept its previous settings; put the refused values back so the store says
    // what is really stored and the next save is not refused for the same reason.
    const rollback = {};
    for (const k of Object.keys(patch)) rollback[k] = lastSaved ? lastSaved[k] : before[k];
    const now = store.getState().settings;
    store.setState({ settings: { ...now, ...rollback } });
    if ('uiLang' in patch) onLanguage?.(store.getState().settings.uiLang);
    // Typed changes that were waiting still deserve their save.
    if (hadPending && pending === null) pending = setTimeout(sendDeferred, DEFER_MS);
    throw errorText(e);
  }
}

export function installSaveFlushers(win = window, doc = document) {
  const flush = () => flushPendingSave();
  win.addEventListener('blur', flush);
  doc.addEventListener('visibilitychange', flush);
  win.addEventListener('pagehide', flush);
  win.addEventListener('beforeunload', flush);
  return () => {
    win.removeEventListener('blur', flush);
    doc.removeEventListener('visibilitychange', flush);
    win.removeEventListener('pagehide', flush);
    win.removeEventListener('beforeunload', flush);
  };
}
