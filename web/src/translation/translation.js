// Translating an episode's transcript into Chinese inside the page: batches nearest the
// playhead first, a few in flight at once, each answer merged and saved as it arrives.
import { api, errorText, isKeyringError } from '../shared/bridge.js';
import { appStore } from '../shared/appStore.js';
import { providerFor } from '../shared/settings.js';
import { putTranscript, removeTranslation, transcriptStore } from '../transcripts/transcripts.js';
import {
  askModel,
  batchSystemPrompt,
  ensureEpisodeContext,
  NO_JSON,
  polishSystemPrompt,
  readTranslationReply,
  showTitleOf,
} from './translationContext.js';

export const INCOMPLETE = '译文不完整';
// A run stops once the model's replies are unreadable this many times in a row: splitting
// further only spends the listener's quota on more of the same.
export const UNREADABLE_IN_A_ROW = 3;
export const UNREADABLE_STOP = '回复连续 3 次读不出译文，翻译已停下，免得白白耗费额度';
const HAN = /[\u4e00-\u9fff]/;

export function needsTranslation(t) {
  if (!t) return false;
  const lang = String(t.language ?? '').toLowerCase();
  if (lang.startsWith('zh')) return false;
  if (lang === 'auto') {
    const head = (t.segments ?? []).slice(0, 5).map((s) => s.text ?? '').join('');
    if (HAN.test(head)) return false;
  }
  return true;
}

export async function modelReadyFor(purpose) {
  const settings = appStore.getState().settings;
  if (purpose === 'translate' && settings?.translateMode === 'google') return false;
  const p = providerFor(settings ?? {}, purpose);
  if (p?.protocol === 'cli') return true;
  if (!p || !p.model || p.baseUrl === '') return false;
  if (p.needsKey) {
    try {
      return !!(await api.hasApiKey(p.id));
    } catch (e) {
      // A keyring that cannot be read now does not unset the model: the request itself
      // then says what is wrong with the keyring.
      return isKeyringError(e);
    }
  }
  return true;
}

const deepseekLike = (p) => /deepseek/i.test(`${p?.id ?? ''} ${p?.baseUrl ?? ''}`);

export function batchLimits(provider, engine) {
  const p = engine === 'google' ? null : provider;
  if (p?.group === 'local') return { lines: 10, chars: 1000, before: 2, after: 1 };
  if (p?.protocol === 'cli') return { lines: 40, chars: 4000, before: 4, after: 2 };
  if (p && (deepseekLike(p) || p.protocol === 'anthropic')) return { lines: 30, chars: 3000, before: 4, after: 2 };
  return { lines: 24, chars: 2600, before: 3, after: 2 };
}

export function parallelLimits(provider, engine) {
  if (engine === 'google') return { start: 2, ceiling: 2 };
  if (provider?.group === 'local') return { start: 1, ceiling: 1 };
  if (provider?.protocol === 'cli') return { start: 2, ceiling: 2 };
  if (provider?.protocol === 'anthropic') return { start: 2, ceiling: 4 };
  if (provider && deepseekLike(provider)) return { start: 4, ceiling: 6 };
  return { start: 3, ceiling: 6 };
}

export function makeBatches(items, segments, { lines, chars }) {
  const out = [];
  let open = [];
  let total = 0;
  for (let i = 0; i < segments.length; i++) {
    if (items[i] !== null && items[i] !== undefined) continue;
    const len = String(segments[i].text ?? '').length;
    if (open.length && (open.length >= lines || total + len > chars || i !== open[open.length - 1] + 1)) {
      out.push(open);
      open = [];
      total = 0;
    }
    open.push(i);
    total += len;
  }
  if (open.length) out.push(open);
  return out;
}

export function batchCost(batch, segments, playhead) {
  const start = segments[batch[0]].start;
  const end = segments[batch[batch.length - 1]].end;
  if (end < playhead) return 2 * (playhead - end);
  if (start > playhead) return start - playhead;
  return 0;
}

// Takes the waiting batch nearest the playhead out of the list (the earlier one on a tie).
export function takeNearest(waiting, segments, playhead) {
  let best = -1;
  let bestCost = Infinity;
  waiting.forEach((b, i) => {
    const c = batchCost(b, segments, playhead);
    if (c < bestCost) {
      best = i;
      bestCost = c;
    }
  });
  return best < 0 ? null : waiting.splice(best, 1)[0];
}

export const RATE_LIMIT = /太频繁|429|rate.?limit|overload|繁忙|busy/i;
export const FATAL = /API Key|权限|不存在|连不上|网络|余额|insufficient/i;
export const MAX_RATE_RETRIES = 6;
export const RAISE_AFTER = 20;

