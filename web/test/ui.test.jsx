import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { Dialog, LateNightNote, NoticeLine, Splitter, TabErrorBoundary } from '../src/shared/pieces.jsx';
import { freshPage } from './helpers.js';

afterEach(() => cleanup());

function Sized({ onCollapse }) {
  const [w, setW] = useState(220);
  return (
    <>
      <Splitter value={w} min={180} max={320} def={220} snap={130} onChange={setW} onCollapse={onCollapse} label="侧栏宽度" />
      <output>{w}</output>
    </>
  );
}

describe('width splitter', () => {
  it.each([
    ['releasing below the snap collapses', 100, '220', true],
    ['releasing at 140 leaves the minimum', 140, '180', false],
    ['a wide drag is clamped', 500, '320', false],
    ['an ordinary drag', 260, '260', false],
  ])('%s', (_, to, want, collapsed) => {
    const onCollapse = vi.fn();
    render(<Sized onCollapse={onCollapse} />);
    const sep = screen.getByRole('separator');
    fireEvent.pointerDown(sep, { clientX: 220 });
    expect(document.body.classList.contains('resizing')).toBe(true);
    fireEvent.pointerMove(sep, { clientX: to });
    fireEvent.pointerUp(sep, { clientX: to });
    expect(document.body.classList.contains('resizing')).toBe(false);
    expect(screen.getByRole('status').textContent).toBe(want);
    expect(onCollapse).toHaveBeenCalledTimes(collapsed ? 1 : 0);
  });

  it('answers arrows, Enter and double click', () => {
    render(<Sized />);
    const sep = screen.getByRole('separator');
    const out = () => screen.getByRole('status').textContent;
    fireEvent.keyDown(sep, { key: 'ArrowRight' });
    expect(out()).toBe('236');
    fireEvent.keyDown(sep, { key: 'ArrowLeft' });
    fireEvent.keyDown(sep, { key: 'ArrowLeft' });
    expect(out()).toBe('204');
    fireEvent.keyDown(sep, { key: 'Enter' });
    expect(out()).toBe('220');
    fireEvent.keyDown(sep, { key: 'ArrowLeft' });
    fireEvent.doubleClick(sep);
    expect(out()).toBe('220');
    expect(sep.getAttribute('aria-valuemin')).toBe('180');
  });
});

it.each([
  [new Date(2026, 0, 1, 0, 0), true],
  [new Date(2026, 0, 1, 4, 59), true],
  [new Date(2026, 0, 1, 5, 0), false],
  [new Date(2026, 0, 1, 23, 59), false],
])('late-night note at %s shows: %s', (now, shown) => {
  const { container } = render(<LateNightNote now={now} />);
  expect(container.textContent.includes('夜深了')).toBe(shown);
});

it('dialog frame closes on Escape and on a press on the backdrop only', () => {
  const onClose = vi.fn();
  render(
    <Dialog title="设置" onClose={onClose}>
      <p>body</p>
    </Dialog>,
  );
  const dialog = screen.getByRole('dialog', { name: '设置' });
  fireEvent.mouseDown(dialog);
  expect(onClose).not.toHaveBeenCalled();
  fireEvent.mouseDown(dialog.parentElement);
  fireEvent.keyDown(window, { key: 'Escape' });
  expect(onClose).toHaveBeenCalledTimes(2);
  fireEvent.click(screen.getByRole('button', { name: '关闭' }));
  expect(onClose).toHaveBeenCalledTimes(3);
});

