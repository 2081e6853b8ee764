import { describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { createStore, shallow, useShallow, useStore } from '../src/shared/store.js';

describe('store pattern', () => {
  it('merges shallowly, notifies with new and old state, and unsubscribes', () => {
    const s = createStore({ a: 1, nested: { x: 1 } });
    const seen = [];
    const off = s.subscribe((n, o) => seen.push([n, o]));
    const before = s.getState();
    s.setState({ b: 2 });
    s.setState((st) => ({ a: st.a + 1 }));
    expect(s.getState()).toEqual({ a: 2, b: 2, nested: { x: 1 } });
    expect(s.getState().nested).toBe(before.nested);
    expect(seen).toHaveLength(2);
    expect(seen[0][1]).toBe(before);
    s.setState({ c: 3 }, true);
    expect(s.getState()).toEqual({ c: 3 });
    off();
    s.setState({ d: 4 });
    expect(seen).toHaveLength(3);
    expect(s.getInitialState()).toBe(before);
  });

  it('does not notify when a function hands back the same state for replacing', () => {
    const s = createStore({ a: 1 });
    const l = vi.fn();
    s.subscribe(l);
    s.setState((st) => st, true);
    expect(l).not.toHaveBeenCalled();
  });

  it('lets operations inside the state read the live state', () => {
    const s = createStore((set, get) => ({ n: 0, inc: () => set({ n: get().n + 1 }) }));
    s.getState().inc();
    s.getState().inc();
    expect(s.getState().n).toBe(2);
  });
});

describe('shallow', () => {
  const o = { k: 1 };
  it.each([
    ['same plain objects', { a: 1, b: o }, { a: 1, b: o }, true],
    ['different value', { a: 1 }, { a: 2 }, false],
    ['extra key', { a: 1 }, { a: 1, b: undefined }, false],
    ['nested objects compared by identity', { a: { k: 1 } }, { a: { k: 1 } }, false],
    ['NaN is NaN', { a: NaN }, { a: NaN }, true],
    ['arrays in order', [1, o], [1, o], true],
    ['arrays out of order', [1, 2], [2, 1], false],
    ['arrays of different length', [1, 2], [1, 2, 3], false],
    ['maps with same entries', new Map([['a', 1]]), new Map([['a', 1]]), true],
    ['maps with different value', new Map([['a', 1]]), new Map([['a', 2]]), false],
    ['sets in order', new Set([1, 2]), new Set([1, 2]), true],
    ['different prototypes', [1], { 0: 1 }, false],
    ['null against object', null, {}, false],
    ['primitives', 'x', 'x', true],
  ])('%s', (_, a, b, want) => {
    expect(shallow(a, b)).toBe(want);
  });
});

describe('useStore', () => {
  it('renders again only when the selected value changes, shallowly with useShallow', () => {
    const s = createStore({ a: 1, b: 1, list: [1, 2] });
    let plain = 0;
    let shallowRenders = 0;
    function Plain() {
      plain++;
      return useStore(s, (st) => st.a);
    }
    function Shallow() {
      shallowRenders++;
      const sel = useShallow((st) => ({ a: st.a, n: st.list.length }));
      const v = useStore(s, sel);
      return `${v.a}/${v.n}`;
    }
    const { container } = render(
      <>
        <Plain />
        <Shallow />
      </>,
    );
    const p0 = plain;
    const s0 = shallowRenders;
    act(() => s.setState({ b: 2 }));
    act(() => s.setState({ list: [3, 4] }));
    expect(plain).toBe(p0);
    expect(shallowRenders).toBe(s0);
    act(() => s.setState({ a: 5 }));
    expect(plain).toBe(p0 + 1);
    expect(container.textContent).toBe('55/2');
  });
});
