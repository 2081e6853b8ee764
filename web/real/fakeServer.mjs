// A loopback stand-in for every outside service the core talks to. One HTTP server on
// 127.0.0.1 answers feeds, audio, transcripts and OpenAI-style chat streams, and keeps a
// log of every request so a walk can check what the core asked for.
//
// Each service of the core's table gets its own path prefix, so `/itunes/search?...` is
// what the core sends to the `itunes` service; `serviceEnv()` gives the VERNAIR_BASE_*
// variables that point them all here. A request nothing answers gets 404 (and is logged).
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(fileURLToPath(new URL('.', import.meta.url)), '..', '..');

// The names of the core's services table, read from its source so a new service is
// pointed here without touching the tests.
export function serviceNames() {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (name === 'services.cpp') found.push(p);
    }
  };
  walk(join(repo, 'core', 'src'));
  if (found.length !== 1) throw new Error(`expected one services.cpp under core/src, found ${found.length}`);
  const names = [...readFileSync(found[0], 'utf8').matchAll(/\{"([a-z0-9-]+)",\s*"https?:\/\//g)].map((m) => m[1]);
  if (names.length === 0) throw new Error('no services found in services.cpp');
  return names;
}

const escapeXml = (s) => String(s).replace(/[<>&"']/g, (c) => `&#${c.charCodeAt(0)};`);

// An RSS 2.0 document with iTunes fields. `episodes`: [{ title, guid?, published (Date or
// ms), duration (seconds), audio (address), audioType?, notes?, link?, transcript (a WebVTT
// address)? }].
export function rss({ title, author = 'Loopback Radio', description = '', link = 'http://127.0.0.1/', episodes = [] }) {
  const items = episodes
    .map((e, i) => {
      const when = new Date(e.published ?? Date.UTC(2026, 0, 1 + i)).toUTCString();
      const d = Math.round(e.duration ?? 600);
      const hms = `${Math.floor(d / 3600)}:${String(Math.floor((d % 3600) / 60)).padStart(2, '0')}:${String(d % 60).padStart(2, '0')}`;
      return `<item><title>${escapeXml(e.title)}</title><guid isPermaLink="false">${escapeXml(e.guid ?? `ep-${i + 1}`)}</guid>` +
        `<pubDate>${when}</pubDate><itunes:duration>${hms}</itunes:duration>` +
        `<enclosure url="${escapeXml(e.audio ?? '')}" length="1000" type="${escapeXml(e.audioType ?? 'audio/mpeg')}"/>` +
        (e.link ? `<link>${escapeXml(e.link)}</link>` : '') +
        (e.transcript ? `<podcast:transcript url="${escapeXml(e.transcript)}" type="text/vtt"/>` : '') +
        `<description>${escapeXml(e.notes ?? '')}</description></item>`;
    })
    .join('');
  return `<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd" ` +
    `xmlns:podcast="https://podcastindex.org/namespace/1.0">` +
    `<channel><title>${escapeXml(title)}</title><link>${escapeXml(link)}</link><description>${escapeXml(description)}</description>` +
    `<itunes:author>${escapeXml(author)}</itunes:author>${items}</channel></rss>`;
}

// A WebVTT document of `lines`, line i from i × step seconds until `length` seconds later.
export function webvtt(lines, step, length) {
  const two = (n) => String(Math.floor(n)).padStart(2, '0');
  const clock = (t) => `${two(t / 3600)}:${two((t % 3600) / 60)}:${(t % 60).toFixed(3).padStart(6, '0')}`;
  return `WEBVTT\n\n${lines.map((text, i) => `${clock(i * step)} --> ${clock(i * step + length)}\n${text}\n`).join('\n')}`;
}

// A WAV and an MP3 tone of `seconds`, made with sox at the time of the call.
export function makeAudio(dir, seconds = 3) {
  const wav = join(dir, 'tone.wav');
  const mp3 = join(dir, 'tone.mp3');
  execFileSync('sox', ['-n', '-r', '44100', '-c', '1', '-b', '16', wav, 'synth', String(seconds), 'sine', '440', 'vol', '0.3']);
  execFileSync('sox', [wav, '-C', '128', mp3]);
  return { wav, mp3 };
}

// One OpenAI-style chat completion as a server-sent event stream of `chunks` (texts).
function chatStream(res, chunks, model = 'fake-model') {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
  chunks.forEach((text, i) => {
    const delta = i === 0 ? { role: 'assistant', content: text } : { content: text };
    res.write(`data: ${JSON.stringify({ id: 'chatcmpl-fake', object: 'chat.completion.chunk', model, choices: [{ index: 0, delta, finish_reason: null }] })}\n\n`);
  });
  res.write(`data: ${JSON.stringify({ id: 'chatcmpl-fake', object: 'chat.completion.chunk', model, choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
  res.end('data: [DONE]\n\n');
}

// Starts the server. Answers, by path:
// - `/feeds/NAME`: the feed added with `addFeed(NAME, …)` (RSS).
// - `/audio/tone.wav`, `/audio/tone.mp3`: the tones, with byte ranges.
// - `/transcripts/NAME`: the text added with `addTranscript(NAME, text, type)`.
// - `POST …/chat/completions` (any prefix): the next queued reply of `queueChat`, streamed
//   when the request asks for `stream`, else one JSON completion; with none queued, "好的".
// - anything set with `route(method, path, handler)` first: handler(req, res, body).
export async function startFakeServer({ audioSeconds = 3 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vernair-fake-'));
  const audio = makeAudio(dir, audioSeconds);
  const feeds = new Map();
  const transcripts = new Map();
  const routes = [];
  const chats = [];
  const log = [];

  const sendFile = (req, res, file, type) => {
    const data = readFileSync(file);
    const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
    if (m) {
      const start = m[1] === '' ? Math.max(0, data.length - Number(m[2])) : Number(m[1]);
      const end = m[1] === '' || m[2] === '' ? data.length - 1 : Math.min(Number(m[2]), data.length - 1);
      if (start >= data.length || start > end) {
        res.writeHead(416, { 'Content-Range': `bytes */${data.length}` });
        return res.end();
      }
      res.writeHead(206, { 'Content-Type': type, 'Accept-Ranges': 'bytes', 'Content-Range': `bytes ${start}-${end}/${data.length}`, 'Content-Length': end - start + 1 });
      return res.end(data.subarray(start, end + 1));
    }
    res.writeHead(200, { 'Content-Type': type, 'Accept-Ranges': 'bytes', 'Content-Length': data.length });
    res.end(data);
  };

  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'http://127.0.0.1');
      const entry = { method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, body, at: Date.now(), endedAt: null, status: 0 };
      log.push(entry);
      res.on('finish', () => {
        entry.endedAt = Date.now();
        entry.status = res.statusCode;
      });
      try {
        const custom = routes.find((r) => r.method === req.method && (typeof r.path === 'string' ? r.path === url.pathname : r.path.test(url.pathname)));
        if (custom) return await custom.handler(req, res, body, url);
        let m;
        if ((m = /^\/feeds\/([^/]+)$/.exec(url.pathname)) && feeds.has(m[1])) {
          res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
          return res.end(feeds.get(m[1]));
        }
        if (url.pathname === '/audio/tone.wav') return sendFile(req, res, audio.wav, 'audio/wav');
        if (url.pathname === '/audio/tone.mp3') return sendFile(req, res, audio.mp3, 'audio/mpeg');
        if ((m = /^\/transcripts\/([^/]+)$/.exec(url.pathname)) && transcripts.has(m[1])) {
          const t = transcripts.get(m[1]);
          res.writeHead(200, { 'Content-Type': t.type });
          return res.end(t.text);
        }
        if (req.method === 'POST' && url.pathname.endsWith('/chat/completions')) {
          let ask = {};
          try {
            ask = JSON.parse(body);
          } catch {
            ask = {};
          }
          const reply = chats.length ? chats.shift() : ['好的'];
          if (ask.stream) return chatStream(res, reply, ask.model);
          res.writeHead(200, { 'Content-Type': 'application/json' });
          return res.end(JSON.stringify({ id: 'chatcmpl-fake', object: 'chat.completion', model: ask.model ?? 'fake-model', choices: [{ index: 0, message: { role: 'assistant', content: reply.join('') }, finish_reason: 'stop' }] }));
        }
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not found');
      } catch (e) {
        if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
        res.end(String(e?.stack ?? e));
      }
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    audio,
    // Every request seen so far, oldest first: { method, path, query, headers, body, at, endedAt, status }.
    log,
    requests: (pattern) => log.filter((e) => (typeof pattern === 'string' ? e.path === pattern : pattern.test(e.path))),
    // Serves `rss(feed)` (or a ready text) at /feeds/NAME; answers its address.
    addFeed(name, feed) {
      feeds.set(name, typeof feed === 'string' ? feed : rss(feed));
      return `${origin}/feeds/${name}`;
    },
    addTranscript(name, text, type = 'text/vtt') {
      transcripts.set(name, { text, type });
      return `${origin}/transcripts/${name}`;
    },
    // Queues the text chunks of the next chat completion.
    queueChat(...chunks) {
      chats.push(chunks.length ? chunks : ['']);
    },
    route(method, path, handler) {
      routes.unshift({ method, path, handler });
    },
    // A model that translates subtitle batches: see `translationModel` below.
    translationModel(options) {
      return translationModel(this, options);
    },
    // The public web translation: every line of `q` comes back as "译文:" and the line.
    translatePublic() {
      const seen = [];
      this.route('POST', '/translate-public/translate_a/single', (req, res, body) => {
        const q = new URLSearchParams(body).get('q') ?? '';
        seen.push(q.split('\n'));
        const out = q.split('\n').map((l) => `谷歌:${l}`).join('\n');
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify([[[out, q, null, null, 10]], null, 'en']));
      });
      return seen;
    },
    audioUrl: (kind = 'mp3') => `${origin}/audio/tone.${kind}`,
    // A long, small tone (8 kHz mono MP3 at 8 kbit/s, made with sox now) at /audio/NAME.mp3,
    // with byte ranges; answers its address.
    addAudio(name, seconds) {
      const file = join(dir, `${name}.mp3`);
      execFileSync('sox', ['-n', '-r', '8000', '-c', '1', '-C', '8', file, 'synth', String(seconds), 'sine', '330', 'vol', '0.2']);
      routes.unshift({ method: 'GET', path: `/audio/${name}.mp3`, handler: (req, res) => sendFile(req, res, file, 'audio/mpeg') });
      return `${origin}/audio/${name}.mp3`;
    },
    // VERNAIR_BASE_* for every service of the core, each on its own prefix here.
    serviceEnv() {
      const env = {};
      for (const name of serviceNames()) {
        const key = `VERNAIR_BASE_${name.toUpperCase().replace(/-/g, '_')}`;
        env[key] = name === 'morvel-site' ? `${origin}/${name}/{label}` : `${origin}/${name}`;
      }
      return env;
    },
    async close() {
      server.closeAllConnections?.();
      await new Promise((ok) => server.close(ok));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// An OpenAI-style model for the translation pipeline on `fake` (any `…/chat/completions`
// and `…/models`). It reads the user JSON of each request and answers in kind:
// - a batch (`lines`): {"t":[{"id","text":"译" + id}]}, streamed in a few chunks;
// - the episode context (`transcriptStart`): `context` (default: one summary, no terms);
// - a polish (`lines` with `draft`): the drafts unchanged.
// `batches` logs each batch: { ids, system, at, status, refusedAt, dropped }. Control the next answers with
// `rateLimit(n)` (n answers of 429), `cutNext(k)` (the next batch reply stops inside its
// k-th entry), `delayMs` (per batch, settable; or a function of the batch's number, from 1),
// `models` (the ids `GET …/models` lists), `garbleFrom` (batches from this number on, from 1,
// are answered with prose that holds no translation).
export function translationModel(fake, { delayMs = 0, context = { summary: '两人聊天。', speakers: [], terms: [] }, models = ['fake-large', 'fake-small'] } = {}) {
  const m = { batches: [], contexts: [], delayMs, context, models, limited: 0, cut: 0, garbleFrom: 0 };
  m.rateLimit = (n) => {
    m.limited = n;
  };
  m.cutNext = (k) => {
    m.cut = k;
  };
  fake.route('GET', /\/models$/, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ object: 'list', data: m.models.map((id) => ({ id, object: 'model' })) }));
  });
  fake.route('POST', /\/chat\/completions$/, async (req, res, body) => {
    let ask = {};
    let msg = {};
    try {
      ask = JSON.parse(body);
      msg = JSON.parse(ask.messages?.find((x) => x.role === 'user')?.content ?? '{}');
    } catch {
      msg = {};
    }
    const system = ask.messages?.find((x) => x.role === 'system')?.content ?? '';
    const send = (text) => chatStream(res, text.match(/[\s\S]{1,40}/g) ?? [''], ask.model);
    if (typeof msg.transcriptStart === 'string') {
      m.contexts.push({ at: Date.now(), system });
      return send(JSON.stringify(m.context));
    }
    if (!Array.isArray(msg.lines)) return send(ask.messages?.at(-1)?.content === 'ping' ? 'pong' : '好的');
    const entry = { ids: msg.lines.map((l) => l.id), system, at: Date.now(), status: 200, polish: 'draft' in (msg.lines[0] ?? {}) };
    m.batches.push(entry);
    const delay = typeof m.delayMs === 'function' ? m.delayMs(m.batches.length) : m.delayMs;
    if (delay) {
      // A client that gives up (a cancelled request) ends the wait: `dropped` tells when.
      let gone = false;
      await new Promise((ok) => {
        const timer = setTimeout(ok, delay);
        res.on('close', () => {
          gone = true;
          clearTimeout(timer);
          ok();
        });
      });
      if (gone) {
        entry.dropped = Date.now();
        return undefined;
      }
    }
    if (m.limited > 0) {
      m.limited -= 1;
      entry.status = 429;
      entry.refusedAt = Date.now();
      res.writeHead(429, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ error: { message: 'Rate limit reached', type: 'rate_limit' } }));
    }
    if (m.garbleFrom > 0 && m.batches.length >= m.garbleFrom && !entry.polish) {
      entry.garbled = true;
      return send('I am sorry, but I would rather talk about something else today.');
    }
    let text = JSON.stringify({ t: msg.lines.map((l) => ({ id: l.id, text: entry.polish ? l.draft : `译${l.id}` })) });
    if (m.cut > 0 && !entry.polish) {
      const k = m.cut;
      m.cut = 0;
      let at = -1;
      for (let i = 0; i < k; i++) at = text.indexOf('{"id"', at + 1);
      if (at > 0) text = text.slice(0, at + 12);
      entry.cut = k;
    }
    return send(text);
  });
  return m;
}
