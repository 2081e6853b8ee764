// Every main view, dialog and open menu in the real window, light and dark, Chinese and
// English, looked at by machine: axe-core (serious and critical findings, contrast), text
// that is cut or covered, and the episode page at 1,000 and 1,440 px. Each view leaves
// a picture; the last test puts them into one contact sheet per theme (docs/).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { By, eventually, launchApp, pressKeys, repo, shotsDir, shown } from '../harness.mjs';
import { rss, webvtt } from '../fakeServer.mjs';
import { axeProblems, clipProblems, layoutProblems, setPageWidth, summarise } from '../checks.mjs';
import { contactSheets } from '../contactSheet.mjs';

const LONG_SHOW = 'TheVeryLongNameOfAHarbourShowWithoutAnySeparatorThatGoesOnAndOnForever';
const LINES = Array.from({ length: 40 }, (_, i) => `The harbour keeps its own time, and the tide table says so, line ${i + 1}.`);
// The last lines untranslated, so the status line has its text and its button.
const ZH = LINES.map((_, i) => (i < 30 ? `港口有它自己的时间，潮汐表也这么说，第 ${i + 1} 行。` : null));
const NOTES = Array.from({ length: 40 }, (_, i) => `Paragraph ${i + 1} of the notes: the pier, the gulls and the long walk over the mudflats at low water.`).join('\n\n');
const CHAT = [
  { role: 'user', content: '这期讲了什么？' },
  { role: 'assistant', content: '结论：潮汐表最重要 [0:12]。\n\n- 开场 [0:03]\n- 潮汐 [0:21]', model: 'Ollama · harbour-7b' },
];
const GUIDE = '## 一句话总结\n港口和潮汐 [0:12]\n\n## 要点\n- 潮汐表 [0:21]\n- 长堤 [0:33]';

// The texts the walk clicks, by interface language.
const L = {
  'zh-CN': { subtitles: '字幕', guide: 'AI 导读', chat: 'AI 问答', copyMore: '更多复制方式', quick: '快捷提示词', history: '对话历史', glossary: '本集术语表…', import: '导入订阅', poster: '生成海报', more: '更多' },
  en: { subtitles: 'Subtitles', guide: 'AI guide', chat: 'AI Q&A', copyMore: 'More ways to copy', quick: 'Quick prompts', history: 'Conversation history', glossary: 'Episode glossary…', import: 'Import subscriptions', poster: 'Make poster', more: 'More' },
};

async function prepare(a) {
  const now = Date.now();
  const transcript = a.fake.addTranscript('harbour', webvtt(LINES, 3, 2.6), 'text/vtt');
  const episodes = (name, n) =>
    Array.from({ length: n }, (_, i) => ({
      title: i === 0 ? 'Tides and clocks: a long evening on the pier with the keeper of the lighthouse' : `Almanac ${i}`,
      guid: `${name}-${i}`,
      published: now - (i * 2 + 0.2) * 86_400_000,
      duration: 1800 + i * 60,
      audio: a.fake.audioUrl('wav'),
      audioType: 'audio/wav',
      notes: i === 0 ? NOTES : 'Numbers for the month ahead.',
      transcript: i === 0 ? transcript : undefined,
    }));
  const harbour = a.fake.addFeed('harbour', rss({ title: 'Harbour Hours', description: 'Tide tables read aloud, with stories from the pier.', episodes: episodes('harbour', 12) }));
  const long = a.fake.addFeed('long', rss({ title: LONG_SHOW, description: 'A show with a very long name.', episodes: episodes('long', 3) }));
  const { show } = await a.call('add_subscription', { input: harbour });
  await a.call('add_subscription', { input: long });
  const eps = await a.call('list_episodes', { showId: show.id });
  const ep = eps.find((e) => e.guid === 'harbour-0');
  await a.call('fetch_official_transcript', { episodeId: ep.id });
  await a.call('set_blob', { episodeId: ep.id, kind: 'zh', data: JSON.stringify(ZH) });
  await a.call('set_blob', { episodeId: ep.id, kind: 'chat', data: JSON.stringify(CHAT) });
  // A saved conversation, so the history menu shows its rows too.
  await a.call('set_blob', { episodeId: ep.id, kind: 'chat-archive', data: JSON.stringify([{ id: '1', at: now - 3_600_000, messages: CHAT }]) });
  await a.call('set_blob', { episodeId: ep.id, kind: 'summary', data: GUIDE });
  const settings = await a.call('get_settings');
  await a.call('set_settings', {
    settings: {
      ...settings,
      onboarded: true,
      chatProvider: 'ollama',
      translateProvider: 'ollama',
      modelChosen: true,
      providers: { ollama: { id: 'ollama', name: 'Ollama', group: 'local', protocol: 'openai', baseUrl: `${a.fake.origin}/llm/v1`, model: 'harbour-7b', needsKey: false, models: [] } },
    },
  });
  return { showId: show.id, episodeId: ep.id, feed: harbour };
}

