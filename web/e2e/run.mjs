// Browser tests of the built interface in the system's Chromium, against the fake core.
// `node e2e/run.mjs --screenshots DIR` also writes the light and dark frame pictures.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readFileSync, readdirSync, statSync, mkdirSync, mkdtempSync, rmSync, accessSync, constants } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, resolve, delimiter } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { readingTests } from './reading.mjs';
import { libraryTests } from './library.mjs';
import { mediaRoute, playerTests } from './player.mjs';
import { videoRoute, videoTests } from './video.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const root = resolve(here, '..');
// The page is built afresh for every run so the tests never see a stale build.
const dist = mkdtempSync(join(tmpdir(), 'vernair-web-'));
const shotsArg = process.argv.indexOf('--screenshots');
const shotsDir = shotsArg > 0 ? resolve(process.argv[shotsArg + 1] ?? join(root, '..', 'docs')) : null;

function findChromium() {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {
        // keep looking
      }
    }
  }
  throw new Error('chromium was not found on PATH');
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

// The content-security policy the core sends with the page, read from its source so the
// tests run under the same rules as the window.
function coreCsp() {
  const walk = (dir) =>
    readdirSync(dir).flatMap((n) => {
      const p = join(dir, n);
      return statSync(p).isDirectory() ? walk(p) : /\.(h|cpp)$/.test(n) ? [p] : [];
    });
  for (const f of walk(join(root, '..', 'core', 'src'))) {
    const m = /kPageCsp\s*=\s*"([^"]+)"/.exec(readFileSync(f, 'utf8'));
    if (m) return m[1];
  }
  throw new Error('the page policy (kPageCsp) was not found under core/src');
}
const CSP = coreCsp();

function serve() {
  const server = createServer((req, res) => {
    if (mediaRoute(req, res) || videoRoute(req, res, dist)) return;
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = resolve(dist, `.${path}`);
    if (!file.startsWith(dist) || !existsSync(file) || path.endsWith('/')) file = join(dist, 'index.html');
    const headers = { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (extname(file) === '.html') headers['Content-Security-Policy'] = CSP;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// The fake core bundled into one classic script (the page's policy allows no eval).
let fakeBundle;

function standInCover(u) {
  let h = 0;
  for (const ch of u.pathname) h = (h * 31 + ch.charCodeAt(0)) % 360;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 60 60"><defs><linearGradient id="g" x2="1" y2="1"><stop offset="0" stop-color="hsl(${h} 55% 58%)"/><stop offset="1" stop-color="hsl(${(h + 40) % 360} 60% 38%)"/></linearGradient></defs><rect width="60" height="60" fill="url(#g)"/><circle cx="44" cy="18" r="9" fill="#fff3"/><path d="M8 44c8-8 14-8 22 0s14 8 22 0" stroke="#fff8" stroke-width="3" fill="none"/></svg>`;
  return { status: 200, contentType: 'image/svg+xml', body: svg };
}

let server;
let browser;
let base;

before(async () => {
  const { build } = await import('vite');
  await build({ root, logLevel: 'warn', build: { outDir: dist, emptyOutDir: true } });
  const [bundle] = await build({
    root,
    configFile: false,
    logLevel: 'warn',
    build: {
      write: false,
      minify: false,
      lib: { entry: join(root, 'fake', 'fakeCore.js'), formats: ['iife'], name: 'VernairFake', fileName: 'fake-core' },
    },
  });
  fakeBundle = bundle.output[0].code;
  server = await serve();
  base = `http://127.0.0.1:${server.address().port}/`;
  // Playwright starts the browser on a fresh profile folder of its own (it refuses a
  // --user-data-dir flag); each test then takes a fresh context with empty storage.
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    // The next episode starts by itself, long after any click.
    '--autoplay-policy=no-user-gesture-required',
    // Nothing outside this machine is looked up, preconnect hints included.
    '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: findChromium(), args });
});

after(async () => {
  await browser?.close();
  server?.close();
  rmSync(dist, { recursive: true, force: true });
});

async function openPage(fakeOptions = {}, { colorScheme = 'light', delays = { get_settings: 600 }, timezoneId } = {}) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 880 }, colorScheme, locale: 'zh-CN', timezoneId });
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.hostname === '127.0.0.1' || u.hostname === 'localhost' || u.protocol === 'data:') return route.continue();
    // Covers on outside hosts get a drawn stand-in, so pages look as they would online.
    if (route.request().resourceType() === 'image') return route.fulfill(standInCover(u));
    return route.abort();
  });
  await context.addInitScript({
    content: `${fakeBundle}\nwindow.__vernair = VernairFake.createFakeCore(${JSON.stringify({ ...fakeOptions, delays })});`,
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  return { context, page, errors };
}

const calls = (page, cmd) =>
  page.evaluate((c) => window.__vernair.__fake.calls().filter((x) => x.cmd === c).map((x) => x.args), cmd);
const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__vernair.__fake.emit(e, p), [event, payload]);

