import { afterEach, expect, it } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { callsOf, freshPage } from './helpers.js';

afterEach(() => cleanup());

it('boots, applies the display settings to the root, answers open-settings and undoes its listeners', async () => {
  const page = await freshPage({ settings: { uiLang: 'zh-CN', subtitleSize: 'xl', chatSize: 'l', subtitleLook: 'box', audioNextLine: true }, delays: { list_shows: 30 } });
  const { default: App } = await import('../src/frame/App.jsx');
  const { unmount } = render(<App />);
  expect(screen.getByRole('status', { name: '正在启动' })).toBeTruthy();
  await screen.findByRole('button', { name: '首页' });
  const root = document.documentElement;
  expect(root.style.getPropertyValue('--sub-scale')).toBe('1.38');
  expect(root.style.getPropertyValue('--chat-scale')).toBe('1.12');
  expect(root.style.getPropertyValue('--sub-font')).toMatch(/, var\(--font, system-ui\)$/);
  expect(root.dataset).toMatchObject({ subLook: 'box', nextLine: 'on' });
  expect(document.querySelector('.app').style.getPropertyValue('--sidebar-w')).toBe('220px');
  expect(callsOf(page.fake, 'ui_ready')).toHaveLength(1);
  expect(page.app.appStore.getState().uiBuild).toBeNull();
  act(() => page.fake.emit('open-settings', null));
  expect(await screen.findByRole('dialog', { name: '设置' })).toBeTruthy();
  expect(screen.getByRole('tab', { selected: true }).textContent).toBe('字幕');
  unmount();
  expect(page.fake.state.listeners.get('open-settings').size).toBe(0);
  expect(page.fake.state.listeners.get('shared-upload').size).toBe(0);
  page.app.stopRefreshSchedule();
});

it.each([
  [undefined, '字幕'],
  ['reading', '字幕'],
  ['model', 'AI'],
  ['storage', '通用'],
  ['tts', '通用'],
  ['about', '关于'],
  ['unknown', '字幕'],
])('settings section %s opens the %s tab', async (section, tab) => {
  const page = await freshPage({ settings: { uiLang: 'zh-CN' } });
  await page.app.appStore.getState().init();
  page.app.appStore.getState().openSettings(section);
  const { default: SettingsDialog } = await import('../src/settings/SettingsDialog.jsx');
  render(<SettingsDialog />);
  expect(screen.getByRole('tab', { selected: true }).textContent).toBe(tab);
  page.app.stopRefreshSchedule();
});