// The parallel limit and its two ladders: one step up per 20 successes up to the ceiling,
// halved on every rate-limited batch; after 6 rate limits in a row the run gives up.
export function createLadder({ start, ceiling }, random = Math.random) {
  const l = {
    limit: start,
    successes: 0,
    retries: 0,
    success() {
      l.retries = 0;
      l.successes += 1;
      if (l.successes >= RAISE_AFTER && l.limit < ceiling) {
        l.limit += 1;
        l.successes = 0;
      }
    },
    // Answers how the failure is handled: { wait } for a held-back batch, 'fatal' or 'other'.
    failure(message) {
      const rate = RATE_LIMIT.test(message);
      if (rate && l.retries < MAX_RATE_RETRIES) {
        l.retries += 1;
        l.successes = 0;
        l.limit = Math.max(1, Math.floor(l.limit / 2));
        return { wait: 1000 * 2 ** l.retries + Math.floor(random() * 1000) };
      }
      if (rate || FATAL.test(message)) return 'fatal';
      return 'other';
    },
  };
  return l;
}

const CLOSERS = /["\u201d')]*$/;
const FULL_WIDTH = { '?': '？', '!': '！', '.': '。' };

export function endPunctuation(source, zh) {
  const src = String(source ?? '').trim().replace(CLOSERS, '');
  const mark = FULL_WIDTH[src.slice(-1)];
  if (!mark || !zh) return zh;
  return /[\p{L}\p{N}\uff09)\u300d\u201d]$/u.test(zh) ? zh + mark : zh;
}

// Halves of a failed batch; the first has the larger share.
export const splitBatch = (b) => [b.slice(0, Math.ceil(b.length / 2)), b.slice(Math.ceil(b.length / 2))];

export function chunk(ids, size) {
  const out = [];
  for (let i = 0; i < ids.length; i += size) out.push(ids.slice(i, i + size));
  return out;
}

// ---- translation state in the transcript store ----

const controllers = new Map();
const saveTimers = new Map();
const starting = new Set();
export const SAVE_DELAY_MS = 800;

export const translationOf = (id) => transcriptStore.getState().translations[id];

function setTranslation(id, value) {
  transcriptStore.setState((s) => ({ translations: { ...s.translations, [id]: value } }));
}

async function readBlob(id, kind) {
  try {
    return await api.getBlob(id, kind);
  } catch {
    return null;
  }
}

export async function loadTranslation(id, count) {
  if (translationOf(id)) return;
  const [raw, engine] = await Promise.all([readBlob(id, 'zh'), readBlob(id, 'zh-engine')]);
  if (translationOf(id)) return;
  let list = [];
  try {
    const v = JSON.parse(raw ?? '[]');
    if (Array.isArray(v)) list = v;
  } catch {
    list = [];
  }
  const items = Array.from({ length: count }, (_, i) => (typeof list[i] === 'string' ? list[i] : null));
  setTranslation(id, { items, running: false, failed: 0, ...(engine ? { engine } : {}) });
}

// `zh` and then, only once it is stored, `zh-engine`: a stored translation never carries
// another engine's name.
async function saveNow(id) {
  const st = translationOf(id);
  if (!st) return;
  await api.setBlob(id, 'zh', JSON.stringify(st.items));
  if (st.engine) await api.setBlob(id, 'zh-engine', st.engine);
}

function scheduleSave(id) {
  clearTimeout(saveTimers.get(id));
  saveTimers.set(
    id,
    setTimeout(() => {
      saveTimers.delete(id);
      saveNow(id).catch(() => {});
    }, SAVE_DELAY_MS),
  );
}

function sleep(ms, signal) {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const t = setTimeout(done, ms);
    function done() {
      clearTimeout(t);
      signal.removeEventListener('abort', done);
      resolve();
    }
    signal.addEventListener('abort', done);
  });
}

const playheadFor = (id) => {
  const { current, time } = appStore.getState();
  return current?.id === id ? Number(time) || 0 : 0;
};

export const isTranslating = (id) => controllers.has(id) || starting.has(id);

