// The list of timed lines: one row per line (or per search hit), the active line kept in
// the middle while the playhead moves, unless the user scrolled with the wheel just now.
//
// Only the rows near the view are in the page (the view and one view's height above and
// below it); two spacers stand in for the others, sized from the heights the rows had when
// they were last shown and, for rows never shown, the average of those. So a transcript of
// thousands of lines opens, follows and takes translations as quickly as a short one.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { createStore, useStore } from '../shared/store.js';
import { formatClock } from '../shared/format.js';
import { text, useLang } from '../shared/i18n.js';
import { highlightParts } from './subtitleLines.js';
import { FlatDrawing } from '../shared/pieces.jsx';

export const WHEEL_PAUSE_MS = 5000;
// Rows kept in the page at least, also before the list is laid out (or where nothing is).
export const MIN_ROWS = 40;
// How far beyond the view rows are kept, in view heights on each side.
const OVERSCAN = 1;
const GUESS = { original: 38, translation: 40, bilingual: 62 };

function Marked({ value, query }) {
  const parts = query ? highlightParts(value, query) : null;
  if (!parts) return value;
  return (
    <>
      {parts[0]}
      <mark>{parts[1]}</mark>
      {parts[2]}
    </>
  );
}

// Rows read the active index from a small store of the list, so a new current line
// renders two rows and not the whole list.
const Row = memo(function Row({ index, seg, tr, pending, mode, hit, query, onSeek, activeStore }) {
  const active = useStore(activeStore, (s) => s.active === index);
  const showZh = mode !== 'original';
  const hasTr = tr !== null && tr !== undefined;
  const showSrc = mode !== 'translation' || (!hasTr && !pending);
  return (
    <div
      className={`line${active ? ' active' : ''}${hit ? ' hit' : ''}`}
      data-i={index}
      role="button"
      tabIndex={0}
      aria-current={active ? 'true' : undefined}
      onClick={() => onSeek?.(seg.start)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') onSeek?.(seg.start);
      }}
    >
      <span className="line-time">{formatClock(seg.start)}</span>
      <div className="line-text">
        {showZh && hasTr && tr !== '' && (
          <div className="zh">
            <Marked value={tr} query={query} />
          </div>
        )}
        {showZh && !hasTr && pending && <div className="skeleton" aria-hidden="true" />}
        {showSrc && (
          <div className="orig">
            <Marked value={seg.text} query={query} />
          </div>
        )}
      </div>
    </div>
  );
});

// Scrolls a row of the list to its middle.
export function centreRow(list, index, smooth = true) {
  const row = list?.querySelector(`[data-i="${index}"]`);
  if (!row) return;
  const top = row.offsetTop - (list.clientHeight - row.offsetHeight) / 2;
  list.scrollTo({ top: Math.max(0, top), behavior: smooth ? 'smooth' : 'auto' });
}

// The rows [from, to) of `count` to keep around position `at`, before anything is measured.
export function windowAround(at, count, rows = MIN_ROWS) {
  const from = Math.max(0, Math.min(at - Math.floor(rows / 2), count - rows));
  return { from, to: Math.min(count, from + rows) };
}

// The rows [from, to) that cover pixels [lo, hi) of the list, given `edges` (edges[k] is
// where row k starts; edges[count] is the end), with at least `rows` of them.
export function windowFor(edges, lo, hi, rows = MIN_ROWS) {
  const count = edges.length - 1;
  // First row ending after lo, first row starting at or after hi.
  const first = (y) => {
    let a = 0;
    let b = count;
    while (a < b) {
      const m = (a + b) >> 1;
      if (edges[m + 1] > y) b = m;
      else a = m + 1;
    }
    return a;
  };
  let from = first(lo);
  let to = Math.max(from, first(hi));
  if (to < count && edges[to] < hi) to += 1;
  if (to - from < rows) {
    const grow = rows - (to - from);
    from = Math.max(0, from - Math.floor(grow / 2));
    to = Math.min(count, from + rows);
    from = Math.max(0, to - rows);
  }
  return { from, to };
}

const sameIndexes = (a, b) => a.length === b.length && a.every((x, k) => x === b[k]);

