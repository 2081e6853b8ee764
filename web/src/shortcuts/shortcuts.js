// Keyboard actions: the table with default keys, the combination text form, its display
// form, and the one window handler that runs them.
import { appStore, seekTo } from '../shared/appStore.js';
import { layoutStore } from '../shared/layoutStore.js';
import { createStore } from '../shared/store.js';
import { isMac, markText, text } from '../shared/i18n.js';
import { cycleRate, cycleSubtitleMode, stepRate } from '../listening/player.js';
import { stepVolume, toggleMute } from '../listening/volume.js';

const PLAY = markText('播放');
const VIDEO = markText('视频与字幕');
const WINDOW = markText('窗口');

export const ACTIONS = [
  { id: 'playPause', label: markText('播放 / 暂停'), group: PLAY, keys: ['Space', 'K'] },
  { id: 'back', label: markText('后退 15 秒'), group: PLAY, keys: ['ArrowLeft', 'J'] },
  { id: 'forward', label: markText('前进 30 秒'), group: PLAY, keys: ['ArrowRight', 'L'] },
  { id: 'backShort', label: markText('后退 5 秒'), group: PLAY, keys: ['Shift+ArrowLeft'] },
  { id: 'forwardShort', label: markText('前进 5 秒'), group: PLAY, keys: ['Shift+ArrowRight'] },
  { id: 'prevLine', label: markText('上一句'), group: PLAY, keys: ['ArrowUp'] },
  { id: 'nextLine', label: markText('下一句'), group: PLAY, keys: ['ArrowDown'] },
  { id: 'speedUp', label: markText('加快播放'), group: PLAY, keys: ['Shift+.'] },
  { id: 'speedDown', label: markText('减慢播放'), group: PLAY, keys: ['Shift+,'] },
  // The rate button advertises S: one press goes round the rates as the button does.
  { id: 'cycleRate', label: markText('切换播放速度'), group: PLAY, keys: ['S'] },
  { id: 'mute', label: markText('静音'), group: PLAY, keys: ['M'] },
  { id: 'volumeUp', label: markText('调高音量'), group: PLAY, keys: ['Mod+ArrowUp', '='] },
  { id: 'volumeDown', label: markText('调低音量'), group: PLAY, keys: ['Mod+ArrowDown', '-'] },
  { id: 'fullscreen', label: markText('全屏看视频'), group: VIDEO, keys: ['F'] },
  { id: 'subtitleMode', label: markText('切换字幕：双语 / 中文 / 原文'), group: VIDEO, keys: ['C'] },
  { id: 'toggleSidebar', label: markText('显示 / 收起侧栏'), group: WINDOW, keys: ['Mod+B'] },
  { id: 'togglePanel', label: markText('显示 / 收起字幕栏'), group: WINDOW, keys: ['Mod+\\'] },
  { id: 'search', label: markText('搜索节目'), group: WINDOW, keys: ['Mod+L'] },
  { id: 'settings', label: markText('打开设置'), group: WINDOW, keys: ['Mod+,'] },
  { id: 'keysHelp', label: markText('查看快捷键'), group: WINDOW, keys: ['Mod+/'] },
];

export const RESERVED = [
  'Mod+Q', 'Mod+W', 'Mod+H', 'Mod+M', 'Mod+C', 'Mod+V', 'Mod+X', 'Mod+A', 'Mod+Z',
  'Mod+Shift+Z', 'Mod+Tab', 'Alt+F4', 'Mod+F', 'Escape', 'Tab', 'Enter',
];

export const keysHelpStore = createStore({ open: false });

const LONE = new Set(['Shift', 'Control', 'Alt', 'Meta', 'CapsLock', 'Fn', 'OS', 'AltGraph']);
// These four are named by their key position, so Shift does not turn "." into ">".
const BY_CODE = { Comma: ',', Period: '.', Backslash: '\\', Slash: '/' };