// `opts.retranslate`: the user asked for the lines again, so they are cleared first.
export async function runTranslation(episode, transcript, engineAsked, opts = {}) {
  const id = episode.id;
  if (isTranslating(id)) return;
  starting.add(id);
  let ctrl;
  try {
    const segments = transcript.segments ?? [];
    // The engine's answer and the stored lines are asked for together: the first batch
    // waits for both.
    const [ready] = await Promise.all([engineAsked ? null : modelReadyFor('translate'), loadTranslation(id, segments.length)]);
    const engine = engineAsked ?? (ready ? 'llm' : 'google');
    const settings = appStore.getState().settings ?? {};
    const provider = providerFor(settings, 'translate');
    const st = translationOf(id);
    if (st.running || controllers.has(id)) return;
    ctrl = new AbortController();
    controllers.set(id, ctrl);
    starting.delete(id);
    const kept = !engineAsked && (st.engine === 'youtube' || st.engine === 'shared');
    const stateEngine = kept ? st.engine : engine;
    let items = st.items;
    if ((st.engine && st.engine !== engine && !kept) || opts.retranslate) items = items.map(() => null);
    setTranslation(id, { items, running: true, failed: 0, engine: stateEngine });
    await pump({ id, episode, segments, engine, provider, settings, signal: ctrl.signal, abort: () => ctrl.abort() }).then(
      (r) => finish(id, ctrl, r, { engine, provider, kept }),
    );
  } finally {
    starting.delete(id);
    if (ctrl && controllers.get(id) === ctrl) {
      controllers.delete(id);
      const s = translationOf(id);
      if (s?.running) {
        const next = { ...s, running: false };
        delete next.retryAt;
        setTranslation(id, next);
      }
    }
  }
}

async function finish(id, ctrl, { failed, lastError }, { engine, provider, kept }) {
  controllers.delete(id);
  clearTimeout(saveTimers.get(id));
  saveTimers.delete(id);
  let saveError;
  try {
    await saveNow(id);
  } catch (e) {
    saveError = errorText(e);
  }
  const aborted = ctrl.signal.aborted;
  const cur = translationOf(id);
  const next = { ...cur, running: false, failed };
  delete next.error;
  delete next.retryAt;
  const err = saveError ?? ((failed > 0 || aborted) && lastError ? lastError : undefined);
  if (err) next.error = err;
  setTranslation(id, next);
  if (!aborted && !kept && !saveError && next.items.every((x) => x !== null && x !== undefined)) {
    api.shareTranslation(id, engine, engine === 'llm' ? provider?.model ?? '' : '').catch(() => {});
  }
}

function pump(run) {
  const { id, episode, segments, engine, provider, settings, signal, abort } = run;
  const limits = batchLimits(provider, engine);
  const ladder = createLadder(parallelLimits(provider, engine));
  const waiting = makeBatches(translationOf(id).items, segments, limits);
  const misses = new Map();
  let inFlight = 0;
  let started = 0;
  let failed = 0;
  let lastError;
  let unreadable = 0;
  let context = null;
  let ready = !(engine === 'llm' && provider);

  const merge = (answer) => {
    const cur = translationOf(id);
    const items = [...cur.items];
    for (const [i, t] of answer) items[i] = t;
    setTranslation(id, { ...cur, items });
    scheduleSave(id);
  };

  const ctx = {
    title: episode.title ?? '',
    show: showTitleOf(episode),
    segments,
    limits,
    provider,
    signal,
    polish: settings.translateQuality === 'best',
    context: () => context,
  };

  const one = async (batch) => {
    try {
      const answer = engine === 'google' ? await googleBatch(batch, segments) : await translateBatch(batch, ctx);
      if (engine === 'llm' && signal.aborted) return;
      merge(answer);
      if (engine === 'llm') {
        const items = translationOf(id).items;
        const again = [];
        for (const i of batch) {
          if (items[i] !== null && items[i] !== undefined) continue;
          const n = (misses.get(i) ?? 0) + 1;
          misses.set(i, n);
          if (n < 3) again.push(i);
          else failed += 1;
        }
        waiting.push(...chunk(again, 6));
      }
      unreadable = 0;
      ladder.success();
    } catch (e) {
      if (signal.aborted) return;
      lastError = errorText(e);
      if (lastError === INCOMPLETE || lastError === NO_JSON) unreadable += 1;
      else unreadable = 0;
      if (unreadable >= UNREADABLE_IN_A_ROW) {
        lastError = UNREADABLE_STOP;
        abort();
        return;
      }
      const how = ladder.failure(lastError);
      if (how === 'fatal') abort();
      else if (how === 'other') {
        if (batch.length >= 4) waiting.push(...splitBatch(batch));
        else failed += batch.length;
      } else {
        // The batch stays out of the list while it waits, so no free slot sends it early;
        // the status line counts down to the retry.
        const retryAt = Date.now() + how.wait;
        setTranslation(id, { ...translationOf(id), retryAt });
        await sleep(how.wait, signal);
        const cur = translationOf(id);
        if (cur?.retryAt === retryAt) {
          const next = { ...cur };
          delete next.retryAt;
          setTranslation(id, next);
        }
        waiting.unshift(batch);
      }
    }
  };

  return new Promise((resolve) => {
    let done = false;
    const step = () => {
      if (done) return;
      for (;;) {
        if (signal.aborted || !waiting.length) break;
        const room = ready ? ladder.limit : started === 0 ? 1 : 0;
        if (inFlight >= room) break;
        const batch = takeNearest(waiting, segments, playheadFor(id));
        inFlight += 1;
        started += 1;
        one(batch).finally(() => {
          inFlight -= 1;
          step();
        });
      }
      if (inFlight === 0 && (signal.aborted || (ready && !waiting.length))) {
        done = true;
        signal.removeEventListener('abort', step);
        resolve({ failed, lastError });
      }
    };
    signal.addEventListener('abort', step);
    // The batch at the playhead goes out first; the context's requests follow it.
    step();
    if (!ready) {
      ensureEpisodeContext(episode, { segments }, provider, signal).then((c) => {
        context = c ?? null;
        ready = true;
        step();
      });
    }
  });
}

