// Real-window walks of the reading aids and the shortcut editor: a subtitle line selected
// in the panel, copied with its source, made into a poster that is saved to Downloads; a
// shortcut changed in the editor, used at once and after a restart, and a conflict moved.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { By, byText, eventually, gone, launchApp, pressKeys, repo, shown, texts } from '../harness.mjs';
import { rss, webvtt } from '../fakeServer.mjs';

const LINES = Array.from({ length: 12 }, (_, i) => `The harbour keeps its own time, line ${i + 1}.`);
const ZH = { [LINES[2]]: '港口有它自己的时间，这是第三行。', 'Tides and clocks': '潮汐与时钟' };
const vtt = () => webvtt(LINES, 3, 2.5);

const feed = (title, item) =>
  rss({ title, description: 'Loopback', episodes: [{ audioType: 'audio/wav', published: Date.UTC(2026, 11, 20), duration: 60, ...item }] });

async function openEpisode(d, id) {
  await d.wait(async () => d.executeScript('return !!window.__vernairTest'), 15000, 'no test handle on the page');
  await d.executeScript("window.__vernairTest.appStore.getState().go({ kind: 'episode', id: arguments[0] })", id);
}

// Selects the text of subtitle row `index` the way a drag across it would.
async function selectRow(d, index) {
  return d.executeScript(
    `const row = document.querySelectorAll('.lines .line')[arguments[0]];
     const text = row.querySelector('.line-text');
     const r = document.createRange();
     r.selectNodeContents(text);
     const s = getSelection(); s.removeAllRanges(); s.addRange(r);
     return s.toString();`,
    index,
  );
}

// Pastes the clipboard into a fresh text area of the page and answers what arrived.
async function pasted(app) {
  const d = app.driver;
  await d.executeScript(`const t = document.createElement('textarea'); t.id = 'paste-probe';
    t.style.cssText = 'position:fixed;left:10px;bottom:10px;width:300px;height:60px;z-index:999';
    document.body.append(t); t.focus();`);
  await pressKeys(app, 'ctrl+v');
  const value = await eventually(d, async () => (await d.findElement(By.id('paste-probe')).getAttribute('value')) || null, 'nothing pasted');
  await d.executeScript("document.getElementById('paste-probe').remove()");
  return value;
}

// What another application pasting from the window's display would get.
function desktopClipboard(app) {
  const out = execFileSync('/usr/bin/python3', [join(repo, 'web', 'real', 'clipboard.py')], { env: app.env, timeout: 20000 });
  return JSON.parse(out.toString());
}

// The walk needs the subtitle panel's lines in the episode page.
const hasSubtitlePanel = existsSync(join(repo, 'web', 'src', 'subtitles', 'SubtitleList.jsx'));

