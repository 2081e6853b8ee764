// Real-window walks of the statistics view and the about tab: listening rows made with the
// core's own command, the view's chunk fetched only when it first opens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, byText, clickText, eventually, launchApp, repo, shown } from '../harness.mjs';

// One fixed time zone for the core that writes the rows and the page that reads them.
const TZ = 'Asia/Shanghai';

async function chunkRequests(d) {
  return d.executeScript(() =>
    performance
      .getEntriesByType('resource')
      .map((e) => e.name)
      .filter((n) => /\/assets\/StatsView-[^/]+\.js$/.test(n)),
  );
}

test('the statistics view from logged listening, its chunk fetched on first open', async (t) => {
  const app = await launchApp(t, {
    env: { TZ },
    prepare: async (a) => {
      const ep = (title, day) => ({ title, published: Date.UTC(2026, 11, day), duration: 1800, audio: a.fake.audioUrl('mp3') });
      const feed = a.fake.addFeed('tides', { title: 'Loopback Tides', episodes: [ep('Low water', 1), ep('High water', 2)] });
      const show = await a.call('add_subscription', { input: feed });
      const showId = show?.id ?? show?.show?.id;
      const eps = await a.call('list_episodes', { showId });
      const list = Array.isArray(eps) ? eps : eps?.episodes ?? [];
      assert.ok(list.length >= 2, 'the feed has its episodes');
      // One report counts at most two minutes, as the player sends them.
      for (let i = 0; i < 12; i++) await a.call('log_listen', { episodeId: list[0].id, showId, seconds: 120, translated: true });
      for (let i = 0; i < 8; i++) await a.call('log_listen', { episodeId: list[1].id, showId, seconds: 120, translated: false });
    },
  });
  await app.step('nothing of the statistics chunk is loaded at start', async (d) => {
    assert.deepEqual(await chunkRequests(d), []);
  });
  await app.step('opening 收听统计 loads the chunk once and shows the figures', async (d) => {
    await (await byText(d, '.side-item', '收听统计')).click();
    await shown(d, '.st-lead');
    const lead = await (await d.findElement(By.css('.st-big'))).getText();
    assert.match(lead, /近 30 天，你听了\s*40 分钟/);
    const tiles = await eventually(d, async () => {
      const out = [];
      for (const el of await d.findElements(By.css('.st-tile-value'))) out.push((await el.getText()).trim());
      return out.length === 4 ? out : null;
    }, 'no tiles');
    assert.deepEqual(tiles.slice(0, 2), ['2 集', '60%']);
    assert.equal((await chunkRequests(d)).length, 1);
    await app.screenshot('the statistics view');
  });
  await app.step('going away and back fetches nothing more', async (d) => {
    await (await byText(d, '.side-item', '首页')).click();
    await (await byText(d, '.side-item', '收听统计')).click();
    await shown(d, '.st-lead');
    assert.equal((await chunkRequests(d)).length, 1);
  });
});

const fakeAgent = join(dirname(fileURLToPath(import.meta.url)), '../../../core/tests/support/fake_agent.py');

// A zone where it is now between 2 and 3 at night, so the listening logged now counts as
// late-night listening.
function nightZone() {
  let offset = (2 - new Date().getUTCHours() + 24) % 24;
  if (offset > 14) offset -= 24;
  return offset === 0 ? 'Etc/GMT' : `Etc/GMT${offset > 0 ? '-' : '+'}${Math.abs(offset)}`;
}

// Listening to one episode of a kept show and to one of a show removed since, both in this
// hour of the night; a signed-in stand-in Claude Code that answers `answer`.
async function nightListening(a, answer) {
  const bin = join(a.home, 'bin');
  copyFileSync(fakeAgent, join(bin, 'claude'));
  chmodSync(join(bin, 'claude'), 0o755);
  const log = join(a.home, 'agent.log');
  writeFileSync(join(bin, 'fake_agent.json'), JSON.stringify({ FAKE_AGENT_LOG: log, FAKE_AGENT_ANSWER: answer }));
  const listen = async (name, title, minutes) => {
    const feed = a.fake.addFeed(name, { title, episodes: [{ title: `${title} one`, published: Date.UTC(2026, 11, 1), duration: 3600, audio: a.fake.audioUrl('mp3') }] });
    const { show } = await a.call('add_subscription', { input: feed });
    const [ep] = await a.call('list_episodes', { showId: show.id });
    for (let i = 0; i < minutes / 2; i++) await a.call('log_listen', { episodeId: ep.id, showId: show.id, seconds: 120, translated: false });
    return show;
  };
  await listen('kept', 'Loopback Tides', 40);
  const gone = await listen('gone', 'Gone Waves', 10);
  await a.call('remove_show', { id: gone.id });
  return () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
}

