import { describe, expect, it } from 'vitest';
import { freshPage } from './helpers.js';
import { actionFor, comboFromEvent, conflictFor, displayCombo, lineTarget } from '../src/shortcuts/shortcuts.js';

const ev = (key, code, mods = {}) => ({ key, code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });

describe('combinations from key events', () => {
  it.each([
    ['space', ev(' ', 'Space'), false, 'Space'],
    ['a letter in upper case', ev('k', 'KeyK'), false, 'K'],
    ['a letter by position on another layout', ev('й', 'KeyQ'), false, 'Q'],
    ['Control+B off macOS', ev('b', 'KeyB', { ctrlKey: true }), false, 'Mod+B'],
    ['Command+B on macOS', ev('b', 'KeyB', { metaKey: true }), true, 'Mod+B'],
    ['Control on macOS', ev('b', 'KeyB', { ctrlKey: true }), true, 'Ctrl+B'],
    ['the Super key off macOS', ev('b', 'KeyB', { metaKey: true }), false, 'Meta+B'],
    ['Shift with the period key', ev('>', 'Period', { shiftKey: true }), false, 'Shift+.'],
    ['Shift with the comma key', ev('<', 'Comma', { shiftKey: true }), false, 'Shift+,'],
    ['Control with backslash', ev('\\', 'Backslash', { ctrlKey: true }), false, 'Mod+\\'],
    ['Control with slash', ev('/', 'Slash', { ctrlKey: true }), false, 'Mod+/'],
    ['an arrow', ev('ArrowLeft', 'ArrowLeft', { shiftKey: true }), false, 'Shift+ArrowLeft'],
    ['all modifiers in order', ev('x', 'KeyX', { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }), false, 'Mod+Meta+Alt+Shift+X'],
    ['equals', ev('=', 'Equal'), false, '='],
    ['a digit', ev('!', 'Digit1', { shiftKey: true }), false, 'Shift+1'],
    ['Shift alone', ev('Shift', 'ShiftLeft', { shiftKey: true }), false, null],
    ['Control alone', ev('Control', 'ControlLeft', { ctrlKey: true }), false, null],
  ])('%s', (_n, e, mac, want) => {
    expect(comboFromEvent(e, mac)).toBe(want);
  });
});

describe('display form', () => {
  it.each([
    ['Mod+B', false, 'Ctrl+B'],
    ['Mod+B', true, '⌘B'],
    ['Mod+Shift+ArrowLeft', true, '⌘⇧←'],
    ['Shift+ArrowRight', false, 'Shift+→'],
    ['Ctrl+Alt+Escape', true, '⌃⌥Esc'],
    ['Space', true, 'Space'],
    ['Mod++', false, 'Ctrl++'],
    ['Mod+\\', false, 'Ctrl+\\'],
  ])('%s on mac=%s reads %s', (combo, mac, want) => {
    expect(displayCombo(combo, mac)).toBe(want);
  });
});

describe('actions for combinations', () => {
  it.each([
    ['Space', undefined, 'playPause'],
    ['ArrowLeft', undefined, 'back'],
    ['ArrowRight', undefined, 'forward'],
    ['M', undefined, 'mute'],
    ['S', undefined, 'cycleRate'],
    ['Mod+B', undefined, 'toggleSidebar'],
    ['Mod+,', undefined, 'settings'],
    ['Q', undefined, null],
    ['K', { mute: ['K'] }, 'playPause'],
    ['M', { mute: [] }, null],
    ['X', { mute: ['X'] }, 'mute'],
  ])('%s with %j runs %s', (combo, shortcuts, want) => {
    expect(actionFor(combo, shortcuts)?.id ?? null).toBe(want);
  });

  it.each([
    ['Mod+C', 'mute', 'reserved'],
    ['K', 'mute', 'taken'],
    ['K', 'playPause', 'free'],
    ['Mod+J', 'mute', 'free'],
  ])('%s for %s is %s', (combo, id, kind) => {
    expect(conflictFor(combo, id, {}).kind).toBe(kind);
  });
});

describe('line jumps', () => {
  const segs = [{ start: 0 }, { start: 10 }, { start: 20 }];
  it.each([
    [11.5, -1, 0],
    [13, -1, 10],
    [13, 1, 20],
    [25, 1, 20],
    [1, -1, 0],
  ])('at %s direction %s goes to %s', (time, dir, want) => {
    expect(lineTarget(segs, time, dir)).toBe(want);
  });
  it('without lines there is nothing to do', () => expect(lineTarget([], 5, 1)).toBeNull());
});

describe('the window handler', () => {
  async function setup() {
    const p = await freshPage({ settings: { uiLang: 'zh-CN' } });
    await p.app.appStore.getState().init();
    p.app.stopRefreshSchedule();
    const keys = await import('../src/shortcuts/shortcuts.js');
    const done = [];
    p.app.registerPlayer({ episodeId: 'a', seek: (t) => done.push(['seek', t]), toggle: () => done.push(['toggle']), play() {}, setRate() {} });
    p.app.appStore.getState().load({ id: 'a', showId: 's', title: 'A', progress: 100, duration: 3600 });
    const un = keys.installKeyHandler(window);
    const press = (init, target = document.body) => {
      const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(e);
      return e.defaultPrevented;
    };
    return { p, done, un, press };
  }

  it('runs the playback keys against the player', async () => {
    const { p, done, un, press } = await setup();
    expect(press({ key: ' ', code: 'Space' })).toBe(true);
    expect(press({ key: 'ArrowLeft', code: 'ArrowLeft' })).toBe(true);
    expect(press({ key: 'ArrowRight', code: 'ArrowRight' })).toBe(true);
    expect(done).toEqual([['toggle'], ['seek', 85], ['seek', 130]]);
    press({ key: 'm', code: 'KeyM' });
    expect(p.app.appStore.getState().toast).toBe('已静音');
    press({ key: 's', code: 'KeyS' });
    expect(p.app.appStore.getState().settings.playbackRate).toBe(1.15);
    press({ key: 'b', code: 'KeyB', ctrlKey: true });
    expect(p.layout.layoutStore.getState().sideOpen).toBe(false);
    // Arrows without lines keep their normal effect.
    expect(press({ key: 'ArrowDown', code: 'ArrowDown' })).toBe(false);
    un();
  });

  it('leaves typing alone in a text field but still takes Mod combinations there', async () => {
    const { p, done, un, press } = await setup();
    const field = document.createElement('input');
    document.body.appendChild(field);
    expect(press({ key: 'k', code: 'KeyK' }, field)).toBe(false);
    expect(press({ key: 'ArrowLeft', code: 'ArrowLeft' }, field)).toBe(false);
    expect(press({ key: 'ArrowUp', code: 'ArrowUp', ctrlKey: true }, field)).toBe(false);
    expect(done).toEqual([]);
    expect(press({ key: 'b', code: 'KeyB', ctrlKey: true }, field)).toBe(true);
    expect(p.layout.layoutStore.getState().sideOpen).toBe(false);
    field.remove();
    un();
  });
});