test('a selected subtitle line: toolbar, copy with source, poster saved to Downloads', { skip: !hasSubtitlePanel && 'no subtitle panel in this build' }, async (t) => {
  let episodeId;
  const app = await launchApp(t, {
    prepare: async (a) => {
      // A desktop session names its Downloads folder in the XDG user-dirs file.
      mkdirSync(join(a.home, 'Downloads'), { recursive: true });
      mkdirSync(join(a.home, '.config'), { recursive: true });
      writeFileSync(join(a.home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
      // The translation service knows the poster's quote and title only (the subtitle
      // lines stay untranslated, so a selected line holds the English alone).
      a.fake.route('GET', '/maker-translate/api/tr', (req, res, body, url) => {
        const q = url.searchParams.get('q') ?? '';
        if (!q.split('\n').every((l) => ZH[l])) {
          res.writeHead(404);
          return res.end();
        }
        const out = q.split('\n').map((l) => ZH[l]).join('\n');
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify([[[out, q, null, null, 10]], null, 'en']));
      });
      a.fake.route('GET', '/transcripts/harbour.vtt', (req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/vtt' });
        res.end(vtt());
      });
      a.fake.route('GET', '/feeds/harbour', (req, res) => {
        res.writeHead(200, { 'Content-Type': 'application/rss+xml' });
        res.end(feed('Harbour Hours', {
          title: 'Tides and clocks', guid: 'tides-1', link: `${a.fake.origin}/episodes/tides-1`,
          audio: a.fake.audioUrl('wav'), transcript: `${a.fake.origin}/transcripts/harbour.vtt`,
        }));
      });
      await a.call('add_subscription', { input: `${a.fake.origin}/feeds/harbour` });
      const show = (await a.call('list_shows')).find((s) => s.title === 'Harbour Hours');
      episodeId = (await a.call('list_episodes', { showId: show.id }))[0].id;
    },
  });
  await app.step('the episode page shows the subtitle lines', async (d) => {
    await openEpisode(d, episodeId);
    await eventually(d, async () => (await d.findElements(By.css('.lines .line'))).length >= 3, 'no subtitle lines');
  });
  await app.step('selecting a line shows the toolbar', async (d) => {
    await selectRow(d, 1);
    const bar = await shown(d, '[role="toolbar"][aria-label="选中文字操作"]');
    assert.ok(await bar.isDisplayed());
    await app.screenshot('the selection toolbar');
  });
  await app.step('"复制" puts the text with its source on the clipboard', async (d) => {
    await (await byText(d, '.sel-buttons button', '复制')).click();
    await byText(d, '[role="status"]', '已复制，带出处');
    const text = await pasted(app);
    assert.match(text, /^“The harbour keeps its own time, line 2\.”\n——《Tides and clocks》 · Harbour Hours · 0:03\n/);
    assert.match(text, /\/episodes\/tides-1$/);
  });
  await app.step('"生成海报" renders the poster', async (d) => {
    // The bar follows the selection after a pause: let it go with the old one first.
    await d.executeScript('getSelection().removeAllRanges()');
    await gone(d, '[role="toolbar"][aria-label="选中文字操作"]');
    await selectRow(d, 2);
    await shown(d, '[role="toolbar"][aria-label="选中文字操作"]');
    await (await byText(d, '.sel-buttons button', '生成海报')).click();
    await shown(d, '[role="dialog"][aria-label="分享海报"] .poster-preview img');
    await app.screenshot('the poster dialog');
  });
  await app.step('the toolbar stays away while the dialog is open', async (d) => {
    // The quote is still selected behind the dialog; selecting anew must not bring the bar back.
    await selectRow(d, 3);
    await d.sleep(600);
    assert.equal((await d.findElements(By.css('[role="toolbar"][aria-label="选中文字操作"]'))).length, 0);
  });
  await app.step('"复制图片" puts the PNG on the clipboard', async (d) => {
    await (await byText(d, '.dialog-foot .btn', '复制图片')).click();
    await byText(d, '[role="status"]', '图片已复制');
    const board = desktopClipboard(app);
    assert.ok(board.targets.includes('image/png'), `clipboard holds ${board.targets}`);
    assert.equal(board.width, 1080);
    assert.ok(board.height >= 1350);
  });
  await app.step('"保存图片" writes a PNG 1,080 px wide into Downloads', async (d) => {
    await (await byText(d, '.dialog-foot .btn', '保存图片')).click();
    await byText(d, '[role="status"]', '已保存到 下载/Vernair 摘句 潮汐与时钟.png');
    const file = join(app.home, 'Downloads', 'Vernair 摘句 潮汐与时钟.png');
    assert.ok(existsSync(file), 'no poster in Downloads');
    const png = readFileSync(file);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.equal(png.readUInt32BE(16), 1080);
    assert.ok(png.readUInt32BE(20) >= 1350);
    if (process.env.VERNAIR_POSTER_OUT) copyFileSync(file, process.env.VERNAIR_POSTER_OUT);
  });
  await app.step('"思源宋体" draws with the system copy of the face, nothing downloaded', async (d) => {
    const fonts = await d.findElements(By.css('.poster-font'));
    let button = null;
    for (const el of fonts) if ((await el.getText()).startsWith('思源宋体')) button = el;
    await button.click();
    await eventually(d, async () => (await button.getAttribute('aria-pressed')) === 'true', 'the font was not chosen');
    // Debian's Noto Serif CJK SC is the same design: both weights come from it.
    const faces = await eventually(d, async () => {
      const f = await d.executeScript(`return {
        local: [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Noto Serif SC' && f.status === 'loaded').map((f) => f.weight),
        sheets: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.href).filter((h) => !h.startsWith(location.origin)),
      }`);
      return f.local.length ? f : null;
    }, 'the system face was not used');
    assert.deepEqual(faces, { local: ['500', '700'], sheets: [] });
    await shown(d, '.poster-preview img');
    assert.deepEqual((await texts(d, '[role="status"]')).filter((x) => x.includes('字体没有加载成功')), []);
  });
});

async function openShortcuts(app) {
  const d = app.driver;
  await (await byText(d, '.side-item', '设置')).click();
  await (await byText(d, '.set-tab-btn', '通用')).click();
  await (await byText(d, '.expander span', '快捷键')).click();
  return shown(d, '.keys-editor');
}

const sidebarOpen = async (d) => (await d.findElements(By.css('.sidebar.collapsed'))).length === 0;

test('a shortcut changed in the editor works at once and after a restart', async (t) => {
  const app = await launchApp(t);
  await app.step('recording Ctrl+G for the sidebar', async (d) => {
    await openShortcuts(app);
    const row = await d.findElement(By.xpath("//div[contains(@class,'keys-row')][.//span[normalize-space()='显示 / 收起侧栏']]"));
    await (await row.findElement(By.css('.kbd-btn:not(.add)'))).click();
    await byText(d, '.kbd-btn', '请按键…');
    await pressKeys(app, 'ctrl+g');
    await byText(d, '.kbd-btn', 'Ctrl+G');
    assert.deepEqual((await app.call('get_settings')).shortcuts, { toggleSidebar: ['Mod+G'] });
  });
  await app.step('a conflicting key offers "改给这里用"', async (d) => {
    const row = await d.findElement(By.xpath("//div[contains(@class,'keys-row')][.//span[normalize-space()='静音']]"));
    await (await row.findElement(By.css('.kbd-btn.add'))).click();
    await byText(d, '.kbd-btn', '请按键…');
    await pressKeys(app, 'k');
    const note = await shown(d, '.keys-note');
    assert.match(await note.getText(), /K 已经用于「播放 \/ 暂停」/);
    await app.screenshot('the conflict note');
    await (await byText(d, '.keys-note .link-btn', '改给这里用')).click();
    await gone(d, '.keys-note');
    const stored = (await app.call('get_settings')).shortcuts;
    assert.deepEqual(stored.mute, ['M', 'K']);
    assert.deepEqual(stored.playPause, ['Space']);
  });
  await app.step('Ctrl+G folds the sidebar at once; Ctrl+B no longer does', async (d) => {
    await pressKeys(app, 'Escape');
    await gone(d, '[role="dialog"]');
    assert.equal(await sidebarOpen(d), true);
    await pressKeys(app, 'ctrl+b');
    await d.sleep(300);
    assert.equal(await sidebarOpen(d), true);
    await pressKeys(app, 'ctrl+g');
    await eventually(d, async () => !(await sidebarOpen(d)), 'Ctrl+G did not fold the sidebar');
    await pressKeys(app, 'ctrl+g');
    await eventually(d, async () => sidebarOpen(d), 'Ctrl+G did not open the sidebar');
  });
  await app.restart();
  await app.step('after a restart Ctrl+G still folds it', async (d) => {
    await shown(d, '.sidebar');
    await pressKeys(app, 'ctrl+g');
    await eventually(d, async () => !(await sidebarOpen(d)), 'Ctrl+G did nothing after the restart');
  });
  await app.step('Ctrl+/ opens the help sheet with the changed keys', async (d) => {
    await pressKeys(app, 'ctrl+slash');
    const sheet = await shown(d, '[role="dialog"][aria-label="快捷键"]');
    const text = await sheet.getText();
    assert.match(text, /显示 \/ 收起侧栏\s*Ctrl\+G/);
    assert.match(text, /静音\s*M\s*K/);
    await app.screenshot('the help sheet');
  });
});

// A close-reading article as the maker's site sends it: a script, an image and wrappers
// around the paragraphs, and time marks.
const ARTICLE =
  '<script>window.__articleRan = true</script><div class="wrap"><h2>潮汐的钟</h2>' +
  '<p><span data-t="0:06">0:06</span> 港口有它自己的时间，潮水比钟表更准。</p>' +
  '<img src="x" onerror="window.__articleRan = true"><blockquote>慢下来，听潮水。</blockquote>' +
  '<p><a href="javascript:alert(1)">坏链接</a>也只剩文字。</p></div>';

test('the close-reading article is cleaned, read aloud without its time marks, and its selection shows the toolbar', async (t) => {
  let episodeId;
  const spoken = [];
  const app = await launchApp(t, {
    prepare: async (a) => {
      a.fake.route('GET', '/morvel-site/harbour/', (req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<html><head><meta property="og:site_name" content="Harbour Reading"></head></html>');
      });
      a.fake.route('GET', '/morvel-site/harbour/data/episodes.json', (req, res) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ episodes: [{ s: 'tides-1', t: 'Tides and clocks', d: '2026-12-20', du: 1800, u: '/ep/tides-1/' }] }));
      });
      a.fake.route('POST', /\/api\/v3\/tts\/unidirectional$/, (req, res, body) => {
        spoken.push(JSON.parse(body).req_params.text);
        // 4 s of silence as 16-bit PCM at 24 kHz (long enough to be stopped), then the end mark.
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(`${JSON.stringify({ code: 0, data: Buffer.alloc(24000 * 2 * 4).toString('base64') })}\n${JSON.stringify({ code: 20000000 })}\n`);
      });
      await a.call('add_subscription', { input: 'https://harbour.morvel.ai/' });
      const show = (await a.call('list_shows')).find((s) => s.title === 'Harbour Reading');
      episodeId = (await a.call('list_episodes', { showId: show.id }))[0].id;
      await a.call('set_blob', { episodeId, kind: 'deep-read', data: ARTICLE });
      await a.call('set_api_key', { provider: 'tts.doubao', key: 'tts-test-key' });
    },
  });
  await app.step('the episode opens on the cleaned article', async (d) => {
    await openEpisode(d, episodeId);
    const body = await shown(d, '.deep-body');
    assert.equal(
      await body.getAttribute('innerHTML'),
      '<h2>潮汐的钟</h2><p><span data-t="0:06" class="ts">0:06</span> 港口有它自己的时间，潮水比钟表更准。</p><blockquote>慢下来，听潮水。</blockquote><p><a>坏链接</a>也只剩文字。</p>',
    );
    assert.equal(await d.executeScript('return window.__articleRan === true'), false);
    await app.screenshot('the close-reading article');
  });
  await app.step('"朗读" reads the article without its time marks; "停止朗读" stops', async (d) => {
    const aloud = await shown(d, '.deep-head .read-aloud button[title="用豆包语音朗读精读全文"]');
    await aloud.click();
    await eventually(d, async () => spoken.length >= 1, 'no speech was asked for');
    assert.equal(spoken[0], '潮汐的钟\n港口有它自己的时间，潮水比钟表更准。\n慢下来，听潮水。\n坏链接也只剩文字。');
    await (await byText(d, '.deep-head .read-aloud button', '停止朗读')).click();
    await byText(d, '.deep-head .read-aloud button', '朗读');
  });
  await app.step('selecting a sentence of the article shows the toolbar', async (d) => {
    await d.executeScript(`const p = document.querySelectorAll('.deep-body p')[0];
      const r = document.createRange(); r.selectNodeContents(p.lastChild);
      const s = getSelection(); s.removeAllRanges(); s.addRange(r);`);
    await shown(d, '[role="toolbar"][aria-label="选中文字操作"]');
  });
});
