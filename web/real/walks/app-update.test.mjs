// Application updates in the real window: a copy installed by `cmake --install` into the
// test's folder is offered a newer signed release on loopback (the first endpoint failing,
// the second answering), downloads it with the card's percentage, installs it, starts again
// and shows the new version; a forged signature ends in the card's refusal with the
// installed files unchanged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, readlinkSync, lstatSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { appBinary, byText, eventually, launchApp, pressKeys, repo, shown } from '../harness.mjs';

const build = dirname(dirname(appBinary));
const CURRENT = '0.2.8';
const NEXT = '0.2.9';
const LATEST = '/morvel-ai/vernair/releases/latest/download/latest.json';

function install(prefix) {
  execFileSync('cmake', ['--install', build, '--prefix', prefix, '--strip'], { stdio: 'ignore' });
  return join(prefix, 'lib', 'vernair', 'vernair');
}

// Every file of a tree with its hash (links by their target).
function hashes(root) {
  const out = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      const st = lstatSync(p);
      if (st.isSymbolicLink()) out[relative(root, p)] = `-> ${readlinkSync(p)}`;
      else if (st.isDirectory()) walk(p);
      else out[relative(root, p)] = createHash('sha256').update(readFileSync(p)).digest('hex');
    }
  };
  walk(root);
  return out;
}

// The next release is this build with its version text moved on: the same bytes but the
// version the running copy compares against and the about page shows.
function nextRelease(root) {
  const stage = join(root, 'next');
  const exe = install(stage);
  const bytes = readFileSync(exe);
  const from = Buffer.from(`${CURRENT}\0`);
  const to = Buffer.from(`${NEXT}\0`);
  let at = bytes.indexOf(from);
  assert.ok(at >= 0, 'the build carries its version text');
  for (; at >= 0; at = bytes.indexOf(from, at + 1)) to.copy(bytes, at);
  writeFileSync(exe, bytes);
  const release = join(stage, 'lib', 'vernair', 'release.json');
  writeFileSync(release, readFileSync(release, 'utf8').replace(CURRENT, NEXT));
  return stage;
}

// A throw-away minisign key pair (no password).
function throwAwayKey(root) {
  const pub = join(root, 'walk.pub');
  const key = join(root, 'walk.key');
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', key], { stdio: 'ignore' });
  return { pub, key, configured: Buffer.from(readFileSync(pub)).toString('base64') };
}

function listen(handler) {
  return new Promise((ok) => {
    const server = createServer(handler);
    server.listen(0, '127.0.0.1', () => ok(server));
  });
}

// The release host: the manifest, and the archive sent in pieces so the card can show its
// percentage on the way.
async function releaseHost(dir) {
  const hits = [];
  let archive = null;
  const server = await listen((req, res) => {
    hits.push(req.url);
    if (req.url === LATEST) {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(readFileSync(join(dir, 'latest.json')));
    }
    const name = readdirSync(dir).find((n) => n.endsWith('.tar.gz'));
    if (req.url !== `/${name}`) {
      res.writeHead(404);
      return res.end();
    }
    archive ??= readFileSync(join(dir, name));
    res.writeHead(200, { 'content-type': 'application/gzip', 'content-length': archive.length });
    const piece = Math.ceil(archive.length / 40);
    let sent = 0;
    const next = () => {
      if (res.destroyed) return;
      if (sent >= archive.length) return res.end();
      res.write(archive.subarray(sent, sent + piece));
      sent += piece;
      setTimeout(next, 150);
    };
    next();
  });
  return { server, hits, base: `http://127.0.0.1:${server.address().port}` };
}

