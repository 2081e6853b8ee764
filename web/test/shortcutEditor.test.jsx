import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { freshPage } from './helpers.js';

afterEach(cleanup);

async function editor() {
  const p = await freshPage({ settings: { uiLang: 'zh-CN' } });
  await p.app.appStore.getState().init();
  const { default: ShortcutEditor } = await import('../src/shortcuts/ShortcutEditor.jsx');
  render(<ShortcutEditor />);
  return p;
}

const key = (k, code, extra = {}) => fireEvent.keyDown(window, { key: k, code, ...extra });
const row = (label) => screen.getByText(label).closest('.keys-row');

describe('the shortcut editor', () => {
  it('records a new key, refuses a reserved one and moves a taken one', async () => {
    const p = await editor();
    fireEvent.click(row('静音').querySelector('.kbd-btn:not(.add)'));
    expect(screen.getByText('请按键…')).toBeTruthy();
    key('u', 'KeyU');
    await waitFor(() => expect(p.fake.state.settings.shortcuts).toEqual({ mute: ['U'] }));

    fireEvent.click(row('静音').querySelector('.kbd-btn.add'));
    key('c', 'KeyC', { ctrlKey: true });
    expect(screen.getByRole('alert').textContent).toContain('Ctrl+C 是系统快捷键，不能用');

    fireEvent.click(row('静音').querySelector('.kbd-btn.add'));
    key('k', 'KeyK');
    expect(screen.getByRole('alert').textContent).toContain('K 已经用于「播放 / 暂停」');
    fireEvent.click(screen.getByText('改给这里用'));
    await waitFor(() => expect(p.fake.state.settings.shortcuts).toEqual({ mute: ['U', 'K'], playPause: ['Space'] }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('Escape keeps the key, Backspace removes it, "恢复默认" brings the defaults back', async () => {
    const p = await editor();
    fireEvent.click(row('显示 / 收起侧栏').querySelector('.kbd-btn:not(.add)'));
    key('Escape', 'Escape');
    expect(p.fake.state.settings.shortcuts).toBeUndefined();
    fireEvent.click(row('显示 / 收起侧栏').querySelector('.kbd-btn:not(.add)'));
    key('Backspace', 'Backspace');
    await waitFor(() => expect(p.fake.state.settings.shortcuts).toEqual({ toggleSidebar: [] }));
    fireEvent.click(screen.getByText('恢复默认'));
    await waitFor(() => expect(p.fake.state.settings.shortcuts).toEqual({}));
  });
});
