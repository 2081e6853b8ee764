// A calendar of months over an episode list; picking a month narrows the list to it.
import { useMemo, useState } from 'react';
import { CalendarDays, ChevronLeft, ChevronRight, X } from 'lucide-react';
import { text, useLang } from '../shared/i18n.js';
import { monthLabel, yearMonthLabel } from '../shared/format.js';
import { monthCells, monthCounts, showsMonthFilter, shownYear, yearsOf } from './months.js';

export function useMonthFilter() {
  const [selected, setSelected] = useState(null);
  const [stepped, setStepped] = useState(null);
  return { selected, setSelected, stepped, setStepped };
}

export function MonthFilter({ episodes, filter }) {
  useLang();
  const { selected, setSelected, stepped, setStepped } = filter;
  const counts = useMemo(() => monthCounts(episodes), [episodes]);
  if (!episodes?.length || !showsMonthFilter(counts)) return null;
  const years = yearsOf(counts);
  const year = shownYear(counts, stepped, selected);
  const older = years.filter((y) => y < year).pop();
  const newer = years.find((y) => y > year);
  const inYear = [...counts].filter(([k]) => k.startsWith(`${year}-`)).reduce((n, [, c]) => n + c, 0);
  const selMonth = selected ? Number(selected.slice(5, 7)) : null;
  return (
    <div className="month-filter">
      <div className="month-head">
        <CalendarDays size={15} aria-hidden="true" />
        <button type="button" className="icon-btn small" aria-label={text('上一年')} title={text('上一年')} disabled={older === undefined} onClick={() => setStepped(older)}>
          <ChevronLeft size={15} />
        </button>
        <span className="month-year">{year}</span>
        <button type="button" className="icon-btn small" aria-label={text('下一年')} title={text('下一年')} disabled={newer === undefined} onClick={() => setStepped(newer)}>
          <ChevronRight size={15} />
        </button>
        <span className="muted">{text('{n} 期', { n: inYear })}</span>
        {selected && (
          <span className="chip on">
            {monthLabel(selMonth, true)}
            <button type="button" aria-label={text('清除月份')} title={text('清除月份')} onClick={() => setSelected(null)}>
              <X size={12} />
            </button>
          </span>
        )}
      </div>
      <div className="month-grid">
        {monthCells(counts, year).map((c) => (
          <button
            key={c.key}
            type="button"
            className={`month-cell${selected === c.key ? ' on' : ''}${c.hot ? ' hot' : ''}`}
            style={{ '--heat': c.heat }}
            disabled={c.count === 0}
            aria-pressed={selected === c.key}
            title={
              c.count
                ? text('{month} · {n} 期', { month: yearMonthLabel(c.month, year), n: c.count })
                : text('{month}没有节目', { month: yearMonthLabel(c.month) })
            }
            onClick={() => setSelected(selected === c.key ? null : c.key)}
          >
            <span>{monthLabel(c.month)}</span>
            <span className="month-n">{c.count || '·'}</span>
          </button>
        ))}
      </div>
    </div>
  );
}