async function setUp(t, { forge = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'vernair-update-walk-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const exe = install(join(root, 'installed'));
  const stage = nextRelease(root);
  const key = throwAwayKey(root);
  const out = join(root, 'release');
  const host = await releaseHost(out);
  t.after(() => host.server.close());
  execFileSync(join(repo, 'scripts', 'package.sh'),
    ['--key', key.key, '--pub', key.pub, '--tree', stage, '--out', out, '--url-base', host.base, '--notes', '修复了一些问题'],
    { stdio: 'ignore' });
  if (forge) {
    // A signature by the right key, but over other bytes.
    const other = join(root, 'other.bin');
    writeFileSync(other, 'not the archive');
    execFileSync('minisign', ['-S', '-s', key.key, '-m', other], { stdio: 'ignore' });
    const manifest = JSON.parse(readFileSync(join(out, 'latest.json'), 'utf8'));
    const entry = Object.values(manifest.platforms)[0];
    entry.signature = readFileSync(`${other}.minisig`).toString('base64');
    writeFileSync(join(out, 'latest.json'), JSON.stringify(manifest));
  }
  // The first endpoint answers, but with a failure.
  const firstHits = [];
  const first = await listen((req, res) => {
    firstHits.push(req.url);
    res.writeHead(503);
    res.end();
  });
  t.after(() => first.close());
  const env = {
    VERNAIR_BASE_MAKER_DOWNLOAD: `http://127.0.0.1:${first.address().port}`,
    VERNAIR_BASE_GITHUB: host.base,
    VERNAIR_AUTOMATION_UPDATER_KEY: key.configured,
  };
  const app = await launchApp(t, {
    binary: exe,
    env,
    // The card offers the update instead of fetching it quietly (the settings are stored
    // whole: the language goes with them).
    prepare: (a) => a.call('set_settings', { settings: { uiLang: 'zh-CN', autoUpdate: false } }),
  });
  return { root, exe, tree: join(root, 'installed'), stage, app, host, firstHits };
}

const cardTitle = (d) => d.executeScript(() => document.querySelector('.update-card-title')?.textContent ?? '');

// The processes running the installed executable (another session's windows run others).
function runningFrom(exe) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === exe) out.push(Number(pid));
    } catch {
      // gone, or not ours to read
    }
  }
  return out;
}

test('an installed copy updates itself from the second endpoint and starts again in the new version', async (t) => {
  const { app, exe, tree, stage, host, firstHits } = await setUp(t);
  const before = app.appPid();
  const d = app.driver;

  await app.step('the card offers the newer version', async () => {
    await eventually(d, async () => (await cardTitle(d)) === `Vernair ${NEXT} 可以更新了`, 'no update card', 30000);
    // Asked first (the remote configuration shares that server), then the second.
    assert.ok(firstHits.includes('/download/latest.json'));
    assert.ok(host.hits.includes(LATEST));
    await app.screenshot('update-card-available');
  });

  const seen = [];
  await app.step('"更新并重启" downloads with the percentage on the card', async () => {
    await (await byText(d, '.update-card button', '更新并重启')).click();
    await eventually(d, async () => {
      const title = await cardTitle(d);
      if (/^正在下载新版本 \d+%$/.test(title)) seen.push(Number(title.match(/\d+/)[0]));
      return seen.some((p) => p > 0 && p < 100);
    }, 'no percentage on the card', 30000);
    await app.screenshot('update-card-downloading');
  });

  await app.step('the new version is installed and the application starts again from it', async () => {
    const end = Date.now() + 60000;
    let restarted = [];
    while (Date.now() < end) {
      restarted = runningFrom(exe).filter((p) => p !== before);
      if (restarted.length && !runningFrom(exe).includes(before)) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(restarted.length, 1, 'one new process runs the installed executable');
    assert.equal(JSON.parse(readFileSync(join(tree, 'lib/vernair/release.json'), 'utf8')).version, NEXT);
    const now = hashes(join(tree, 'lib/vernair'));
    assert.deepEqual(now, hashes(join(stage, 'lib/vernair')));
    // The restarted window belongs to no session: it is ended, and a session opens the
    // installed copy again.
    await new Promise((r) => setTimeout(r, 3000));
    assert.ok(runningFrom(exe).includes(restarted[0]), 'the new version keeps running');
    process.kill(restarted[0], 'SIGTERM');
  });

  await app.step('the about page shows the new version', async () => {
    await app.restart();
    const d2 = app.driver;
    await pressKeys(app, 'ctrl+comma');
    await (await byText(d2, '.set-tab-btn', '关于')).click();
    const name = await shown(d2, '.about-name');
    await eventually(d2, async () => (await name.getText()).includes(`版本 ${NEXT}`), 'the about page shows another version');
    await app.screenshot('update-about-new-version');
  });
});

test('a forged signature ends in "更新没有完成" and leaves the installed files as they were', async (t) => {
  const { app, tree } = await setUp(t, { forge: true });
  const before = hashes(tree);
  const d = app.driver;
  await app.step('the card offers the update', async () => {
    await eventually(d, async () => (await cardTitle(d)) === `Vernair ${NEXT} 可以更新了`, 'no update card', 30000);
  });
  await app.step('"更新并重启" ends in the refusal', async () => {
    await (await byText(d, '.update-card button', '更新并重启')).click();
    await eventually(d, async () => (await cardTitle(d)) === '更新没有完成', 'the card did not refuse', 40000);
    const note = await d.executeScript(() => document.querySelector('.update-card-note')?.textContent ?? '');
    assert.equal(note, '更新的签名不对');
    await app.screenshot('update-card-forged');
  });
  await app.step('the installed files are unchanged', async () => {
    assert.deepEqual(hashes(tree), before);
  });
});