const PORTRAIT = '**潮汐夜听客**\n航海 · 访谈 · 夜读\n- 夜里两点还在听潮汐\n下一步：试试白天听一集长访谈。';

test('the listening portrait is offered with a signed-in agent and shows its Markdown; a removed show leaves no nameless row', async (t) => {
  let agentLog;
  const app = await launchApp(t, { env: { TZ: nightZone() }, prepare: async (a) => { agentLog = await nightListening(a, PORTRAIT); } });
  await app.step('the agent becomes the chat model on its own', async (d) => {
    await eventually(d, async () => (await app.call('get_settings'))?.chatProvider === 'cli-claude', 'the agent was not chosen');
  });
  await app.step('收听统计 offers the portrait through Claude Code', async (d) => {
    await (await byText(d, '.side-item', '收听统计')).click();
    await shown(d, '.st-lead');
    const note = await eventually(d, async () => {
      const t2 = await (await shown(d, '.st-portrait')).getText();
      return /Claude Code/.test(t2) ? t2 : null;
    }, 'the portrait was not offered with the agent');
    assert.doesNotMatch(note, /在设置里配好模型后/);
  });
  await app.step('the removed show is left out of the top list and the facts', async (d) => {
    const rows = await d.executeScript("return [...document.querySelectorAll('.st-top .st-top-title')].map((e) => e.firstChild.textContent)");
    assert.deepEqual(rows, ['Loopback Tides']);
    const facts = await (await shown(d, '.st-facts')).getText();
    assert.match(facts, /凌晨，你还在听《Loopback Tides one》/);
    assert.doesNotMatch(facts, /《》/);
  });
  await app.step('生成我的收听画像 asks the agent and renders its Markdown', async (d) => {
    await clickText(d, '.st-portrait .btn', '生成我的收听画像');
    const strong = await shown(d, '.st-portrait-text strong');
    await eventually(d, async () => (await strong.getText()) === '潮汐夜听客', 'the bold title did not show');
    assert.equal(await (await shown(d, '.st-portrait-text li')).getText(), '夜里两点还在听潮汐');
    assert.doesNotMatch(await (await shown(d, '.st-portrait-text')).getText(), /\*\*|^- /m);
    assert.equal(await app.call('get_blob', { episodeId: 'stats', kind: 'portrait-month' }), PORTRAIT);
    const asked = agentLog().filter((r) => r.in).map((r) => r.in).join('\n');
    assert.match(asked, /单集标题：Loopback Tides one（40 分钟）/);
    assert.doesNotMatch(asked, /；（\d+ 分钟）|：（\d+ 分钟）/);
    await (await shown(d, '.st-portrait')).getRect();
    await d.executeScript("document.querySelector('.st-portrait').scrollIntoView()");
    await app.screenshot('stats-portrait-agent');
  });
});

test('the statistics view in English: minutes, plurals, spacing, and no Chinese left', async (t) => {
  const app = await launchApp(t, {
    uiLang: 'en',
    env: { TZ: nightZone(), GTK_THEME: 'Adwaita:dark' },
    prepare: async (a) => { await nightListening(a, PORTRAIT); },
  });
  await app.step('the view reads in English', async (d) => {
    await (await byText(d, '.side-item', 'Listening stats')).click();
    await shown(d, '.st-lead');
    await eventually(d, async () => /Claude Code/.test(await (await shown(d, '.st-portrait')).getText()), 'no portrait offer');
    const all = await d.executeScript("return document.querySelector('.stats').innerText");
    assert.doesNotMatch(all, /[\u4e00-\u9fff]/, 'Chinese text is left in the English view');
    const lead = await d.executeScript("return document.querySelector('.st-big').textContent");
    assert.match(lead, /you listened to\s*50 min, about\s*13 songs\.$/);
    const tiles = [];
    for (const el of await d.findElements(By.css('.st-tile-value'))) tiles.push((await el.getText()).trim());
    assert.equal(tiles[0], '2 episodes');
    const subs = [];
    for (const el of await d.findElements(By.css('.st-top .st-top-sub'))) subs.push((await el.getText()).trim());
    assert.deepEqual(subs, ['1 episode']);
    const clock = await d.executeScript("return document.querySelector('.st-clock-card').innerText");
    assert.doesNotMatch(clock, /[.!?][A-Z]/, 'two sentences glued together');
    await app.screenshot('stats-english');
  });
  await app.step('the general tab names the storage figure', async (d) => {
    await (await byText(d, '.side-item', 'Settings')).click();
    await (await byText(d, '.set-tab-btn', 'General')).click();
    const row = await eventually(d, async () => {
      for (const el of await d.findElements(By.css('.expander'))) {
        const t2 = (await el.getText()).trim();
        if (t2.startsWith('Storage') && /\d/.test(t2)) return t2;
      }
      return null;
    }, 'the storage row has no figure');
    assert.match(row, /^Storage\s*\d+ (KB|MB|GB) used$/);
    await app.screenshot('general-storage-english');
  });
});