// `active` is the index of the line being heard (-1 for none); `hits` the indexes of search
// hits to list instead of every line, with `hit` the current one.
export default function SubtitleList({ segments, translations, pending, mode = 'original', active = -1, onSeek, query = '', hits = null, hit = -1 }) {
  useLang();
  const list = useRef(null);
  const above = useRef(null);
  const below = useRef(null);
  const wheelAt = useRef(0);
  const searching = !!query;
  const seek = useCallback((t) => onSeek?.(t), [onSeek]);
  const [activeStore] = useState(() => createStore({ active: -1 }));

  // The segment indexes listed, in order, and where a segment stands in it. The same list
  // stays the same object: a translation arriving (new hits of the same lines) keeps the
  // rows where they are.
  const listed = useRef({ order: [], searching: false, segments: null });
  const order = (() => {
    const was = listed.current;
    const want = searching ? hits ?? [] : null;
    if (was.segments === segments && was.searching === searching && (!searching || sameIndexes(was.order, want))) return was.order;
    const next = want ?? segments.map((_, i) => i);
    listed.current = { order: next, searching, segments };
    return next;
  })();
  const placeOf = useCallback((i) => (searching ? order.indexOf(i) : i), [searching, order]);

  // Heights of rows as last shown, by segment index; forgotten when the rows' look or the
  // list's width changes.
  const sizes = useRef({ map: new Map(), sum: 0, key: '', width: -1 });
  const sizeKey = `${mode}|${segments.length}`;
  if (sizes.current.key !== sizeKey) sizes.current = { map: new Map(), sum: 0, key: sizeKey, width: sizes.current.width };
  const edgesOf = useCallback(() => {
    const { map, sum } = sizes.current;
    const guess = map.size ? sum / map.size : GUESS[mode] ?? GUESS.original;
    const edges = new Float64Array(order.length + 1);
    for (let k = 0; k < order.length; k++) edges[k + 1] = edges[k] + (map.get(order[k]) ?? guess);
    return edges;
  }, [order, mode]);

  // The rows in the page, [from, to) of `order`; a new list starts around its current line.
  const [win, setWin] = useState(() => ({ ...windowAround(Math.max(0, active), order.length), order }));
  const current = win.order === order ? win : { ...windowAround(Math.max(0, searching ? placeOf(hit) : active), order.length), order };
  if (current !== win) setWin(current);
  const { from, to } = current;
  const shown = useRef(current);
  shown.current = current;

  // A row to put in the middle once it is in the page.
  const centreWanted = useRef(null);
  // The row last put in the middle, and when: a correction of the view re-aims at it.
  const centred = useRef(null);
  // The current line when it is in view, else the first row in view, and where it stood in
  // the content: when the rows above it change (spacer guesses replaced by real rows, a new
  // display mode, translations), the view moves by as much and it stays put.
  const anchor = useRef(null);
  const noteAnchor = () => {
    const el = list.current;
    anchor.current = null;
    if (!el) return;
    const top = el.scrollTop;
    const now = el.querySelector('.line.active');
    if (now && now.offsetTop + now.offsetHeight > top && now.offsetTop < top + el.clientHeight) {
      anchor.current = { index: now.dataset.i, top: now.offsetTop };
      return;
    }
    for (const row of el.querySelectorAll('.line[data-i]')) {
      if (row.offsetTop + row.offsetHeight > top) {
        anchor.current = { index: row.dataset.i, top: row.offsetTop };
        return;
      }
    }
  };

  // The rows for the current scroll position, worked out once per frame.
  const frame = useRef(0);
  const update = useCallback(() => {
    frame.current = 0;
    const el = list.current;
    if (!el || !el.clientHeight) return;
    const view = el.clientHeight;
    const top = el.scrollTop - (above.current?.offsetTop ?? 0);
    const next = windowFor(edgesOf(), top - view * OVERSCAN, top + view * (1 + OVERSCAN));
    noteAnchor();
    const w = shown.current;
    if (w.from !== next.from || w.to !== next.to) setWin({ ...next, order: w.order });
  }, [edgesOf]);
  const later = useCallback(() => {
    if (!frame.current) frame.current = requestAnimationFrame(update);
  }, [update]);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // Puts row `index` in the middle: smoothly when it is in the page near the view; at once
  // after bringing it into the page otherwise (the rows between are not laid out, so a
  // smooth scroll there would end beside it).
  const centre = useCallback(
    (index) => {
      const el = list.current;
      if (!el) return;
      const row = el.querySelector(`[data-i="${index}"]`);
      if (row) {
        const mid = el.scrollTop + el.clientHeight / 2;
        const near = Math.abs(row.offsetTop + row.offsetHeight / 2 - mid) < el.clientHeight * 1.5;
        centred.current = { index, at: Date.now() };
        centreRow(el, index, near);
        return;
      }
      const at = placeOf(index);
      if (at < 0) return;
      centreWanted.current = index;
      setWin({ ...windowAround(at, order.length), order });
    },
    [placeOf, order],
  );

  // After every render: learn the rows' heights, size the spacers, keep the view on what it
  // showed, centre the row waiting for it and fetch rows when the view is not covered.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const s = sizes.current;
    if (s.width !== el.clientWidth) {
      s.map.clear();
      s.sum = 0;
      s.width = el.clientWidth;
    }
    for (const row of el.querySelectorAll('.line[data-i]')) {
      const i = Number(row.dataset.i);
      const h = row.offsetHeight;
      if (!h) continue;
      const old = s.map.get(i);
      if (old === h) continue;
      s.sum += h - (old ?? 0);
      s.map.set(i, h);
    }
    const edges = edgesOf();
    above.current.style.height = `${edges[from]}px`;
    below.current.style.height = `${edges[order.length] - edges[to]}px`;
    const a = anchor.current;
    const row = a && el.querySelector(`[data-i="${a.index}"]`);
    if (row) {
      const shift = row.offsetTop - a.top;
      if (Math.abs(shift) >= 1) {
        el.scrollTop += shift;
        const c = centred.current;
        if (c && Date.now() - c.at < 1500 && el.querySelector(`[data-i="${c.index}"]`)) centreRow(el, c.index, true);
      }
    }
    if (centreWanted.current !== null && el.querySelector(`[data-i="${centreWanted.current}"]`)) {
      const index = centreWanted.current;
      centreWanted.current = null;
      centred.current = { index, at: Date.now() };
      centreRow(el, index, false);
    }
    noteAnchor();
    const view = el.clientHeight;
    const top = el.scrollTop - (above.current.offsetTop ?? 0);
    if (view && ((from > 0 && edges[from] > top) || (to < order.length && edges[to] < top + view))) later();
  });

  // The list changing size (the panel resized, the tab shown) needs other rows.
  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    const ro = new ResizeObserver(() => later());
    ro.observe(el);
    return () => ro.disconnect();
  }, [later]);

  useLayoutEffect(() => {
    activeStore.setState({ active });
    if (searching || active < 0) return undefined;
    if (Date.now() - wheelAt.current < WHEEL_PAUSE_MS) return undefined;
    // Measured in the next frame, where the page is laid out once for the new active row.
    const f = requestAnimationFrame(() => centre(active));
    return () => cancelAnimationFrame(f);
    // A new `centre` (another list) comes with a new `searching` or `active` when it matters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, searching]);

  useEffect(() => {
    if (searching && hit >= 0) centre(hit);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hit, searching, query]);

  const rows = useMemo(
    () =>
      order.slice(from, to).map((i) => (
        <Row
          key={i}
          index={i}
          seg={segments[i]}
          tr={translations?.[i] ?? null}
          pending={!!pending}
          mode={mode}
          hit={searching && i === hit}
          query={searching ? query : ''}
          onSeek={seek}
          activeStore={activeStore}
        />
      )),
    [order, from, to, searching, segments, translations, pending, mode, hit, query, seek, activeStore],
  );
  const last = segments.length - 1;
  return (
    <div
      className="lines"
      ref={list}
      onScroll={later}
      onWheel={() => {
        wheelAt.current = Date.now();
      }}
    >
      <div className="lines-gap" ref={above} aria-hidden="true" />
      {rows}
      <div className="lines-gap" ref={below} aria-hidden="true" />
      {!searching && segments.length > 0 && (
        <div className="lines-end">
          <FlatDrawing />
          {active === last && <span>{text('到最后一句了，耳朵辛苦了')}</span>}
        </div>
      )}
    </div>
  );
}