async function googleBatch(batch, segments) {
  const answer = await api.translateTexts(batch.map((i) => segments[i].text ?? ''));
  const list = Array.isArray(answer) ? answer : [];
  return new Map(batch.map((i, k) => [i, typeof list[k] === 'string' ? list[k] : '']));
}

const joined = (segments, from, to) =>
  segments
    .slice(Math.max(0, from), Math.max(0, to))
    .map((s) => s.text ?? '')
    .join(' ');

export function batchMessage(batch, ids, segments, { before, after }) {
  const first = batch[0];
  const last = batch[batch.length - 1];
  return {
    contextBefore: joined(segments, first - before, first),
    lines: ids.map((i) => ({ id: i, text: segments[i].text ?? '' })),
    contextAfter: joined(segments, last + 1, last + 1 + after),
  };
}

export async function translateBatch(batch, run) {
  const { title, show, segments, limits, provider, signal } = run;
  const system = batchSystemPrompt(title, show, run.context());
  const ask = async (ids) =>
    readTranslationReply(await askModel(provider, system, batchMessage(batch, ids, segments, limits), 8000, signal), ids);
  const got = await ask(batch);
  if (got.size > 0 && got.size < batch.length) {
    try {
      for (const [i, t] of await ask(batch.filter((i) => !got.has(i)))) got.set(i, t);
    } catch (e) {
      // The lines already read stand; the missing ones come back in a later batch.
      if (signal.aborted) throw e;
    }
  }
  if (got.size === 0) throw new Error(INCOMPLETE);
  const out = new Map();
  for (const i of batch) if (got.has(i)) out.set(i, endPunctuation(segments[i].text, got.get(i)));
  if (run.polish) {
    try {
      const ids = [...out.keys()];
      const message = { lines: ids.map((i) => ({ id: i, original: segments[i].text ?? '', draft: out.get(i) })) };
      const reply = await askModel(provider, polishSystemPrompt(title, show, run.context()), message, 8000, signal);
      for (const [i, t] of readTranslationReply(reply, ids)) if (t) out.set(i, t);
    } catch (e) {
      if (signal.aborted) throw e;
    }
  }
  return out;
}

export function maybeAutoTranslate(episode) {
  const id = episode.id;
  const transcript = transcriptStore.getState().transcripts[id];
  const settings = appStore.getState().settings ?? {};
  if (!transcript || settings.subtitleMode === 'original' || !needsTranslation(transcript)) return;
  const n = (transcript.segments ?? []).length;
  loadTranslation(id, n).then(() => {
    const st = translationOf(id);
    if (!st || st.running || st.error || isTranslating(id)) return;
    if (!st.items.some((x) => x === null)) return;
    runTranslation(episode, transcript).catch((e) => {
      setTranslation(id, { ...translationOf(id), running: false, error: errorText(e) });
    });
  });
}

export function stopTranslation(id) {
  controllers.get(id)?.abort();
}

export async function switchCaptionTrack(episode, language, auto) {
  stopTranslation(episode.id);
  const t = await api.useYoutubeTrack(episode.id, language, auto);
  removeTranslation(episode.id);
  if (t) putTranscript(episode.id, t);
  maybeAutoTranslate(episode);
  return t;
}

// For tests: a page that starts afresh.
export function resetTranslationPage() {
  for (const c of controllers.values()) c.abort();
  controllers.clear();
  for (const t of saveTimers.values()) clearTimeout(t);
  saveTimers.clear();
  starting.clear();
}