export function comboFromEvent(e, mac = isMac()) {
  if (LONE.has(e.key)) return null;
  const parts = [];
  if (mac ? e.metaKey : e.ctrlKey) parts.push('Mod');
  if (!mac && e.metaKey) parts.push('Meta');
  if (mac && e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  let key;
  if (/^Key[A-Z]$/.test(e.code ?? '')) key = e.code.slice(3);
  else if (/^Digit[0-9]$/.test(e.code ?? '')) key = e.code.slice(5);
  else if (BY_CODE[e.code]) key = BY_CODE[e.code];
  else if (e.key === ' ' || e.code === 'Space') key = 'Space';
  else if (e.key === 'Esc') key = 'Escape';
  else if (typeof e.key === 'string' && e.key.length === 1) key = /[a-z]/.test(e.key) ? e.key.toUpperCase() : e.key;
  else key = e.key;
  if (!key) return null;
  parts.push(key);
  return parts.join('+');
}

export function effectiveKeys(action, shortcuts) {
  const stored = shortcuts?.[action.id];
  return Array.isArray(stored) ? stored : action.keys;
}

export function actionFor(combo, shortcuts) {
  if (!combo) return null;
  return ACTIONS.find((a) => effectiveKeys(a, shortcuts).includes(combo)) ?? null;
}

export function conflictFor(combo, actionId, shortcuts) {
  if (RESERVED.includes(combo)) return { kind: 'reserved' };
  const other = actionFor(combo, shortcuts);
  if (other && other.id !== actionId) return { kind: 'taken', action: other };
  return { kind: 'free' };
}

const SYMBOLS = { ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓', Escape: 'Esc', Backspace: '⌫' };
const MAC_MODS = { Mod: '⌘', Ctrl: '⌃', Alt: '⌥', Shift: '⇧' };

// "Mod+Shift++" keeps its plus key.
function splitCombo(combo) {
  const s = String(combo);
  if (s === '+') return ['+'];
  if (s.endsWith('++')) return [...s.slice(0, -2).split('+'), '+'];
  return s.split('+');
}

export function displayCombo(combo, mac = isMac()) {
  const parts = splitCombo(combo);
  if (mac) return parts.map((p) => MAC_MODS[p] ?? SYMBOLS[p] ?? p).join('');
  return parts.map((p) => (p === 'Mod' ? 'Ctrl' : SYMBOLS[p] ?? p)).join('+');
}

const hasHeldModifier = (combo) => splitCombo(combo).some((p) => ['Mod', 'Ctrl', 'Alt', 'Meta'].includes(p));
const hasArrow = (combo) => /Arrow/.test(combo);

function inEditable(target) {
  const el = target instanceof Element ? target : null;
  if (!el) return false;
  if (el.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], [role="separator"], [data-key-recorder]')) return true;
  return !!el.isContentEditable;
}

function seekBy(delta) {
  const { player, time } = appStore.getState();
  if (!player) return false;
  seekTo(Math.max(0, time + delta));
  return true;
}

// Each action answers false when it did nothing, so the key keeps its normal effect.
export const RUN = {
  playPause: () => {
    const { player } = appStore.getState();
    if (!player) return false;
    player.toggle();
    return true;
  },
  back: () => seekBy(-(appStore.getState().settings.skipBack ?? 15)),
  forward: () => seekBy(appStore.getState().settings.skipForward ?? 30),
  backShort: () => seekBy(-5),
  forwardShort: () => seekBy(5),
  // The lines come with the transcript; without one the arrows keep scrolling.
  prevLine: () => lineJump(-1),
  nextLine: () => lineJump(1),
  speedUp: () => {
    stepRate(1);
    return true;
  },
  speedDown: () => {
    stepRate(-1);
    return true;
  },
  cycleRate: () => {
    const rate = cycleRate();
    appStore.getState().notify(`${rate}×`);
    return true;
  },
  mute: () => {
    const muted = toggleMute();
    appStore.getState().notify(muted ? text('已静音') : text('已取消静音'));
    return true;
  },
  volumeUp: () => volumeStep(1),
  volumeDown: () => volumeStep(-1),
  fullscreen: () => {
    const { theaterToggle } = appStore.getState();
    if (typeof theaterToggle !== 'function') return false;
    theaterToggle();
    return true;
  },
  subtitleMode: () => {
    cycleSubtitleMode();
    return true;
  },
  toggleSidebar: () => {
    const l = layoutStore.getState();
    l.put({ sideOpen: !l.sideOpen });
    return true;
  },
  togglePanel: () => {
    const l = layoutStore.getState();
    l.put({ panelOpen: !l.panelOpen });
    return true;
  },
  search: () => {
    const field = document.querySelector('.topbar input[type="search"]');
    if (!field) return false;
    field.focus();
    field.select();
    return true;
  },
  settings: () => {
    appStore.getState().openSettings();
    return true;
  },
  keysHelp: () => {
    keysHelpStore.setState((s) => ({ open: !s.open }));
    return true;
  },
};

function volumeStep(direction) {
  const level = stepVolume(direction);
  appStore.getState().notify(text('音量 {n}%', { n: Math.round(level * 100) }));
  return true;
}

// Segments of the current episode's transcript, once a transcript store provides them.
let segmentsOf = () => null;
export function setSegmentSource(fn) {
  segmentsOf = fn;
}

export function lineTarget(segments, time, direction) {
  if (!segments?.length) return null;
  let i = segments.findIndex((s, k) => time < (segments[k + 1]?.start ?? Infinity));
  if (i < 0) i = segments.length - 1;
  if (time < segments[0].start) i = -1;
  if (direction > 0) return segments[Math.min(segments.length - 1, i + 1)].start;
  if (i >= 0 && time - segments[i].start > 2) return segments[i].start;
  return segments[Math.max(0, i - 1)].start;
}

function lineJump(direction) {
  const { current, time, player } = appStore.getState();
  if (!current || !player) return false;
  const at = lineTarget(segmentsOf(current.id), time, direction);
  if (at === null) return false;
  seekTo(at);
  return true;
}

export function isRecording() {
  return !!document.querySelector('[data-key-recorder][data-recording="true"]');
}

export function installKeyHandler(win = window) {
  const onKey = (e) => {
    const combo = comboFromEvent(e);
    if (!combo) return;
    const action = actionFor(combo, appStore.getState().settings.shortcuts);
    if (!action) return;
    if (isRecording()) return;
    if (inEditable(e.target) && (!hasHeldModifier(combo) || hasArrow(combo))) return;
    if (RUN[action.id]() !== false) e.preventDefault();
  };
  win.addEventListener('keydown', onKey);
  return () => win.removeEventListener('keydown', onKey);
}
