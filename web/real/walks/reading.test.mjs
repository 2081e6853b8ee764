// Real-window walks of the statistics view and the about tab: listening rows made with the
// core's own command, the view's chunk fetched only when it first opens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, byText, eventually, launchApp, repo, shown } from '../harness.mjs';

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
