// The cassette code: ↑ ↑ ↓ ↓ ← → ← → B A.
import { useEffect, useRef } from 'react';

export const CASSETTE_CODE = ['ArrowUp', 'ArrowUp', 'ArrowDown', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'ArrowLeft', 'ArrowRight', 'b', 'a'];

const norm = (k) => (typeof k === 'string' && k.length === 1 ? k.toLowerCase() : k);

// Answers the next position and whether the code was completed.
export function cassetteStep(pos, key) {
  const k = norm(key);
  if (k === CASSETTE_CODE[pos]) {
    if (pos + 1 === CASSETTE_CODE.length) return { pos: 0, done: true };
    return { pos: pos + 1, done: false };
  }
  if (k === 'ArrowUp') return { pos: pos === 2 ? 2 : 1, done: false };
  return { pos: 0, done: false };
}

const isTyping = (t) =>
  t instanceof Element && (!!t.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]') || t.isContentEditable);

export function useCassetteCode(callback) {
  const cb = useRef(callback);
  cb.current = callback;
  useEffect(() => {
    let pos = 0;
    const onKey = (e) => {
      if (isTyping(e.target)) return;
      const r = cassetteStep(pos, e.key);
      pos = r.pos;
      if (r.done) cb.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
