// The episode's 问答 and 导读 tabs and read-aloud in the real window, against the real core:
// an OpenAI-style stream on loopback whose bytes are cut inside UTF-8 characters and
// inside <think> tags, a shared-guide service and a speech service answering WAV pieces.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, byText, clickText, eventually, launchApp, playOnPage, shown, texts } from '../harness.mjs';
import { startFakeServer } from '../fakeServer.mjs';

const SEGMENTS = [
  { start: 5, end: 12, text: 'Welcome to the harbour.' },
  { start: 754, end: 760, text: 'The tide tables matter most.' },
  { start: 1500, end: 1510, text: 'Thanks for listening.' },
];

const ANSWER = [
  '<think>先看文字稿</think>结论：潮汐表最重要 [12:34]。',
  '',
  '| 话题 | 时间 |',
  '|---|---|',
  '| 开场 | [0:05] |',
  '| 潮汐 | [12:34] |',
].join('\n');

const GUIDE = ['## 一句话总结', '主持人讲潮汐。', '', '## 时间线', '- [0:05] **开场**：欢迎', '- [12:34] **潮汐**：潮汐表'].join('\n');

// One streamed completion, written in byte pieces that cut characters and tags apart.
function streamBytes(res, text, { pieceBytes = 5, gapMs = 15 } = {}) {
  const deltas = [];
  for (let i = 0; i < text.length; i += 7) deltas.push(text.slice(i, i + 7));
  const body = Buffer.concat([
    ...deltas.map((d) => Buffer.from(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: d } }] })}\n\n`)),
    Buffer.from('data: [DONE]\n\n'),
  ]);
  res.writeHead(200, { 'Content-Type': 'text/event-stream' });
  let at = 0;
  const tick = () => {
    if (res.destroyed) return;
    if (at >= body.length) return res.end();
    res.write(body.subarray(at, at + pieceBytes));
    at += pieceBytes;
    setTimeout(tick, gapMs);
  };
  tick();
}

// A 16-bit PCM piece of 0.4 s of a tone, as the speech service sends it.
function pcmBase64(seconds = 0.4) {
  const n = Math.round(24000 * seconds);
  const b = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 24000)), i * 2);
  return b.toString('base64');
}

async function setup() {
  const fake = await startFakeServer();
  // Long enough to seek to 12:34, small enough to serve at once.
  const dir = mkdtempSync(join(tmpdir(), 'vernair-episode-ai-'));
  const wav = join(dir, 'long.wav');
  execFileSync('sox', ['-n', '-r', '8000', '-c', '1', '-b', '8', wav, 'synth', '800', 'sine', '330', 'vol', '0.2']);
  const data = readFileSync(wav);
  rmSync(dir, { recursive: true, force: true });
  fake.route('GET', '/media/long.wav', (req, res) => {
    const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    const start = m ? Number(m[1]) : 0;
    const end = m && m[2] !== '' ? Math.min(Number(m[2]), data.length - 1) : data.length - 1;
    res.writeHead(m ? 206 : 200, { 'Content-Type': 'audio/wav', 'Accept-Ranges': 'bytes', 'Content-Length': end - start + 1, ...(m ? { 'Content-Range': `bytes ${start}-${end}/${data.length}` } : {}) });
    res.end(data.subarray(start, end + 1));
  });
  const feedUrl = fake.addFeed('harbour', {
    title: 'Harbour Talk',
    episodes: [{ title: 'Tides and Tables', guid: 'harbour-1', duration: 800, audio: `${fake.origin}/media/long.wav` }],
  });
  const chats = [];
  let nextAnswer = () => ANSWER;
  fake.route('POST', /\/llm\/v1\/chat\/completions$/, (req, res, body) => {
    const json = JSON.parse(body);
    chats.push(json);
    const a = nextAnswer(json);
    if (a === 'slow') return streamBytes(res, '慢慢地说'.repeat(400), { pieceBytes: 40, gapMs: 100 });
    return streamBytes(res, a);
  });
  let transcriptGate = Promise.resolve();
  fake.route('GET', /\/api\/v1\/transcripts$/, async (req, res) => {
    await transcriptGate;
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ source: 'whisper', language: 'en', segments: SEGMENTS, translation: null }));
  });
  let sharedGuide = null;
  fake.route('GET', /\/api\/v1\/guides$/, (req, res) => {
    if (!sharedGuide) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ text: sharedGuide }));
  });
  const uploads = [];
  fake.route('POST', /\/api\/v1\/guides$/, (req, res, body) => {
    uploads.push(JSON.parse(body));
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"action":"created"}');
  });
  const ttsTexts = [];
  fake.route('POST', /\/api\/v3\/tts\/unidirectional$/, (req, res, body) => {
    ttsTexts.push(JSON.parse(body).req_params.text);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(`${JSON.stringify({ code: 0, data: pcmBase64() })}\n${JSON.stringify({ code: 20000000 })}\n`);
  });
  return {
    fake,
    feedUrl,
    chats,
    uploads,
    ttsTexts,
    answerWith: (f) => {
      nextAnswer = f;
    },
    shareGuide: (t) => {
      sharedGuide = t;
    },
    // Holds the shared transcript back until the returned function is called.
    holdTranscript: () => {
      let open;
      transcriptGate = new Promise((r) => {
        open = r;
      });
      return () => open();
    },
  };
}

async function prepareLibrary(a, feedUrl, fake) {
  const { show } = await a.call('add_subscription', { input: feedUrl });
  const [ep] = await a.call('list_episodes', { showId: show.id });
  await a.call('shared_transcript', { episodeId: ep.id });
  await a.call('set_settings', {
    settings: {
      uiLang: 'zh-CN',
      onboarded: true,
      chatProvider: 'ollama',
      translateProvider: 'ollama',
      modelChosen: true,
      providers: { ollama: { id: 'ollama', name: 'Ollama', group: 'local', protocol: 'openai', baseUrl: `${fake.origin}/llm/v1`, model: 'harbour-7b', needsKey: false, models: [] } },
    },
  });
  await a.call('set_api_key', { provider: 'tts.doubao', key: 'tts-test-key' });
  return ep;
}


async function openEpisode(d) {
  await eventually(d, async () => {
    const [el] = await d.findElements(By.xpath("//main//*[normalize-space(text())='Tides and Tables']"));
    if (!el) return false;
    await el.click();
    return true;
  }, 'the episode card did not show');
  await eventually(d, async () => (await texts(d, 'h1.episode-title')).includes('Tides and Tables'), 'the episode did not open');
}

test('a question streams its answer, is kept over a restart, stops, and its stamps seek', async (t) => {
  const s = await setup();
  t.after(() => s.fake.close());
  let ep;
  const app = await launchApp(t, { fake: s.fake, prepare: async (a) => { ep = await prepareLibrary(a, s.feedUrl, s.fake); } });

  await app.step('the 问答 tab answers a question as it streams, with the table and stamps', async (d) => {
    await openEpisode(d);
    await clickText(d, '[role="tab"]', '问答');
    const box = await shown(d, '.composer textarea:not([disabled])');
    await box.sendKeys('这期讲了什么');
    await (await shown(d, '.composer button[title="发送"]:not([disabled])')).click();
    await eventually(d, async () => (await d.findElements(By.css('.msg.assistant .md-table td .stamp'))).length === 2, 'the table did not arrive');
    const answer = await (await shown(d, '.msg.assistant:not(.streaming)')).getText();
    assert.match(answer, /结论：潮汐表最重要/);
    assert.doesNotMatch(answer, /think|先看文字稿/);
    // The subtitle translation may ask the same model first; the question's request is ours.
    const asked = s.chats.find((c) => JSON.stringify(c.messages).includes('这期讲了什么'));
    assert.ok(asked, 'the question never reached the model');
    const sys = asked.messages[0].content;
    assert.match(sys, /\[0:05\] Welcome to the harbour\.\n\[12:34\] The tide tables matter most\./);
    await app.screenshot('qa-exchange');
  });

  await app.step('the stored chat blob holds the answer', async () => {
    const blob = JSON.parse(await app.call('get_blob', { episodeId: ep.id, kind: 'chat' }));
    assert.equal(blob.length, 2);
    assert.equal(blob[1].content, '结论：潮汐表最重要 [12:34]。\n\n| 话题 | 时间 |\n|---|---|\n| 开场 | [0:05] |\n| 潮汐 | [12:34] |');
    assert.equal(blob[1].model, 'Ollama · harbour-7b');
  });

  await app.step('a [12:34] stamp seeks the player to 754 s', async (d) => {
    await (await shown(d, '.msg.assistant p .stamp')).click();
    await eventually(d, async () => {
      const at = await d.executeScript("const a = document.querySelector('audio.page-audio'); return a ? a.currentTime : null;");
      return at !== null && Math.abs(at - 754) < 1.5;
    }, 'the player did not seek to 754 s');
  });

  await app.step('after a restart the conversation is still there', async () => {
    await app.restart();
    const d = app.driver;
    await openEpisode(d);
    await clickText(d, '[role="tab"]', '问答');
    await eventually(d, async () => /结论：潮汐表最重要/.test(await (await shown(d, '.msg.assistant')).getText()), 'the stored conversation did not show');
  });

  await app.step('停止 ends a slow answer with （已停止）', async () => {
    const d = app.driver;
    s.answerWith(() => 'slow');
    const box = await shown(d, '.composer textarea:not([disabled])');
    await box.sendKeys('慢一点');
    await (await shown(d, '.composer button[title="发送"]:not([disabled])')).click();
    await eventually(d, async () => /慢慢地说/.test(await (await shown(d, '.msg.assistant.streaming')).getText()), 'nothing streamed');
    await (await shown(d, '.composer button[title="停止"]')).click();
    await eventually(d, async () => {
      const blob = JSON.parse((await app.call('get_blob', { episodeId: ep.id, kind: 'chat' })) ?? '[]');
      return blob.length === 4 && /慢慢地说[\s\S]*\n\n（已停止）$/.test(blob[3].content);
    }, 'the stopped answer was not stored with （已停止）');
  });
});

test('a shared guide shows without a model; a generated one is stored and shared; read-aloud plays and stops', async (t) => {
  const s = await setup();
  t.after(() => s.fake.close());
  s.shareGuide(GUIDE);
  let ep;
  const app = await launchApp(t, {
    fake: s.fake,
    prepare: async (a) => {
      ep = await prepareLibrary(a, s.feedUrl, s.fake);
      // No model at all: the shared guide must show anyway.
      const settings = await a.call('get_settings');
      await a.call('set_settings', { settings: { ...settings, chatProvider: 'deepseek', translateProvider: 'deepseek', modelChosen: false } });
    },
  });

  await app.step('the shared guide shows with its origin line', async (d) => {
    await openEpisode(d);
    await clickText(d, '[role="tab"]', '导读');
    await shown(d, '.summary ul.timeline li.ts-item .stamp');
    assert.equal(await (await shown(d, '.guide-foot .muted')).getText(), '来自共享导读，没有花你的额度');
    assert.equal(await app.call('get_blob', { episodeId: ep.id, kind: 'summary-from' }), 'shared');
    await d.sleep(400);
    await app.screenshot('guide-shared');
  });

  await app.step('朗读 plays the speech pieces one after another and 停止朗读 stops them', async (d) => {
    await clickText(d, '.read-aloud button', '朗读');
    await byText(d, '.read-aloud button', '停止朗读');
    await eventually(d, async () => s.ttsTexts.length >= 1, 'no speech was asked for');
    assert.match(s.ttsTexts[0], /一句话总结\n主持人讲潮汐。/);
    await clickText(d, '.read-aloud button', '停止朗读');
    await byText(d, '.read-aloud button', '朗读');
  });

  await app.step('with a model, 重新生成 writes a guide that is stored and offered to the service', async (d) => {
    const settings = await app.call('get_settings');
    s.answerWith(() => '## 一句话总结\n新的导读 [12:34]');
    await d.executeScript('return 1');
    await app.call('set_settings', { settings: { ...settings, chatProvider: 'ollama', modelChosen: true } });
    await app.restart();
    const d2 = app.driver;
    await openEpisode(d2);
    await clickText(d2, '[role="tab"]', '导读');
    await clickText(d2, '.guide-foot button', '重新生成');
    await eventually(d2, async () => /新的导读/.test(await (await shown(d2, '.summary')).getText()), 'the new guide did not show');
    await eventually(d2, async () => s.uploads.length === 1, 'the guide was not offered');
    assert.equal(s.uploads[0].text, '## 一句话总结\n新的导读 [12:34]');
    assert.equal(s.uploads[0].model, 'Ollama · harbour-7b');
    assert.equal(await app.call('get_blob', { episodeId: ep.id, kind: 'summary' }), '## 一句话总结\n新的导读 [12:34]');
    await d2.sleep(400);
    await app.screenshot('guide-generated');
    assert.match(s.chats.at(-1).messages.at(-1).content, /^请通读整份带时间戳的文字稿（本期总长 25:10）/);
  });
});

// The page's audio element: whether it is paused and where it is.
const pageAudio = (d) =>
  d.executeScript("const a = document.querySelector('audio.page-audio'); return a ? { paused: a.paused, at: a.currentTime } : null;");

test('朗读 of the guide pauses the playing episode, and the episode stays paused after the reading', async (t) => {
  const s = await setup();
  t.after(() => s.fake.close());
  s.shareGuide(GUIDE);
  const app = await launchApp(t, { fake: s.fake, prepare: (a) => prepareLibrary(a, s.feedUrl, s.fake) });

  await app.step('the episode plays', async (d) => {
    await openEpisode(d);
    await playOnPage(d);
    const first = await eventually(d, async () => {
      const a = await pageAudio(d);
      return a && !a.paused && a.at > 0.3 ? a : null;
    }, 'the episode did not start playing');
    await eventually(d, async () => (await pageAudio(d)).at > first.at + 0.3, 'the episode did not move on');
  });

  await app.step('朗读 in 导读 pauses it while the voice speaks', async (d) => {
    await clickText(d, '[role="tab"]', '导读');
    await shown(d, '.summary ul.timeline');
    await clickText(d, '.read-aloud button', '朗读');
    await eventually(d, async () => s.ttsTexts.length >= 1, 'no speech was asked for');
    await eventually(d, async () => (await pageAudio(d)).paused, 'the episode kept playing under the voice');
    const at = (await pageAudio(d)).at;
    await d.sleep(600);
    const later = await pageAudio(d);
    assert.ok(later.paused && Math.abs(later.at - at) < 0.05, `the episode moved from ${at} to ${later.at}`);
    await app.screenshot('read-aloud-over-playback');
  });

  await app.step('when the reading ends the episode is not resumed', async (d) => {
    await byText(d, '.read-aloud button', '朗读', 20000);
    await d.sleep(500);
    assert.equal((await pageAudio(d)).paused, true);
    // The play button offers play again.
    await shown(d, '.controls-slot .play-btn[title="播放（空格）"]');
  });
});

const fakeAgent = join(dirname(fileURLToPath(import.meta.url)), '../../../core/tests/support/fake_agent.py');

test('with no key stored, a signed-in agent is chosen and answers a question in the 问答 tab', async (t) => {
  const s = await setup();
  t.after(() => s.fake.close());
  let ep;
  let agentLog;
  const app = await launchApp(t, {
    fake: s.fake,
    prepare: async (a) => {
      // The stand-in agent tool, signed in, noting every line it is sent.
      const bin = join(a.home, 'bin');
      copyFileSync(fakeAgent, join(bin, 'claude'));
      chmodSync(join(bin, 'claude'), 0o755);
      agentLog = join(a.home, 'agent.log');
      writeFileSync(join(bin, 'fake_agent.json'), JSON.stringify({ FAKE_AGENT_LOG: agentLog }));
      const { show } = await a.call('add_subscription', { input: s.feedUrl });
      // No transcript stored: the page's own lookup finds the shared one and hands it to
      // the tab through the transcript store.
      [ep] = await a.call('list_episodes', { showId: show.id });
      // Subtitles stay untranslated, so the agent hears only the question.
      await a.call('set_settings', { settings: { uiLang: 'zh-CN', onboarded: true, subtitleMode: 'original' } });
    },
  });
  const agentLogged = () => (existsSync(agentLog) ? readFileSync(agentLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

  await app.step('the agent becomes the chat model on its own', async (d) => {
    await eventually(d, async () => (await app.call('get_settings'))?.chatProvider === 'cli-claude', 'the agent was not chosen');
    const settings = await app.call('get_settings');
    assert.equal(settings.autoPicked, 'cli-claude');
    assert.notEqual(settings.modelChosen, true);
  });

  await app.step('a question in the 问答 tab is answered through the agent', async (d) => {
    // The tab is open before the transcript arrives, and takes it when it does.
    const release = s.holdTranscript();
    await openEpisode(d);
    await clickText(d, '[role="tab"]', '问答');
    await shown(d, '.composer textarea[disabled]');
    release();
    await byText(d, '.composer .model-trigger', 'Claude Code');
    const box = await shown(d, '.composer textarea:not([disabled])');
    await box.sendKeys('这期讲了什么');
    await (await shown(d, '.composer button[title="发送"]:not([disabled])')).click();
    await eventually(d, async () => /你好，世界/.test(await (await shown(d, '.msg.assistant:not(.streaming)')).getText()), 'the agent\'s answer did not show');
    const log = agentLogged();
    assert.ok(log.some((r) => r.in?.includes('这期讲了什么')), 'the question never reached the agent');
    // The system prompt, transcript and all, goes on Claude Code's command line, or into
    // the first turn when it is too long for one argument.
    const seen = log.flatMap((r) => (r.start ? r.start.args : r.in ? [JSON.parse(r.in).message?.content ?? ''] : []));
    assert.ok(
      seen.some((p) => typeof p === 'string' && p.includes('[0:05] Welcome to the harbour.\n[12:34] The tide tables matter most.')),
      'the transcript never reached the agent',
    );
    await app.screenshot('qa-agent');
    const blob = JSON.parse(await app.call('get_blob', { episodeId: ep.id, kind: 'chat' }));
    assert.deepEqual(blob, [
      { role: 'user', content: '这期讲了什么' },
      { role: 'assistant', content: '你好，世界', model: 'Claude Code' },
    ]);
  });
});