const go = (d, view) => d.executeScript('window.__vernairTest.appStore.getState().go(arguments[0])', view);
const settle = (d, ms = 450) => d.executeAsyncScript(`const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, ${ms})));`);

// Clicks the enabled element of `css` whose text, title or label is `label`.
async function press(d, css, label) {
  await eventually(d, async () => {
    for (const el of await d.findElements(By.css(css))) {
      const t = await d.executeScript('const e = arguments[0]; return [(e.innerText || "").trim(), e.title || "", e.getAttribute("aria-label") || ""]', el);
      if (t.includes(label) && (await el.isEnabled())) {
        await el.click();
        return true;
      }
    }
    return false;
  }, `no ${css} labelled "${label}"`);
}

// Every item of the open menu `css` can be reached: it has room, lies inside the window,
// and the element at its centre is the item itself.
async function menuProblems(d, where, css) {
  const found = await d.executeScript(`
    const menu = document.querySelector(arguments[0]);
    if (!menu) return ['the menu did not open'];
    const items = [...menu.querySelectorAll('[role="menuitem"], [role="option"], button')];
    if (!items.length) return ['the menu has no items'];
    const out = [];
    const box = menu.getBoundingClientRect();
    // A long menu may scroll; a menu squeezed under the height of one row hides them all.
    const scrolls = /(auto|scroll)/.test(getComputedStyle(menu).overflowY) && menu.clientHeight >= 120;
    if (!scrolls && menu.scrollHeight > menu.clientHeight + 2) out.push('the menu is a ' + Math.round(box.width) + 'x' + Math.round(box.height) + ' px box that hides ' + (menu.scrollHeight - menu.clientHeight) + ' px of its items');
    if (box.left < 0 || box.top < 0 || box.right > innerWidth + 0.5 || box.bottom > innerHeight + 0.5) out.push('the menu reaches past the window (' + Math.round(box.left) + ',' + Math.round(box.top) + ' to ' + Math.round(box.right) + ',' + Math.round(box.bottom) + ')');
    for (const it of items) {
      const r = it.getBoundingClientRect();
      if (scrolls && (r.top < box.top || r.bottom > box.bottom)) continue;
      if (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) { out.push('item "' + (it.innerText || it.title || '').trim().slice(0, 30) + '" lies outside its menu'); continue; }
      const label = (it.innerText || it.title || '').trim().slice(0, 30);
      if (r.width < 2 || r.height < 2) { out.push('item "' + label + '" has no room (' + Math.round(r.width) + 'x' + Math.round(r.height) + ')'); continue; }
      if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) { out.push('item "' + label + '" is outside the window'); continue; }
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !(hit === it || it.contains(hit))) out.push('item "' + label + '" is hidden under ' + (hit ? hit.className || hit.tagName : 'nothing'));
    }
    return out;`, css);
  return found.map((p) => `${where}: ${p}`);
}

