// The list of timed lines: one row per line (or per search hit), the active line kept in
// the middle while the playhead moves, unless the user scrolled with the wheel just now.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { createStore, useStore } from '../shared/store.js';
import { formatClock } from '../shared/format.js';
import { text, useLang } from '../shared/i18n.js';
import { highlightParts } from './subtitleLines.js';
import { FlatDrawing } from '../shared/pieces.jsx';

export const WHEEL_PAUSE_MS = 5000;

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

// `active` is the index of the line being heard (-1 for none); `hits` the indexes of search
// hits to list instead of every line, with `hit` the current one.
export default function SubtitleList({ segments, translations, pending, mode = 'original', active = -1, onSeek, query = '', hits = null, hit = -1 }) {
  useLang();
  const list = useRef(null);
  const wheelAt = useRef(0);
  const searching = !!query;
  const seek = useCallback((t) => onSeek?.(t), [onSeek]);
  const [activeStore] = useState(() => createStore({ active: -1 }));

  useLayoutEffect(() => {
    activeStore.setState({ active });
    if (searching || active < 0) return undefined;
    if (Date.now() - wheelAt.current < WHEEL_PAUSE_MS) return undefined;
    // Measured in the next frame, where the page is laid out once for the new active row.
    const f = requestAnimationFrame(() => centreRow(list.current, active));
    return () => cancelAnimationFrame(f);
  }, [active, searching]);

  useEffect(() => {
    if (searching && hit >= 0) centreRow(list.current, hit);
  }, [hit, searching, query]);

  const rows = useMemo(
    () =>
      (searching ? hits ?? [] : segments.map((_, i) => i)).map((i) => (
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
    [searching, hits, segments, translations, pending, mode, hit, query, seek, activeStore],
  );
  const last = segments.length - 1;
  return (
    <div
      className="lines"
      ref={list}
      onWheel={() => {
        wheelAt.current = Date.now();
      }}
    >
      {rows}
      {!searching && segments.length > 0 && (
        <div className="lines-end">
          <FlatDrawing />
          {active === last && <span>{text('到最后一句了，耳朵辛苦了')}</span>}
        </div>
      )}
    </div>
  );
}
