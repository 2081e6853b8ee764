import { describe, expect, it } from 'vitest';
import { isChanged, moveCombo, recordCombo, removeCombo, resetAction } from '../src/shortcuts/keysEditor.js';

// A slice of the action table with the real defaults.
const table = {
  actions: [
    { id: 'playPause', keys: ['Space', 'K'] },
    { id: 'back', keys: ['ArrowLeft', 'J'] },
    { id: 'mute', keys: ['M'] },
    { id: 'toggleSidebar', keys: ['Mod+B'] },
  ],
  reserved: ['Mod+C', 'Mod+Q', 'Escape', 'Tab', 'Enter'],
};

describe('recording a combination', () => {
  it.each([
    ['a reserved one', {}, 'mute', 0, 'Mod+C', { kind: 'reserved', combo: 'Mod+C' }],
    ['one taken by another action', {}, 'mute', null, 'K', { kind: 'taken', combo: 'K', action: { id: 'playPause', keys: ['Space', 'K'] } }],
    ['a changed owner counts, not its defaults', { playPause: ['Space'] }, 'mute', null, 'K', { kind: 'saved', shortcuts: { playPause: ['Space'], mute: ['M', 'K'] } }],
    ['replacing in place', {}, 'mute', 0, 'Shift+M', { kind: 'saved', shortcuts: { mute: ['Shift+M'] } }],
    ['adding one', { back: ['J'] }, 'mute', null, 'U', { kind: 'saved', shortcuts: { back: ['J'], mute: ['M', 'U'] } }],
    ['adding one it already has', {}, 'mute', null, 'M', { kind: 'same' }],
    ['its own key again in another place is not doubled', {}, 'back', 0, 'J', { kind: 'saved', shortcuts: { back: ['J'] } }],
  ])('%s', (_, stored, id, index, combo, want) => {
    expect(recordCombo(table, stored, id, index, combo)).toEqual(want);
  });

  it('"改给这里用" moves the key and does not double it', () => {
    expect(moveCombo(table, {}, 'mute', 'playPause', 'K')).toEqual({ playPause: ['Space'], mute: ['M', 'K'] });
    expect(moveCombo(table, { mute: ['K', 'M'] }, 'mute', 'playPause', 'K')).toEqual({ playPause: ['Space'], mute: ['M', 'K'] });
  });

  it('removing all keys leaves an empty list; resetting brings the defaults back', () => {
    let s = removeCombo(table, {}, 'toggleSidebar', 0);
    expect(s).toEqual({ toggleSidebar: [] });
    expect(isChanged(table, s, 'toggleSidebar')).toBe(true);
    s = resetAction(s, 'toggleSidebar');
    expect(s).toEqual({});
    expect(isChanged(table, s, 'toggleSidebar')).toBe(false);
    expect(isChanged(table, { mute: ['M'] }, 'mute')).toBe(false);
    expect(isChanged(table, { back: ['J', 'ArrowLeft'] }, 'back')).toBe(true);
  });
});
