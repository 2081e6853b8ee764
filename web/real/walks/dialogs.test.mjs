// Modal dialogs in the real window: focus moves in, Tab stays in, focus comes back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, gone, launchApp, pressKeys, shown } from '../harness.mjs';

// Where the page's focus is: inside an open dialog, or the label of what has it.
const focusAt = (d) =>
  d.executeScript(`
    const el = document.activeElement;
    const dialog = el && el.closest('[role="dialog"], [role="alertdialog"]');
    return { inDialog: !!dialog, label: el ? (el.getAttribute('aria-label') || el.textContent || el.tagName).trim().slice(0, 40) : null };
  `);

test('Tab cannot leave an open dialog, and focus returns to its opener', async (t) => {
  const app = await launchApp(t);
  await app.step('the sidebar settings button opens the dialog and focus moves into it', async (d) => {
    const opener = await shown(d, '.sidebar .side-foot button[aria-label="设置"]');
    await d.executeScript('arguments[0].focus()', opener);
    await pressKeys(app, 'Return');
    await shown(d, '[role="dialog"]');
    await eventually(d, async () => (await focusAt(d)).inDialog, 'focus did not move into the dialog');
  });
  await app.step('thirty Tabs and Shift+Tabs stay inside the dialog', async (d) => {
    for (let i = 0; i < 30; i++) {
      await pressKeys(app, i % 3 === 2 ? 'shift+Tab' : 'Tab');
      const at = await focusAt(d);
      assert.ok(at.inDialog, `Tab ${i + 1} left the dialog for ${at.label}`);
    }
    await app.screenshot('focus inside the dialog');
  });
  await app.step('the page behind cannot be reached while it is open', async (d) => {
    assert.equal(await d.executeScript("return document.querySelector('.sidebar').closest('[inert]') !== null"), true);
  });
  await app.step('Escape closes it and the settings button has focus again', async (d) => {
    await pressKeys(app, 'Escape');
    await gone(d, '[role="dialog"]');
    const at = await focusAt(d);
    assert.equal(at.label, '设置');
    assert.equal(await d.executeScript("return document.querySelector('[inert]')"), null);
  });
});
