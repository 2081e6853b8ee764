// Small page-wide stores: shallow-merged state, change notification, selector hooks.
import { useRef, useSyncExternalStore } from 'react';

export function createStore(init) {
  let state;
  const listeners = new Set();
  const getState = () => state;
  const setState = (partial, replace = false) => {
    const next = typeof partial === 'function' ? partial(state) : partial;
    const merged = replace ? next : Object.assign({}, state, next);
    if (Object.is(merged, state)) return;
    const prev = state;
    state = merged;
    for (const l of [...listeners]) l(state, prev);
  };
  const subscribe = (listener) => {
    listeners.add(listener);
    return () => listeners.delete(listener);
  };
  const api = { getState, setState, subscribe };
  state = typeof init === 'function' ? init(setState, getState, api) : init;
  const initial = state;
  api.getInitialState = () => initial;
  return api;
}

export function shallow(a, b) {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  if (a instanceof Map) {
    if (a.size !== b.size) return false;
    for (const [k, v] of a) if (!b.has(k) || !Object.is(v, b.get(k))) return false;
    return true;
  }
  if (Symbol.iterator in a) {
    const ia = a[Symbol.iterator]();
    const ib = b[Symbol.iterator]();
    for (;;) {
      const x = ia.next();
      const y = ib.next();
      if (x.done || y.done) return x.done === y.done;
      if (!Object.is(x.value, y.value)) return false;
    }
  }
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && Object.is(a[k], b[k]));
}

// Keeps returning the previous selection while the new one is shallowly equal.
export function useShallow(selector) {
  const prev = useRef();
  return (state) => {
    const next = selector(state);
    if (prev.current !== undefined && shallow(prev.current, next)) return prev.current;
    prev.current = next;
    return next;
  };
}

const identity = (s) => s;

export function useStore(store, selector = identity) {
  return useSyncExternalStore(
    store.subscribe,
    () => selector(store.getState()),
    () => selector(store.getState()),
  );
}
