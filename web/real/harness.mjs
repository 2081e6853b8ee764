// Drives the built application's real window through WebKitGTK's WebDriver.
//
//   const app = await launchApp(t);            // fresh data folder, loopback fakes, a window
//   await app.step('opens settings', async (d) => { ... d is the selenium WebDriver ... });
//   await app.restart();                       // same data folder, a new process
//   const shows = await app.call('list_shows'); // the library, read by build/core/vernair-call
//
// Every test gets its own temporary home (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME) and every outside service pointed at its own fake
// server. WebKitWebDriver starts the application itself (with `--automation`), so the
// driver is started with the test's environment, one driver per test.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Capabilities, By, until } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { WebDriver } from 'selenium-webdriver/lib/webdriver.js';
import { startFakeServer } from './fakeServer.mjs';

const run = promisify(execFile);
const here = fileURLToPath(new URL('.', import.meta.url));
export const repo = resolve(here, '..', '..');
const build = process.env.VERNAIR_BUILD_DIR ? resolve(process.env.VERNAIR_BUILD_DIR) : join(repo, 'build');
export const appBinary = join(build, 'core', 'vernair');
export const callBinary = join(build, 'core', 'vernair-call');
// Where failed steps (and `app.screenshot`) leave their pictures.
export const shotsDir = process.env.VERNAIR_REAL_SHOTS ? resolve(process.env.VERNAIR_REAL_SHOTS) : join(build, 'real-shots');
const APP_ID = 'ai.morvel.vernair';
// Pause after each step, to follow a run on a real display (ms).
const slow = Number(process.env.VERNAIR_REAL_SLOW ?? 0);
// GStreamer's plugin registry is built once for the run (run.mjs makes the folder), not
// once per fresh home.
const ownCache = !process.env.VERNAIR_REAL_CACHE;
const suiteCache = process.env.VERNAIR_REAL_CACHE ?? mkdtempSync(join(tmpdir(), 'vernair-real-suite-'));
if (ownCache) process.on('exit', () => rmSync(suiteCache, { recursive: true, force: true }));