test('boot shows the start label, then the frame, and confirms the start to the core', async () => {
  const { context, page, errors } = await openPage({ settings: { uiLang: 'zh-CN' } });
  await page.goto(base);
  await page.getByRole('status', { name: '正在启动' }).waitFor();
  await page.locator('.app .sidebar').waitFor();
  assert.equal(await page.locator('.boot').count(), 0);
  assert.equal(await page.locator('.brand-name').textContent(), 'Vernair');
  assert.ok(await page.getByRole('button', { name: '首页' }).isVisible());
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-Hans');
  assert.deepEqual(await calls(page, 'ui_ready'), [{}]);
  assert.deepEqual(await calls(page, 'set_menu_labels'), [{ labels: ['设置…'] }]);
  assert.equal(await page.locator('.fatal-error').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('open-settings from the menu opens the settings dialog on its first tab', async () => {
  const { context, page, errors } = await openPage({ settings: { uiLang: 'zh-CN' } });
  await page.goto(base);
  await page.locator('.app').waitFor();
  await emit(page, 'open-settings');
  const dialog = page.getByRole('dialog', { name: '设置' });
  await dialog.waitFor();
  assert.equal(await dialog.getByRole('tab', { selected: true }).textContent(), '字幕');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  // "Import subscriptions…" trades the settings for the add dialog on its import tab.
  await emit(page, 'open-settings');
  await page.getByRole('tab', { name: '通用' }).click();
  await page.getByRole('button', { name: '导入订阅…' }).click();
  await page.getByRole('dialog', { name: '添加节目' }).waitFor();
  assert.equal(await page.getByRole('dialog', { name: '设置' }).count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('switching the language to English re-renders the sidebar and relabels the menu', async () => {
  const { context, page, errors } = await openPage({ settings: { uiLang: 'zh-CN' } });
  await page.goto(base);
  await page.locator('.app').waitFor();
  await page.getByRole('button', { name: '设置' }).click();
  await page.getByRole('tab', { name: '通用' }).click();
  await page.getByLabel('界面语言').selectOption('en');
  await page.getByRole('button', { name: 'Home' }).waitFor();
  assert.ok(await page.getByText('Subscriptions', { exact: true }).first().isVisible());
  assert.ok(await page.getByRole('tab', { name: 'General', selected: true }).isVisible());
  const labels = await calls(page, 'set_menu_labels');
  assert.deepEqual(labels.at(-1), { labels: ['Settings…'] });
  const saved = await page.evaluate(() => window.__vernair.__fake.state.settings.uiLang);
  assert.equal(saved, 'en');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a refused proxy shows its message and leaves the old value', async () => {
  const { context, page, errors } = await openPage({ settings: { uiLang: 'zh-CN', proxy: 'http://127.0.0.1:7890' } });
  await page.goto(base);
  await page.locator('.app').waitFor();
  await page.getByRole('button', { name: '设置' }).click();
  await page.getByRole('tab', { name: '通用' }).click();
  const field = page.getByLabel('代理');
  assert.equal(await field.inputValue(), 'http://127.0.0.1:7890');
  await field.fill('not a proxy');
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: '代理地址无效：无法识别为网址' }).waitFor();
  assert.equal(await page.getByRole('status').filter({ hasText: '代理地址无效' }).count(), 1);
  assert.equal(await page.evaluate(() => window.__vernair.__fake.state.settings.proxy), 'http://127.0.0.1:7890');

  // The store went back to the stored value: reopening shows it, and other saves go through.
  await page.getByRole('button', { name: '关闭' }).click();
  await page.getByRole('button', { name: '设置' }).click();
  await page.getByRole('tab', { name: '通用' }).click();
  assert.equal(await page.getByLabel('代理').inputValue(), 'http://127.0.0.1:7890');
  await page.getByRole('switch', { name: '匿名分享我生成的字幕、译文和导读' }).click();
  await page.waitForFunction(() => window.__vernair.__fake.state.settings.shareTranscripts === false);
  await page.getByLabel('代理').fill('socks5://127.0.0.1:1080');
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.getByRole('status').filter({ hasText: '代理已保存' }).waitFor();
  assert.equal(await page.evaluate(() => window.__vernair.__fake.state.settings.proxy), 'socks5://127.0.0.1:1080');
  assert.deepEqual(errors, []);
  await context.close();
});

test('an unhandled rejection shows the red box, an aborted one does not', async () => {
  const { context, page } = await openPage({ settings: { uiLang: 'zh-CN' } });
  await page.goto(base);
  await page.locator('.app').waitFor();
  await page.evaluate(() => {
    const e = new Error('The user aborted a request.');
    e.name = 'AbortError';
    Promise.reject(e);
    Promise.reject(new Error('真正的问题'));
  });
  await page.locator('.fatal-error').waitFor();
  assert.equal(await page.locator('.fatal-error').count(), 1);
  assert.match(await page.locator('.fatal-error').textContent(), /真正的问题/);
  await context.close();
});

test('the shared-upload notice is shown once', async () => {
  const { context, page } = await openPage({ settings: { uiLang: 'zh-CN' } });
  await page.goto(base);
  await page.locator('.app').waitFor();
  await emit(page, 'shared-upload');
  await page.getByRole('status').filter({ hasText: '你的字幕已匿名分享给其他听友' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('sharedNoticeShown')), '1');
  await page.reload();
  await page.locator('.app').waitFor();
  await emit(page, 'shared-upload');
  await page.waitForTimeout(200);
  assert.equal(await page.getByRole('status').filter({ hasText: '你的字幕已匿名分享给其他听友' }).count(), 0);
  await context.close();
});

readingTests({ test, openPage, calls, getBase: () => base, shotsDir });
libraryTests({ test, openPage, base: () => base, calls, shotsDir });
playerTests({ test, openPage, calls, getBase: () => base, shotsDir });
// The video page runs as http://localhost:PORT, as in the window, so that the embed frame on
// 127.0.0.1 is another origin.
videoTests({ test, openPage, calls, getBase: () => base, pageBase: () => base.replace('127.0.0.1', 'localhost') });

if (shotsDir) {
  test('screenshots of the frame, light and dark', async () => {
    mkdirSync(shotsDir, { recursive: true });
    for (const scheme of ['light', 'dark']) {
      const { context, page, errors } = await openPage({ settings: { uiLang: 'zh-CN' } }, { colorScheme: scheme, delays: {} });
      await page.goto(base);
      await page.locator('.app').waitFor();
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(shotsDir, `interface-${scheme}.png`) });
      await page.getByRole('button', { name: '设置' }).click();
      await page.getByRole('tab', { name: '通用' }).click();
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(shotsDir, `settings-${scheme}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
}

const { default: subtitleTests } = await import('./subtitles.mjs');
subtitleTests({ openPage, calls, emit, shotsDir, baseUrl: () => base });
const { default: translationTests } = await import('./translation.mjs');
translationTests({ openPage, shotsDir, baseUrl: () => base });
