// A desktop whose secret service cannot give a key, in the real window: no secret service on
// the session bus at all, and a keyring holding the key but locked, whose unlock prompt is
// dismissed (the prompter has no display). A question to a provider with a key ends within
// seconds with what to do; the subtitles' translation by a model that needs no key goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, clickText, eventually, launchApp, shown, texts } from '../harness.mjs';
import { startFakeServer } from '../fakeServer.mjs';

const SEGMENTS = [
  { start: 5, end: 12, text: 'Welcome to the harbour.' },
  { start: 20, end: 26, text: 'The tide tables matter most.' },
];

// A session bus of the test's own; `services` lets it start the desktop's services (the
// keyring's prompter among them) on demand, as a desktop session's bus does.
async function privateBus(dir, { services }) {
  const config = join(dir, 'bus.conf');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  ${services ? '<standard_session_servicedirs/>' : ''}
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`,
  );
  // The prompter the bus starts gets no display: its prompt is dismissed at once.
  const env = { ...process.env, DISPLAY: '', WAYLAND_DISPLAY: '' };
  const daemon = spawn('dbus-daemon', ['--nofork', '--print-address=1', `--config-file=${config}`], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    daemon.stdout.on('data', (b) => {
      out += b;
      if (out.includes('\n')) resolve(out.trim().split('\n')[0]);
    });
    daemon.on('exit', () => reject(new Error('dbus-daemon ended')));
  });
  return { address, env: { ...env, DBUS_SESSION_BUS_ADDRESS: address }, stop: () => daemon.kill() };
}

// A login keyring with a password, holding the key, then locked.
function lockedKeyringWith(bus, home, provider, key) {
  const env = { ...bus.env, HOME: home, XDG_DATA_HOME: join(home, 'share'), XDG_RUNTIME_DIR: join(home, 'run') };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  execFileSync('gnome-keyring-daemon', ['--unlock', '--components=secrets', '--daemonize'], { env, input: 'pw', stdio: ['pipe', 'ignore', 'ignore'] });
  // The daemon may still be taking its name on the bus: a few tries.
  const retried = (fn) => {
    for (let i = 0; ; i++) {
      try {
        return fn();
      } catch (e) {
        if (i >= 4) throw e;
        execFileSync('sleep', ['0.3']);
      }
    }
  };
  retried(() => execFileSync('secret-tool', ['store', '--label=k', 'service', 'ai.morvel.vernair', 'username', provider], { env, input: key }));
  retried(() => execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
    '--method', 'org.freedesktop.Secret.Service.Lock', "['/org/freedesktop/secrets/collection/login']"], { env, stdio: 'ignore' }));
}

async function setup() {
  const fake = await startFakeServer();
  const feedUrl = fake.addFeed('harbour', {
    title: 'Harbour Talk',
    episodes: [{ title: 'Tides and Tables', guid: 'harbour-1', duration: 60, audio: `${fake.origin}/media/none.mp3` }],
  });
  const requests = [];
  fake.route('POST', /\/(local|cloud)\/v1\/chat\/completions$/, (req, res, body) => {
    const json = JSON.parse(body);
    requests.push({ url: req.url, body: json, auth: req.headers.authorization ?? null });
    const lines = String(json.messages.at(-1)?.content ?? '').match(/^\s*\d+[.:|]/gm) ?? [];
    // Any answer will do for the subtitles: the walk looks at whether the request left.
    const content = JSON.stringify({ translations: lines.map(() => '译文') });
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.end(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\ndata: [DONE]\n\n`);
  });
  fake.route('GET', /\/api\/v1\/transcripts$/, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ source: 'whisper', language: 'en', segments: SEGMENTS, translation: null }));
  });
  return { fake, feedUrl, requests };
}

const cases = [
  { name: 'no secret service on the bus', services: false, locked: false, want: '系统密钥环打不开：找不到系统的密钥环服务。请启动桌面的密钥环（例如 GNOME 密钥环）后重试' },
  { name: 'a locked keyring whose prompt is dismissed', services: true, locked: true, want: '系统密钥环打不开：密钥环已锁定，解锁没有完成。请解锁系统密钥环后重试' },
];

for (const c of cases) {
  test(`keyring: ${c.name} — a question says what to do within seconds, a keyless model still works`, async (t) => {
    const s = await setup();
    const dir = mkdtempSync(join(tmpdir(), 'vernair-bus-'));
    const bus = await privateBus(dir, { services: c.services });
    if (c.locked) lockedKeyringWith(bus, join(dir, 'keyring'), 'deepseek', 'sk-locked-away');
    const app = await launchApp(t, {
      fake: s.fake,
      env: { DBUS_SESSION_BUS_ADDRESS: bus.address },
      prepare: async (a) => {
        const { show } = await a.call('add_subscription', { input: s.feedUrl });
        const [ep] = await a.call('list_episodes', { showId: show.id });
        await a.call('shared_transcript', { episodeId: ep.id });
        await a.call('set_settings', {
          settings: {
            uiLang: 'zh-CN',
            onboarded: true,
            chatProvider: 'deepseek',
            translateProvider: 'ollama',
            translateMode: 'auto',
            modelChosen: true,
            providers: {
              deepseek: { id: 'deepseek', name: 'DeepSeek', protocol: 'openai', baseUrl: `${s.fake.origin}/cloud/v1`, model: 'tide-large', needsKey: true },
              ollama: { id: 'ollama', name: 'Ollama', group: 'local', protocol: 'openai', baseUrl: `${s.fake.origin}/local/v1`, model: 'tide-7b', needsKey: false, models: [] },
            },
          },
        });
      },
    });

    // After the window's own clean-up: the application ends when its session bus goes.
    t.after(async () => {
      await app.close();
      bus.stop();
      await s.fake.close();
      rmSync(dir, { recursive: true, force: true });
    });

    await app.step('the episode opens and its subtitles are translated by the keyless model', async (d) => {
      await eventually(d, async () => {
        const [el] = await d.findElements(By.xpath("//main//*[normalize-space(text())='Tides and Tables']"));
        if (!el) return false;
        await el.click();
        return true;
      }, 'the episode card did not show');
      await eventually(d, async () => (await texts(d, 'h1.episode-title')).includes('Tides and Tables'), 'the episode did not open');
      await eventually(d, async () => s.requests.some((r) => r.url.startsWith('/local/')), 'no translation request left for the keyless model', 20000);
      assert.ok(s.requests.every((r) => r.auth === null), 'a keyless model was sent a key');
    });

    await app.step('a question to the model with a key ends with the keyring text, and nothing is sent', async (d) => {
      await clickText(d, '[role="tab"]', '问答');
      const box = await shown(d, '.composer textarea:not([disabled])');
      await box.sendKeys('这期讲了什么');
      await (await shown(d, '.composer button[title="发送"]:not([disabled])')).click();
      // The read gives up after a few seconds; the wait here only bounds a hang.
      const note = await shown(d, '.setup-note span', 15000);
      assert.equal(await note.getText(), c.want);
      assert.ok(!s.requests.some((r) => r.url.startsWith('/cloud/')), 'the question was sent without its key');
      await app.screenshot(`keyring-${c.locked ? 'locked' : 'none'}-zh`);
    });
  });
}
