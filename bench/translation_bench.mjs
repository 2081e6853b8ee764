// Subtitle translation of a 2-hour episode against the loopback model with a fixed delay
// per batch: time until the line at the playhead is translated, time for the whole
// episode, and the number of model requests. Prints figures; asserts nothing.
//   node bench/translation_bench.mjs [delay-ms] [playhead-s]
// Needs web/node_modules (scripts/install-deps.sh).
const delayMs = Number(process.argv[2] ?? 800);
const playhead = Number(process.argv[3] ?? 3600);
const minutes = 120;
const lineSeconds = 4;

const { startFakeServer } = await import('../web/real/fakeServer.mjs');
const fake = await startFakeServer({ audioSeconds: 1 });
const model = fake.translationModel({ delayMs });

// The page's shell, with llm_chat going over loopback HTTP to the fake model.
const blobs = new Map();
const inflight = new Map();
async function llmChat({ requestId, provider, system, messages, maxTokens, jsonMode }) {
  const ctrl = new AbortController();
  inflight.set(requestId, ctrl);
  try {
    const r = await fetch(`${fake.origin}/openai/chat/completions`, {
      method: 'POST',
      signal: ctrl.signal,
      body: JSON.stringify({ model: provider.model, stream: true, max_tokens: maxTokens, messages: [{ role: 'system', content: system }, ...messages], ...(jsonMode ? { response_format: { type: 'json_object' } } : {}) }),
    });
    const body = await r.text();
    if (r.status !== 200) throw `模型服务返回 ${r.status}`;
    let out = '';
    for (const line of body.split('\n')) {
      if (!line.startsWith('data: ') || line === 'data: [DONE]') continue;
      out += JSON.parse(line.slice(6)).choices[0].delta.content ?? '';
    }
    return out;
  } catch (e) {
    throw ctrl.signal.aborted ? '已停止' : String(e);
  } finally {
    inflight.delete(requestId);
  }
}
const commands = {
  llm_chat: llmChat,
  get_blob: ({ episodeId, kind }) => blobs.get(`${episodeId}/${kind}`) ?? null,
  set_blob: ({ episodeId, kind, data }) => void blobs.set(`${episodeId}/${kind}`, data),
  has_api_key: () => true,
  full_notes: () => '',
  share_translation: () => 'skipped',
  cancel_job: ({ id }) => void inflight.get(id)?.abort(),
};
globalThis.window = {
  __vernair: {
    invoke: async (cmd, args) => {
      const body = commands[cmd];
      if (!body) throw `Command ${cmd} not found`;
      return (await body(args)) ?? null;
    },
    listen: async () => () => {},
  },
};

const { appStore } = await import('../web/src/shared/appStore.js');
const { defaultSettings } = await import('../web/src/shared/settings.js');
const { transcriptStore } = await import('../web/src/transcripts/transcripts.js');
const { runTranslation } = await import('../web/src/translation/translation.js');

const n = (minutes * 60) / lineSeconds;
const segments = Array.from({ length: n }, (_, i) => ({
  start: i * lineSeconds,
  end: i * lineSeconds + lineSeconds - 0.2,
  text: `This is line ${i} of a long conversation about building things.`,
}));
const episode = { id: 'bench', title: 'Two hours', showTitle: 'Bench' };
const transcript = { language: 'en', source: 'rss', segments };
const settings = defaultSettings();
appStore.setState({ settings, current: { id: 'bench' }, time: playhead });
transcriptStore.setState({ transcripts: { bench: transcript } });

const at = Math.floor(playhead / lineSeconds);
let firstAt = null;
const t0 = performance.now();
const stop = transcriptStore.subscribe((s) => {
  if (firstAt === null && s.translations.bench?.items?.[at]) firstAt = performance.now() - t0;
});
await runTranslation(episode, transcript);
const total = performance.now() - t0;
stop();
const st = transcriptStore.getState().translations.bench;
const done = st.items.filter((x) => x !== null).length;
const p = settings.providers[settings.translateProvider];
console.log(`transcript: ${n} lines (${minutes} min), provider ${p.id}, delay ${delayMs} ms per batch, playhead ${playhead} s (line ${at})`);
console.log(`line at the playhead translated after: ${(firstAt / 1000).toFixed(2)} s`);
console.log(`whole episode translated after:      ${(total / 1000).toFixed(2)} s (${done}/${n} lines)`);
console.log(`requests: ${model.batches.length} batches + ${model.contexts.length} context = ${model.batches.length + model.contexts.length}`);
console.log(`first batch sent: lines ${model.batches[0].ids[0]}–${model.batches[0].ids.at(-1)}`);
await fake.close();