export const WAIT = 15000;

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.unref();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitForDriver(url, child, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${child.exitCode}`);
    try {
      const r = await fetch(`${url}/status`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error('WebKitWebDriver did not answer in time');
}

// The processes whose parent is `pid`.
function childrenOf(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push({ pid: Number(name), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// `pid` and every process below it.
function treeOf(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; i++) for (const c of childrenOf(out[i])) out.push(c.pid);
  return out;
}

// The program name of a process ('' once it is gone).
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

// A process may end between any two reads of /proc; gone then means not alive.
const alive = (pid) => {
  try {
    return !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

const fileSafe = (s) => String(s).replace(/[^\p{L}\p{N}._-]+/gu, '_').slice(0, 80);

// Runs `vernair-call --data-dir DIR CMD JSON`: the parsed answer, or an Error with the
// core's message (`err.coreMessage`).
export async function vernairCall(dataDir, env, cmd, args = {}) {
  let out;
  try {
    out = await run(callBinary, ['--data-dir', dataDir, cmd, JSON.stringify(args)], { env, maxBuffer: 64 << 20 });
  } catch (e) {
    out = e;
  }
  const line = String(out.stdout ?? '').trim().split('\n').pop() ?? '';
  const m = /^(ok|err) (.*)$/s.exec(line);
  if (!m) throw new Error(`vernair-call ${cmd}: no answer (${String(out.stderr ?? out.message ?? '').trim()})`);
  const value = JSON.parse(m[2]);
  if (m[1] === 'ok') return value;
  const err = new Error(`vernair-call ${cmd} failed: ${typeof value === 'string' ? value : JSON.stringify(value)}`);
  err.coreMessage = value;
  throw err;
}

// Opens the application for one test: a fresh home with its data folder, a fake server
// (or the one passed), WebKitWebDriver on a free loopback port and a session on the real
// window, waiting until the interface's frame shows (pass `waitForFrame: false` to
// look at the boot screen). Everything is undone when the test ends.
//
// options: { fake, env (extra variables), prepare(app) (runs before the window opens;
// the data folder and `app.call` are ready), waitForFrame, uiLang, openerExit, binary (an
// installed copy's executable instead of the build's) }
//
// The interface starts in Chinese (`uiLang` "zh-CN" stored before the first start), as the
// machine's own locale decides nothing then; `uiLang: null` leaves it following the system.
export async function launchApp(t, options = {}) {
  const home = mkdtempSync(join(tmpdir(), 'vernair-real-'));
  const xdg = {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
  };
  for (const d of Object.values(xdg)) mkdirSync(d, { recursive: true });
  // The desktop opener is a stand-in that notes what it was asked to open (and fails with
  // `openerExit` when asked to): no test starts a real browser or file manager.
  const bin = join(home, 'bin');
  mkdirSync(bin);
  const openLog = join(home, 'opened.log');
  writeFileSync(
    join(bin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openLog}'\nexit ${Number(options.openerExit ?? 0)}\n`,
    { mode: 0o755 },
  );
  const ownFake = !options.fake;
  const fake = options.fake ?? (await startFakeServer());
  const env = {
    ...process.env,
    ...xdg,
    ...fake.serviceEnv(),
    PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    GST_REGISTRY: join(suiteCache, 'gst-registry.bin'),
    ...(options.env ?? {}),
  };
  // A test that leaves the desktop's proxy setting around must not reach anything else.
  for (const k of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[k];
  env.no_proxy = env.NO_PROXY = '127.0.0.1,localhost';

  const app = new App({ t, home, env, fake, dataDir: join(xdg.XDG_DATA_HOME, APP_ID), openLog, binary: options.binary });
  t.after(async () => {
    await app.close();
    if (ownFake) await fake.close();
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  });
  const uiLang = options.uiLang === undefined ? 'zh-CN' : options.uiLang;
  if (uiLang) await app.call('set_settings', { settings: { uiLang } });
  if (options.prepare) await options.prepare(app);
  await app.start({ waitForFrame: options.waitForFrame !== false });
  return app;
}

export class App {
  constructor({ t, home, env, fake, dataDir, openLog, binary }) {
    this.t = t;
    // The executable the sessions start: the build's, or an installed copy's.
    this.binary = binary ?? appBinary;
    this.openLog = openLog;
    this.home = home;
    this.env = env;
    this.fake = fake;
    // The application's data folder ($XDG_DATA_HOME/ai.morvel.vernair).
    this.dataDir = dataDir;
    this.driver = null;
    this.driverProcess = null;
    this.driverLog = '';
    this.shots = [];
  }

  // Starts WebKitWebDriver (first time) and a session: the application's window.
  async start({ waitForFrame = true } = {}) {
    if (!this.driverProcess) {
      const port = await freePort();
      this.url = `http://127.0.0.1:${port}`;
      this.driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
      const keep = (c) => {
        this.driverLog = (this.driverLog + c.toString()).slice(-20000);
      };
      this.driverProcess.stdout.on('data', keep);
      this.driverProcess.stderr.on('data', keep);
      await waitForDriver(this.url, this.driverProcess);
    }
    const caps = new Capabilities({
      'webkitgtk:browserOptions': { binary: this.binary, args: ['--automation'] },
      unhandledPromptBehavior: 'ignore',
    });
    this.driver = await WebDriver.createSession(new Executor(new HttpClient(this.url)), caps);
    this.sessionStart = this.driverLog.length;
    await this.driver.manage().setTimeouts({ script: WAIT });
    if (waitForFrame) await this.waitForFrame();
    return this.driver;
  }

  // The process id of the running application (a child of the driver), or null.
  appPid() {
    if (!this.driverProcess) return null;
    return childrenOf(this.driverProcess.pid).find((c) => c.comm === 'vernair')?.pid ?? null;
  }

