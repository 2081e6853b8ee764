// Pure parts of the selection toolbar: the translation target and the copied text.
import { showDisplayName } from '../shared/catalogue/discover.js';

const CJK = /[\u4e00-\u9fff]/;

export function translateTarget(text) {
  return CJK.test(text) && !/[A-Za-z]{4}/.test(text) ? 'en' : 'zh-CN';
}

export function collapseBlanks(s) {
  return String(s ?? '').replace(/\s+/g, ' ').trim();
}

export function sourceLine(ep, ts) {
  if (!ep) return '';
  let line = `——《${ep.title ?? ''}》`;
  if (ep.showTitle) line += ` · ${showDisplayName(ep.showTitle)}`;
  if (ts) line += ` · ${ts}`;
  if (ep.link) line += `\n${ep.link}`;
  return line;
}

export function copiedText(text, ep, ts) {
  return `“${text}”\n${sourceLine(ep, ts)}`;
}

// Toolbar position: centred on the selection, kept 8 px inside the window, above it unless
// the selection is close to the top.
export function toolbarPlace(rect, windowWidth) {
  const x = Math.min(windowWidth - 8, Math.max(8, rect.left + rect.width / 2));
  const below = rect.top < 70;
  return { x, y: below ? rect.bottom + 10 : rect.top - 10, below };
}

// The web view lets a page write to the clipboard only while a click is being handled (for
// about a second), so text that needs an answer first goes in as a promise of its bytes.
export function writeClipboardText(textPromise, clipboard = navigator.clipboard, Item = globalThis.ClipboardItem) {
  const later = Promise.resolve(textPromise);
  try {
    if (typeof Item === 'function' && clipboard?.write) {
      const blob = later.then((t) => new Blob([t], { type: 'text/plain' }));
      return clipboard.write([new Item({ 'text/plain': blob })]);
    }
    return later.then((t) => clipboard.writeText(t));
  } catch (e) {
    return Promise.reject(e);
  }
}
