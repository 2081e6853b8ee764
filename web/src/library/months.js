// The month filter of episode lists: month keys, counts and the year shown.

const pad2 = (n) => String(n).padStart(2, '0');

export function monthKey(published) {
  if (published === null || published === undefined) return null;
  const d = new Date(published);
  if (Number.isNaN(d.getTime())) return null;
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}`;
}

export function monthCounts(episodes) {
  const counts = new Map();
  for (const ep of episodes ?? []) {
    const k = monthKey(ep.published);
    if (k) counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  return counts;
}

export const yearsOf = (counts) => [...new Set([...counts.keys()].map((k) => Number(k.slice(0, 4))))].sort((a, b) => a - b);

// The year on show: the one stepped to, else the selected month's, else the newest with episodes.
export function shownYear(counts, stepped, selected, now = new Date()) {
  if (stepped) return stepped;
  if (selected) return Number(selected.slice(0, 4));
  const years = yearsOf(counts);
  return years.length ? years[years.length - 1] : now.getFullYear();
}

export function monthCells(counts, year) {
  const busiest = Math.max(0, ...counts.values());
  return Array.from({ length: 12 }, (_, i) => {
    const key = `${year}-${pad2(i + 1)}`;
    const n = counts.get(key) ?? 0;
    return {
      key,
      month: i + 1,
      count: n,
      hot: busiest > 0 && n > 0.6 * busiest,
      heat: n > 0 ? 0.18 + (0.6 * n) / busiest : 0,
    };
  });
}

export const showsMonthFilter = (counts) => counts.size >= 2;

export const inMonth = (episodes, selected) =>
  selected ? episodes.filter((ep) => monthKey(ep.published) === selected) : episodes;