  // Until the boot screen has given way to the application's frame; from then on the page
  // records its notices (see `notice`).
  async waitForFrame() {
    await this.driver.wait(until.elementLocated(By.css('.app')), WAIT, 'the application frame did not show');
    await this.driver.executeScript(RECORD_NOTICES);
    this.webProcesses = this.webProcessesNow();
  }

  // The web processes (the page's engine) below the application.
  webProcessesNow() {
    const pid = this.appPid();
    return pid ? treeOf(pid).filter((p) => alive(p) && /^WebKitWebProces/.test(comm(p))) : [];
  }

  // Ends the session (the window closes, the process ends) and waits for the process.
  async stop() {
    if (!this.driver) return;
    const pid = this.appPid();
    // The web engine's helper processes write into the data folder too: wait for all.
    const tree = pid ? treeOf(pid) : [];
    try {
      await this.driver.quit();
    } catch {
      // the window may be gone already
    }
    this.driver = null;
    const end = Date.now() + 10000;
    while (tree.some((p) => alive(p)) && Date.now() < end) await sleep(50);
    const left = tree.filter((p) => alive(p));
    if (left.length) {
      for (const p of left) process.kill(p, 'SIGKILL');
      throw new Error('the application did not end when its session ended');
    }
  }

  // A new process on the same data folder, as a user who quits and starts again.
  async restart(opts) {
    await this.stop();
    return this.start(opts);
  }

  async close() {
    try {
      await this.stop();
    } finally {
      if (this.driverProcess && this.driverProcess.exitCode === null) {
        this.driverProcess.kill('SIGTERM');
        await new Promise((r) => this.driverProcess.once('exit', r));
      }
      this.driverProcess = null;
    }
  }

  // What the desktop opener (xdg-open) was asked to open, oldest first.
  opened() {
    return existsSync(this.openLog) ? readFileSync(this.openLog, 'utf8').split('\n').filter(Boolean) : [];
  }

  // One command of the core on this test's data folder, without the window.
  call(cmd, args = {}) {
    return vernairCall(this.dataDir, this.env, cmd, args);
  }

