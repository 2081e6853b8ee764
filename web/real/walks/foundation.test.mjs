// The first walks in the real window: start, settings from the native menu, the interface
// language (page and menu, across a restart), a refused proxy, a prepared library.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key, byText, eventually, gone, launchApp, pressKeys, shown, texts } from '../harness.mjs';

const editMenu = async (app) => (await app.menuLabels()).find((m) => m.menu === 'Edit')?.items ?? [];

async function openGeneralTab(app) {
  const d = app.driver;
  await shown(d, '.dialog[aria-label]');
  const tab = await eventually(d, async () => {
    for (const el of await d.findElements(By.css('.set-tab-btn'))) {
      const label = (await el.getText()).trim();
      if (label === '通用' || label === 'General') return el;
    }
    return null;
  }, 'no General tab');
  await tab.click();
  return shown(d, '#proxy-field');
}

test('the boot label gives way to the frame', async (t) => {
  const app = await launchApp(t, { waitForFrame: false });
  await app.step('the window shows the page or its boot label', async (d) => {
    assert.equal(await d.getTitle(), 'Vernair');
    await eventually(d, async () => (await d.findElements(By.css('.boot, .app'))).length > 0, 'nothing rendered');
  });
  await app.step('the frame replaces the boot label', async (d) => {
    await shown(d, '.app .sidebar');
    await gone(d, '.boot');
    assert.ok((await texts(d, '.side-empty')).includes('还没有订阅'));
  });
});

test('the menu and Ctrl+, open settings', async (t) => {
  const app = await launchApp(t);
  await app.step('Ctrl+, on the window opens settings', async (d) => {
    await pressKeys(app, 'ctrl+comma');
    const dialog = await shown(d, '.dialog[role="dialog"]');
    assert.equal(await dialog.getAttribute('aria-label'), '设置');
  });
  await app.step('Escape closes it', async (d) => {
    await d.actions().sendKeys(Key.ESCAPE).perform();
    await gone(d, '.dialog[role="dialog"]');
  });
  await app.step('the menu item "设置…" opens it again', async (d) => {
    // Its own group at the end of Edit, never between Undo and Redo.
    assert.deepEqual(await editMenu(app), ['Undo', 'Redo', '-', 'Cut', 'Copy', 'Paste', 'Select All', '-', '设置…']);
    await app.activateMenu('Edit', '设置…');
    const dialog = await shown(d, '.dialog[role="dialog"]');
    assert.equal(await dialog.getAttribute('aria-label'), '设置');
  });
});

test('English relabels the sidebar and the menu, and stays after a restart', async (t) => {
  const app = await launchApp(t);
  await app.step('the sidebar and the menu start in Chinese', async (d) => {
    await byText(d, '.side-head span', '订阅');
    await eventually(d, async () => (await editMenu(app)).includes('设置…'), 'menu item "设置…" missing');
  });
  await app.step('choosing English in 界面语言', async (d) => {
    await pressKeys(app, 'ctrl+comma');
    await openGeneralTab(app);
    const select = await d.findElement(By.xpath("//label[contains(@class,'set-row')][span[normalize-space()='界面语言']]//select"));
    await select.findElement(By.css('option[value="en"]')).click();
  });
  await app.step('the page and the menu are relabelled', async (d) => {
    await byText(d, '.side-head span', 'Subscriptions');
    await byText(d, '.set-tab-btn', 'General');
    await eventually(d, async () => (await editMenu(app)).includes('Settings…'), 'menu item not relabelled');
    assert.deepEqual((await app.call('get_settings')).uiLang, 'en');
  });
  await app.restart();
  await app.step('after a restart both are still English', async (d) => {
    await byText(d, '.side-head span', 'Subscriptions');
    await eventually(d, async () => (await editMenu(app)).includes('Settings…'), 'menu item not English after restart');
  });
});

test('a proxy the core refuses shows the core message', async (t) => {
  const app = await launchApp(t);
  const bad = 'not a proxy at all';
  // What the real core answers for it, from the command itself.
  const expected = await app.call('set_settings', { settings: { proxy: bad } }).then(
    () => assert.fail('the core accepted the proxy'),
    (e) => e.coreMessage,
  );
  assert.equal(typeof expected, 'string');
  await app.step('typing the proxy and saving', async (d) => {
    await pressKeys(app, 'ctrl+comma');
    const field = await openGeneralTab(app);
    await field.sendKeys(bad, Key.ENTER);
  });
  await app.step('the core message shows under the field', async (d) => {
    const alert = await shown(d, '.inline-error[role="alert"]');
    assert.equal((await alert.getText()).trim(), expected);
    await app.screenshot('the refused proxy');
  });
  await app.step('nothing was stored', async () => {
    const settings = await app.call('get_settings');
    assert.notEqual(settings?.proxy, bad);
  });
});

test('a prepared library shows its shows with their episode counts', async (t) => {
  let feeds;
  const app = await launchApp(t, {
    prepare: async (a) => {
      const ep = (title, day) => ({ title, published: Date.UTC(2026, 11, day), duration: 1800, audio: a.fake.audioUrl('mp3') });
      feeds = [
        a.fake.addFeed('tides', { title: 'Loopback Tides', episodes: [ep('Low water', 1), ep('High water', 2), ep('Slack', 3)] }),
        a.fake.addFeed('owls', { title: 'Night Owls Weekly', episodes: [ep('First light', 4)] }),
      ];
      for (const input of feeds) await a.call('add_subscription', { input });
    },
  });
  await app.step('both shows are in the sidebar with their counts', async (d) => {
    const rows = await eventually(d, async () => {
      const out = {};
      for (const row of await d.findElements(By.css('.side-show:not(.curated)'))) {
        const title = await row.getAttribute('title');
        const count = await row.findElements(By.css('.count'));
        out[title] = count.length ? (await count[0].getText()).trim() : '';
      }
      return Object.keys(out).length >= 2 ? out : null;
    }, 'the sidebar has no shows');
    assert.deepEqual(rows, { 'Loopback Tides': '3', 'Night Owls Weekly': '1' });
    await app.screenshot('the sidebar with the shows');
  });
  await app.step('the core fetched each feed from the fake server', async () => {
    assert.equal(app.fake.requests('/feeds/tides').length >= 1, true);
    assert.equal(app.fake.requests('/feeds/owls').length >= 1, true);
  });
});