describe('modal dialogs', () => {
  function Page() {
    const [open, setOpen] = useState(false);
    const [confirm, setConfirm] = useState(false);
    return (
      <div className="app">
        <nav>
          <button type="button" onClick={() => setOpen(true)}>
            打开
          </button>
        </nav>
        {open && (
          <Dialog title="设置" onClose={() => setOpen(false)}>
            <input aria-label="代理" />
            <button type="button" onClick={() => setConfirm(true)}>
              删除
            </button>
          </Dialog>
        )}
        {confirm && (
          <Dialog title="确认" onClose={() => setConfirm(false)}>
            <button type="button">好</button>
          </Dialog>
        )}
        <NoticeLine />
      </div>
    );
  }
  const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement, { key: 'Tab', shiftKey });

  it('take focus, keep Tab inside, leave the page behind inert and give focus back', () => {
    render(<Page />);
    const opener = screen.getByRole('button', { name: '打开' });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('dialog', { name: '设置' });
    expect(document.activeElement).toBe(dialog);
    expect(document.querySelector('nav').hasAttribute('inert')).toBe(true);
    // The notices' live region stays live behind a dialog.
    expect(document.querySelector('.toast-region').hasAttribute('inert')).toBe(false);

    // jsdom moves no focus on Tab itself: the wrap at both ends is the dialog's own work.
    const del = screen.getByRole('button', { name: '删除' });
    del.focus();
    tab();
    expect(document.activeElement.getAttribute('aria-label')).toBe('关闭');
    tab(true);
    expect(document.activeElement).toBe(del);
    dialog.focus();
    tab(true);
    expect(document.activeElement).toBe(del);

    // A second dialog over the first: the first turns inert, and back when it closes.
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    const second = screen.getByRole('dialog', { name: '确认' });
    expect(document.activeElement).toBe(second);
    expect(dialog.parentElement.hasAttribute('inert')).toBe(true);
    fireEvent.click(screen.getAllByRole('button', { name: '关闭' }).at(-1));
    expect(dialog.parentElement.hasAttribute('inert')).toBe(false);
    expect(document.activeElement.textContent).toBe('删除');
    expect(document.querySelector('nav').hasAttribute('inert')).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.querySelector('[inert]')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

it('the notices live region exists before the first notice', async () => {
  const { app } = await freshPage();
  const pieces = await import('../src/shared/pieces.jsx');
  render(<pieces.NoticeLine />);
  const region = screen.getByRole('status');
  expect(region.getAttribute('aria-live')).toBe('polite');
  expect(region.textContent).toBe('');
  act(() => app.appStore.getState().notify('已订阅'));
  expect(screen.getByRole('status')).toBe(region);
  expect(region.textContent).toBe('已订阅');
});

it('tab error boundary shows the error and renders again on retry', () => {
  let broken = true;
  function Tab() {
    if (broken) throw new Error('字幕数据坏了');
    return <p>字幕正常</p>;
  }
  const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
  render(
    <TabErrorBoundary>
      <Tab />
    </TabErrorBoundary>,
  );
  expect(screen.getByText('这里出了点问题')).toBeTruthy();
  expect(screen.getByText('字幕数据坏了')).toBeTruthy();
  broken = false;
  fireEvent.click(screen.getByRole('button', { name: '重试' }));
  expect(screen.getByText('字幕正常')).toBeTruthy();
  spy.mockRestore();
});

describe('sidebar', () => {
  it('shows counts with 99+, a collapsed rail with titles, and hides downloads until there are some', async () => {
    const page = await freshPage({ settings: { uiLang: 'zh-CN' } });
    await page.app.appStore.getState().init();
    const { default: Sidebar } = await import('../src/frame/Sidebar.jsx');
    const { layoutStore } = await import('../src/shared/layoutStore.js');
    const { downloadsStore } = await import('../src/listening/downloadsStore.js');
    render(<Sidebar />);
    expect(screen.getByText('99+')).toBeTruthy();
    expect(screen.getByText('3')).toBeTruthy();
    expect(screen.queryByText('已下载')).toBeNull();
    expect(screen.getByRole('button', { name: /澜川夜谈/ })).toBeTruthy();
    fireEvent.click(screen.getByText('The Long Signal'));
    expect(page.app.appStore.getState().view).toEqual({ kind: 'show', id: 'show-1' });
    act(() => downloadsStore.setState({ active: { e1: 0.5 } }));
    expect(screen.getByText('已下载')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '收起侧栏' }));
    expect(layoutStore.getState().sideOpen).toBe(false);
    expect(screen.queryByText('99+')).toBeNull();
    expect(screen.getByTitle('The Long Signal')).toBeTruthy();
    expect(screen.getByRole('button', { name: '首页' }).getAttribute('title')).toBe('首页');
    page.app.stopRefreshSchedule();
  });
});

it('settings left unsaved by a failed deferred save say so and can be saved again', async () => {
  const page = await freshPage({ settings: { uiLang: 'zh-CN' } });
  await page.app.appStore.getState().init();
  const { default: SettingsDialog } = await import('../src/settings/SettingsDialog.jsx');
  page.app.appStore.setState({ settingsUnsaved: ['chatPrompt'], settings: { ...page.app.appStore.getState().settings, chatPrompt: '只用中文回答' } });
  render(<SettingsDialog />);
  expect(screen.getByRole('alert').textContent).toContain('有改动还没保存');
  await act(async () => fireEvent.click(screen.getByRole('button', { name: '重试' })));
  expect(page.fake.state.settings.chatPrompt).toBe('只用中文回答');
  expect(screen.queryByRole('alert')).toBeNull();
});