test('the about tab shows the version and checks for updates through the shell', async (t) => {
  const app = await launchApp(t);
  await app.step('the about tab shows the shell version', async (d) => {
    await (await byText(d, '.side-item', '设置')).click();
    await (await byText(d, '.set-tab-btn', '关于')).click();
    const name = await shown(d, '.about-name');
    assert.match(await name.getText(), /Vernair 版本 0\.2\.8/);
  });
  await app.step('a manual check finds nothing and says so', async (d) => {
    await (await byText(d, '.about-row .btn', '检查更新')).click();
    await byText(d, '.update-status', '已经是最新版本');
    await app.screenshot('the about tab');
  });
});

// A minisign signature in the right form for the built-in key's id, made with another key:
// the core must refuse the interface bundle it covers.
function forgedSignature(data, publicKeyText) {
  const lines = Buffer.from(publicKeyText, 'base64').toString().split('\n');
  const keyId = Buffer.from(lines[1], 'base64').subarray(2, 10);
  const { privateKey } = generateKeyPairSync('ed25519');
  const digest = createHash('blake2b512').update(data).digest();
  const sig = sign(null, digest, privateKey);
  const trusted = 'timestamp:1766000000';
  const global = sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
  const file =
    'untrusted comment: signature from minisign secret key\n' +
    `${Buffer.concat([Buffer.from('ED'), keyId, sig]).toString('base64')}\n` +
    `trusted comment: ${trusted}\n${global.toString('base64')}\n`;
  return Buffer.from(file).toString('base64');
}

test('an interface bundle whose signature is wrong is refused with the core message', async (t) => {
  const source = readFileSync(join(repo, 'core', 'src', 'net', 'signing.cpp'), 'utf8');
  const m = /kUpdaterPublicKey\s*=\s*((?:\s*"[^"]*")+)/.exec(source);
  const publicKey = m[1].replace(/[\s"]/g, '');
  const bundle = Buffer.from('not really an archive');
  const app = await launchApp(t, {
    prepare: async (a) => {
      const manifest = JSON.stringify({
        shell: '0.2.8', build: 9, url: `${a.fake.origin ?? ''}/bundles/ui.tgz`,
        sha256: createHash('sha256').update(bundle).digest('hex'), size: bundle.length,
      });
      a.fake.route('GET', /\/tools\/ui\/manifest\.json$/, (req, res) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(manifest);
      });
      a.fake.route('GET', /\/tools\/ui\/manifest\.json\.sig$/, (req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end(forgedSignature(manifest, publicKey));
      });
    },
  });
  const expected = await app.call('ui_check').then(
    () => assert.fail('the core took the forged bundle'),
    (e) => e.coreMessage,
  );
  assert.equal(expected, '界面更新的签名不对');
  await app.step('the page asking for the bundle gets the same refusal', async (d) => {
    const got = await d.executeAsyncScript((done) => {
      window.__vernair.invoke('ui_check', {}).then(
        (v) => done({ ok: true, v }),
        (e) => done({ ok: false, e: typeof e === 'string' ? e : String(e?.message ?? e) }),
      );
    });
    assert.deepEqual(got, { ok: false, e: expected });
    assert.ok(app.fake.requests(/manifest\.json\.sig$/).length >= 1);
    assert.equal(app.fake.requests(/\/bundles\/ui\.tgz$/).length, 0);
  });
});