  // A picture of the page through WebDriver; with `{ window: true }` of the whole window,
  // menu bar included, taken from X (right only while no other window covers it, so run
  // such a walk alone: VERNAIR_REAL_JOBS=1). Answers the file written.
  async screenshot(name, { window = false } = {}) {
    mkdirSync(shotsDir, { recursive: true });
    const file = join(shotsDir, `${fileSafe(this.t.name)}--${fileSafe(name)}.png`);
    const pid = this.appPid();
    if (window && pid && process.env.DISPLAY) {
      const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]);
      const xid = stdout.trim().split('\n').filter(Boolean).pop();
      if (!xid) throw new Error('the window is not on the display');
      await run('import', ['-window', xid, file]);
    } else {
      if (!this.driver) throw new Error('no session');
      await this.painted();
      writeFileSync(file, Buffer.from(await this.driver.takeScreenshot(), 'base64'));
    }
    this.shots.push(file);
    return file;
  }

  // Until the page has painted what its document holds now (two animation frames; at
  // most a second, so a page without frames still gets its picture).
  async painted() {
    try {
      await this.driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        let called = false;
        const once = () => { if (!called) { called = true; done(); } };
        requestAnimationFrame(() => requestAnimationFrame(once));
        setTimeout(once, 1000);
      `);
    } catch {
      // a picture of whatever is there is still worth having
    }
  }

  // When the window's processes ended under the walk (a crash), says which, with the last
  // lines the driver and the application wrote; else ''. Errors of a session whose page is
  // gone say nothing of it themselves.
  processNote() {
    const pid = this.appPid();
    let gone = '';
    if (!pid) gone = 'the application is no longer running';
    else if (this.webProcesses?.length && !this.webProcesses.some((p) => alive(p)))
      gone = this.webProcessesNow().length
        ? 'the page\'s web process ended (a crash?) and the page was loaded anew'
        : 'the page\'s web process is gone';
    if (!gone) return '';
    const tail = this.driverLog.slice(this.sessionStart ?? 0).trim().split('\n').slice(-12).join('\n    ');
    return `\n  ${gone}${tail ? `; the last output:\n    ${tail}` : ''}`;
  }

  // Runs one named step of a walk. A failing step leaves a screenshot and fails the test
  // with the step's name, the picture's path and the original error.
  async step(name, fn) {
    try {
      const value = await fn(this.driver, this);
      if (slow) await sleep(slow);
      return value;
    } catch (e) {
      let shot = null;
      try {
        shot = await this.screenshot(`FAILED ${name}`);
      } catch (se) {
        shot = `(no screenshot: ${se.message})`;
      }
      // What the page's own error box says is often the real cause.
      let pageErrors = [];
      try {
        pageErrors = await this.driver.executeScript(
          "return [...document.querySelectorAll('.fatal-error')].map((e) => e.textContent)",
        );
      } catch {
        pageErrors = [];
      }
      const extra = (pageErrors.length ? `\n  page errors: ${pageErrors.join(' | ')}` : '') + this.processNote();
      const err = new Error(`step "${name}" failed: ${e?.message ?? e}\n  screenshot: ${shot}${extra}`, { cause: e });
      err.stack = `${err.message}\n${e?.stack ?? ''}`;
      throw err;
    }
  }

  // Clicks the native menu item `label` (of the top menu `menu`) through the desktop's
  // accessibility service, as assistive technology would.
  async activateMenu(menu, label) {
    await this.menuLabels();
    await run('/usr/bin/python3', [join(here, 'menu.py'), String(this.appPid()), '--activate', menu, label], { env: this.env, timeout: 20000 });
  }

  // The labels of the native menu as the desktop's accessibility service reads them:
  // [{ menu, items: [label, ...] }, ...] in order; separators are "-".
  async menuLabels() {
    const pid = this.appPid();
    if (!pid) throw new Error('the application is not running');
    const end = Date.now() + WAIT;
    let last = '';
    while (Date.now() < end) {
      try {
        const { stdout } = await run('/usr/bin/python3', [join(here, 'menu.py'), String(pid)], { env: this.env, timeout: 20000 });
        const menus = JSON.parse(stdout);
        if (menus.length) return menus;
        last = 'no menu yet';
      } catch (e) {
        last = String(e.stderr || e.message);
      }
      await sleep(200);
    }
    throw new Error(`could not read the menu: ${last}`);
  }
}

// ---- page helpers ----

// The element for `css` once it is located and shown.
export async function shown(driver, css, ms = WAIT) {
  const el = await driver.wait(until.elementLocated(By.css(css)), ms, `${css} did not appear`);
  await driver.wait(until.elementIsVisible(el), ms, `${css} is not visible`);
  return el;
}

// Waits until `css` matches nothing.
export async function gone(driver, css, ms = WAIT) {
  await driver.wait(async () => (await driver.findElements(By.css(css))).length === 0, ms, `${css} is still there`);
}

// The element matched by `css` whose visible text is exactly `label` (trimmed).
export async function byText(driver, css, label, ms = WAIT) {
  let found = null;
  await driver.wait(
    async () => {
      for (const el of await driver.findElements(By.css(css))) {
        try {
          if ((await el.getText()).trim() === label) {
            found = el;
            return true;
          }
        } catch {
          // re-rendered meanwhile
        }
      }
      return false;
    },
    ms,
    `no ${css} with the text "${label}"`,
  );
  return found;
}

// Clicks the enabled element of `css` whose text is `label`, once there is one. The page
// re-renders while this runs: a stale element is simply looked up again.
export async function clickText(driver, css, label, ms = WAIT) {
  await eventually(driver, async () => {
    for (const el of await driver.findElements(By.css(css))) {
      if ((await el.getText()).trim() === label && (await el.isEnabled())) {
        await el.click();
        return true;
      }
    }
    return false;
  }, `no enabled ${css} with the text "${label}"`, ms);
}

// The visible texts of every element matched by `css`.
export async function texts(driver, css) {
  const out = [];
  for (const el of await driver.findElements(By.css(css))) out.push((await el.getText()).trim());
  return out;
}

// Records in the page every text its notice line shows, in order. A notice stays a few
// seconds; a walk that polls for it in a window busy with rendering or a loaded machine can
// look before and after it and never see it.
const RECORD_NOTICES = `
  if (!window.__vernairNotices) {
    const log = (window.__vernairNotices = []);
    let last = '';
    const note = () => {
      const text = document.querySelector('.toast-region')?.textContent.trim() ?? '';
      if (text !== last && text) log.push(text);
      last = text;
    };
    new MutationObserver(note).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
    note();
  }`;

// Waits until the page has shown a notice equal to `expected` (a string) or matching it (a
// RegExp), and answers its text. Notices are taken in order: the one found and those before
// it are used up, so a later wait for the same text needs the notice to show again.
export async function notice(driver, expected, ms = WAIT) {
  await driver.executeScript(RECORD_NOTICES);
  const want = expected instanceof RegExp ? { source: expected.source, flags: expected.flags } : { text: String(expected) };
  try {
    return await eventually(
      driver,
      () =>
        driver.executeScript(
          `const want = arguments[0];
           const log = window.__vernairNotices ?? [];
           const re = want.source === undefined ? null : new RegExp(want.source, want.flags);
           const i = log.findIndex((t) => (re ? re.test(t) : t === want.text));
           return i < 0 ? null : log.splice(0, i + 1).at(-1);`,
          want,
        ),
      `no notice ${expected instanceof RegExp ? String(expected) : `"${expected}"`}`,
      ms,
    );
  } catch (e) {
    let seen = [];
    try {
      seen = await driver.executeScript('return window.__vernairNotices ?? [];');
    } catch {
      // the page is gone: the wait's own message says enough
    }
    throw new Error(`${e.message}; notices shown since the last one taken: ${seen.length ? seen.map((t) => `"${t}"`).join(', ') : 'none'}`);
  }
}

// Waits until fn() answers something truthy (retrying failures meanwhile); answers it.
export async function eventually(driver, fn, message, ms = WAIT) {
  let value;
  let lastError = null;
  await driver
    .wait(
      async () => {
        try {
          value = await fn();
          return Boolean(value);
        } catch (e) {
          // A session that is gone (the window closed or its page crashed) never recovers.
          if (e?.name === 'NoSuchSessionError') throw e;
          lastError = e;
          return false;
        }
      },
      ms,
      message,
    )
    .catch((e) => {
      if (e?.name === 'NoSuchSessionError') throw e;
      throw lastError ? new Error(`${e.message}: ${lastError.message || lastError.name || lastError}`) : e;
    });
  return value;
}

// Starts the episode whose page is on view with the play button of its controls. A page
// opened while nothing played holds the player's current episode, paused; the button is
// ready once that episode's player is.
export async function playOnPage(driver, ms = WAIT) {
  await eventually(
    driver,
    async () => {
      await (await driver.findElement(By.css('.controls-slot .play-btn[title="播放（空格）"]:not([disabled])'))).click();
      return true;
    },
    "the page's play button did not become ready",
    ms,
  );
}

// A key chord as the desktop sends it: X key events to the focused window, so the GTK
// accelerators see it as well as the page. Walks of other files share the display, so
// focusing and typing hold a lock for that display.
export async function pressKeys(app, chord) {
  const pid = app.appPid();
  if (!pid) throw new Error('the application is not running');
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]);
  const xid = stdout.trim().split('\n').filter(Boolean).pop();
  if (!xid) throw new Error('the window is not on the display');
  const lock = join(tmpdir(), `vernair-real-keys-${String(process.env.DISPLAY).replace(/[^\w.-]/g, '_')}.lock`);
  await run('flock', [lock, 'xdotool', 'windowfocus', '--sync', xid, 'key', '--clearmodifiers', chord]);
}

export { By, until, Key } from 'selenium-webdriver';