function walkViews({ theme, lang }) {
  test(`every view, dialog and menu passes axe and the clipping check (${theme}, ${lang})`, { timeout: 300_000 }, async (t) => {
    let lib;
    const app = await launchApp(t, {
      uiLang: lang,
      env: { GTK_THEME: theme === 'dark' ? 'Adwaita:dark' : 'Adwaita' },
      prepare: async (a) => {
        lib = await prepare(a);
      },
    });
    const d = app.driver;
    const l = L[lang];
    const problems = [];
    let n = 0;
    const look = async (view, { scope = null, axe = true } = {}) => {
      await settle(d);
      if (axe) problems.push(...(await axeProblems(d, view, { context: scope })));
      problems.push(...(await clipProblems(d, view, { scope })));
      n += 1;
      await app.screenshot(`views-${theme}-${lang}-${String(n).padStart(2, '0')}-${view}`);
    };
    const dialog = '[role="dialog"]';
    await app.step('the window follows the theme', async () => {
      await setPageWidth(d, 1440, 900);
      assert.equal(await d.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches"), theme === 'dark');
    });
    await app.step('home', async () => {
      await go(d, { kind: 'latest' });
      await shown(d, '.home .ep-card');
      await look('home');
    });
    await app.step('home with every latest episode listed', async () => {
      await (await shown(d, '.home-main .section-head .link-btn')).click();
      await shown(d, '.home-main .ep-row .ep-title');
      await look('home-list');
    });
    await app.step('discover', async () => {
      await go(d, { kind: 'discover' });
      await shown(d, '.discover');
      await look('discover');
    });
    await app.step('show page', async () => {
      await go(d, { kind: 'show', id: lib.showId });
      await shown(d, '.show-page .ep-row');
      await look('show');
    });
    await app.step('channel page', async () => {
      await go(d, { kind: 'channel', input: lib.feed });
      await shown(d, '.show-page .ep-row');
      await look('channel');
    });
    await app.step('episode page, subtitles', async () => {
      await go(d, { kind: 'episode', id: lib.episodeId });
      await press(d, '.side-panel [role="tab"]', l.subtitles);
      await eventually(d, async () => (await d.findElements(By.css('.lines .line .zh'))).length > 3, 'no subtitle lines');
      // The status line is one row whatever it says: its text gives way with an ellipsis.
      const rows = await d.executeScript(`const l = document.querySelector('.subtitle-panel .status-line');
        return l ? { h: l.getBoundingClientRect().height, text: l.innerText.replace(/\\s+/g, ' ') } : null;`);
      if (!rows) problems.push('episode-subtitles: no status line');
      else if (rows.h > 48) problems.push(`episode-subtitles: the status line wraps to ${Math.round(rows.h)} px ("${rows.text}")`);
      await look('episode-subtitles');
    });
    await app.step('episode page, notes scrolled to the end under the docked bar', async () => {
      await d.executeScript("const m = document.querySelector('.ep-main'); m.scrollTop = m.scrollHeight;");
      await eventually(d, async () => (await d.findElements(By.css('.controls.docked'))).length > 0, 'the controls did not dock');
      await d.executeScript("const m = document.querySelector('.ep-main'); m.scrollTop = m.scrollHeight;");
      await look('episode-notes-end', { axe: false });
      await d.executeScript("document.querySelector('.ep-main').scrollTop = 0");
    });
    await app.step('the glossary dialog', async () => {
      await press(d, '.episode-menu button', l.more);
      await press(d, '.episode-menu [role="menuitem"], .episode-menu .menu-item', l.glossary);
      await shown(d, dialog);
      await look('glossary', { scope: dialog });
      await pressKeys(app, 'Escape');
    });
    await app.step('the poster dialog', async () => {
      await d.executeScript(`const text = document.querySelectorAll('.lines .line .line-text')[2];
        const r = document.createRange(); r.selectNodeContents(text); const s = getSelection(); s.removeAllRanges(); s.addRange(r);`);
      await shown(d, '[role="toolbar"] .sel-buttons');
      await press(d, '.sel-buttons button', l.poster);
      await shown(d, '[role="dialog"] .poster-preview img');
      await look('poster', { scope: dialog });
      await pressKeys(app, 'Escape');
      await d.executeScript('getSelection().removeAllRanges()');
    });
    await app.step('episode page, guide and its read-aloud pop-up', async () => {
      await press(d, '.side-panel [role="tab"]', l.guide);
      await shown(d, '.guide .md');
      await look('episode-guide');
      await (await shown(d, '.read-aloud .icon-btn')).click();
      await shown(d, '.read-aloud-pop');
      problems.push(...(await menuProblems(d, 'read-aloud pop-up', '.read-aloud-pop')));
      await look('episode-read-aloud', { scope: '.read-aloud-pop' });
      await (await shown(d, '.read-aloud .icon-btn')).click();
    });
    await app.step('episode page, Q&A and its three menus', async () => {
      await press(d, '.side-panel [role="tab"]', l.chat);
      await shown(d, '.chat .msg.assistant');
      await look('episode-chat');
      for (const [label, key] of [[l.copyMore, 'copy'], [l.quick, 'prompts'], [l.history, 'history']]) {
        await press(d, '.chat .menu-wrap > button', label);
        await shown(d, '.chat .menu-wrap .menu');
        problems.push(...(await menuProblems(d, `Q&A menu "${label}"`, '.chat .menu-wrap .menu')));
        await look(`chat-menu-${key}`, { scope: '.chat .menu-wrap .menu' });
        await pressKeys(app, 'Escape');
        await d.sleep(150);
      }
    });
    await app.step('downloads', async () => {
      await go(d, { kind: 'downloads' });
      await shown(d, '.page');
      await look('downloads');
    });
    await app.step('statistics', async () => {
      await go(d, { kind: 'stats' });
      await settle(d, 800);
      await look('stats');
    });
    await app.step('settings, every tab', async () => {
      await go(d, { kind: 'latest' });
      await d.executeScript('window.__vernairTest.appStore.getState().openSettings()');
      await shown(d, '[role="dialog"] .set-tab-btn');
      const tabs = (await d.findElements(By.css('[role="dialog"] .set-tab-btn'))).length;
      for (let i = 0; i < tabs; i++) {
        const tab = (await d.findElements(By.css('[role="dialog"] .set-tab-btn')))[i];
        await tab.click();
        await settle(d, 500);
        await look(`settings-${i + 1}`, { scope: dialog });
      }
      await pressKeys(app, 'Escape');
    });
    await app.step('the shortcuts sheet', async () => {
      await pressKeys(app, 'ctrl+slash');
      await shown(d, dialog);
      await look('shortcuts', { scope: dialog });
      await pressKeys(app, 'Escape');
    });
    await app.step('the add dialog and its import tab', async () => {
      await d.executeScript('window.__vernairTest.appStore.setState({ addOpen: true })');
      await shown(d, '[role="dialog"] [role="tab"]');
      await look('add', { scope: dialog });
      await press(d, '[role="dialog"] [role="tab"]', l.import);
      await look('import', { scope: dialog });
      await pressKeys(app, 'Escape');
    });
    await app.step('nothing serious found', async () => {
      const found = summarise(problems);
      assert.deepEqual(found, [], `${found.length} kinds of problem:\n${found.join('\n')}`);
    });
  });
}

for (const theme of ['light', 'dark']) for (const lang of ['zh-CN', 'en']) walkViews({ theme, lang });

test('the episode page stacks below 1,100 px and stands side by side above it', { timeout: 120_000 }, async (t) => {
  let lib;
  const app = await launchApp(t, { prepare: async (a) => { lib = await prepare(a); } });
  const d = app.driver;
  const problems = [];
  for (const width of [1000, 1440]) {
    await app.step(`the episode page at ${width} px`, async () => {
      await setPageWidth(d, width, 900);
      await go(d, { kind: 'episode', id: lib.episodeId });
      await eventually(d, async () => (await d.findElements(By.css('.lines .line'))).length > 3, 'no subtitle lines');
      await settle(d, 500);
      problems.push(...(await layoutProblems(d, 'episode page')));
      problems.push(...(await clipProblems(d, `episode page at ${width} px`)));
      await app.screenshot(`episode-at-${width}`);
    });
  }
  await app.step('home at 1,000 px', async () => {
    await go(d, { kind: 'latest' });
    await shown(d, '.home .ep-card');
    await settle(d);
    problems.push(...(await clipProblems(d, 'home at 1000 px')));
    await app.screenshot('home-at-1000');
  });
  await app.step('nothing stands wrong', async () => {
    const found = summarise(problems);
    assert.deepEqual(found, [], found.join('\n'));
  });
});

test('the contact sheets put every view of a theme into one picture', async (t) => {
  const files = existsSync(shotsDir) ? readdirSync(shotsDir).filter((f) => /--views-(light|dark)-/.test(f)) : [];
  if (!files.length) return t.skip('no view pictures in this run');
  const made = await contactSheets(shotsDir, join(repo, 'docs'));
  for (const file of made) assert.ok(existsSync(file), `${file} was not made`);
  t.diagnostic(made.join(', '));
});
