// Listening figures computed in the page from the rows of `listening_stats`.
import { markText } from '../shared/i18n.js';
export const RANGES = [
  { id: 'week', label: markText('近 7 天'), days: 7 },
  { id: 'month', label: markText('近 30 天'), days: 30 },
  { id: 'year', label: markText('近一年'), days: 365 },
  { id: 'all', label: markText('全部'), days: 3650 },
];

export const COMPARISONS = [
  { seconds: 46800, one: markText('一次北京直飞纽约'), many: markText('{n} 次北京直飞纽约'), basis: markText('按单程约 13 小时') },
  { seconds: 16200, one: markText('一趟京沪高铁'), many: markText('{n} 趟京沪高铁'), basis: markText('按单程约 4.5 小时') },
  { seconds: 7200, one: markText('一部电影'), many: markText('{n} 部电影'), basis: markText('按每部约 2 小时') },
  { seconds: 240, one: markText('一首歌'), many: markText('{n} 首歌'), basis: markText('按每首约 4 分钟') },
];

export const PERSONAS = [
  { from: 0, name: markText('深夜守灯人'), line: markText('世界睡着的时候，你在听别人讲话。') },
  { from: 5, name: markText('晨读者'), line: markText('一天还没开始，你已经先听了一段。') },
  { from: 9, name: markText('上午派'), line: markText('你把最清醒的时间留给了耳朵。') },
  { from: 12, name: markText('午后漫步者'), line: markText('午饭之后，是你和节目的约会。') },
  { from: 17, name: markText('归途听客'), line: markText('天色暗下来，你在回家的路上听完一集。') },
  { from: 20, name: markText('夜航者'), line: markText('夜里安静，最适合把一期长对谈听完。') },
];

const CJK = /[\u4e00-\u9fff]/;
const pad = (n) => String(n).padStart(2, '0');

// Local calendar days as "YYYY-MM-DD"; day arithmetic goes through local noon so a DST
// change never skips or repeats a day.
export function dayKey(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}
export function parseDay(key) {
  const [y, m, d] = key.split('-').map(Number);
  return new Date(y, m - 1, d, 12);
}
export function addDays(key, n) {
  const d = parseDay(key);
  d.setDate(d.getDate() + n);
  return dayKey(d);
}
export const localMidnight = (key) => {
  const d = parseDay(key);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

export function comparison(total) {
  const row = COMPARISONS.find((r) => r.seconds <= total) ?? COMPARISONS[COMPARISONS.length - 1];
  const raw = Math.round((total / row.seconds) * 10) / 10;
  if (raw < 1.15) return { text: row.one, n: raw, basis: row.basis, many: false };
  const n = raw >= 10 ? Math.round(raw) : raw;
  return { text: row.many, n, basis: row.basis, many: true };
}

export const personaFor = (peak) => [...PERSONAS].reverse().find((p) => p.from <= peak);

export function peakHour(hours) {
  let best = 0;
  let bestSum = -1;
  for (let h = 0; h < 24; h++) {
    const sum = hours[h] + hours[(h + 1) % 24] + hours[(h + 2) % 24];
    if (sum > bestSum) {
      best = h;
      bestSum = sum;
    }
  }
  return best;
}

export function streaks(perDay, today) {
  let current = 0;
  let day = today;
  for (let i = 0; i < 3651; i++) {
    const ok = (perDay.get(day) ?? 0) >= 300;
    if (ok) current++;
    else if (day !== today) break;
    day = addDays(day, -1);
  }
  const good = [...perDay.entries()].filter(([, s]) => s >= 300).map(([d]) => d).sort();
  let best = 0;
  let run = 0;
  let prev = null;
  for (const d of good) {
    run = prev && addDays(prev, 1) === d ? run + 1 : 1;
    best = Math.max(best, run);
    prev = d;
  }
  return { current, best };
}

const cut = (t) => ([...t].length > 40 ? `${[...t].slice(0, 38).join('')}…` : t);

// topicOf(showTitle) answers the topic name; `now` a Date.
export function computeFigures(rows, rangeDays, now = new Date(), topicOf = () => markText('其他')) {
  const today = dayKey(now);
  const first = addDays(today, -(rangeDays - 1));
  const inRange = rows.filter((r) => r.day >= first);
  const total = inRange.reduce((n, r) => n + r.seconds, 0);
  const translated = inRange.reduce((n, r) => n + (r.translated ? r.seconds : 0), 0);

  const perDayAll = new Map();
  const firstHeardShow = new Map();
  for (const r of rows) {
    perDayAll.set(r.day, (perDayAll.get(r.day) ?? 0) + r.seconds);
    const prev = firstHeardShow.get(r.showId);
    if (!prev || r.day < prev) firstHeardShow.set(r.showId, r.day);
  }

  const episodes = new Map();
  for (const r of inRange) {
    const e = episodes.get(r.episodeId) ?? {
      id: r.episodeId, title: r.episodeTitle, seconds: 0, duration: r.duration, progress: r.progress,
      published: r.published, firstDay: r.day, showId: r.showId,
    };
    e.seconds += r.seconds;
    if (r.day < e.firstDay) e.firstDay = r.day;
    episodes.set(r.episodeId, e);
  }
  const isFinished = (e) => e.seconds > 60 && e.duration > 0 && e.progress >= 0.9 * e.duration;
  const heard = [...episodes.values()].filter((e) => e.seconds > 60);
  const finished = heard.filter(isFinished);

  const shows = new Map();
  for (const r of inRange) {
    const single = !r.showTitle || r.showId === 'single';
    const key = single ? `ep:${r.episodeId}` : r.showId;
    const s = shows.get(key) ?? {
      key, showId: r.showId, single, title: single ? r.episodeTitle : r.showTitle, cover: r.cover,
      seconds: 0, episodes: new Set(), months: new Set(), firstDay: firstHeardShow.get(r.showId), finished: 0,
    };
    s.seconds += r.seconds;
    s.episodes.add(r.episodeId);
    s.months.add(r.day.slice(0, 7));
    if (!s.cover && r.cover) s.cover = r.cover;
    shows.set(key, s);
  }
  for (const s of shows.values()) s.finished = [...s.episodes].filter((id) => isFinished(episodes.get(id))).length;
  // Listening to an episode that has since left the library keeps its time but has no
  // name left to show.
  const top = [...shows.values()].filter((s) => s.title).sort((a, b) => b.seconds - a.seconds).slice(0, 6);

  const topics = new Map();
  for (const r of inRange) {
    const t = topicOf(r.showTitle) ?? markText('其他');
    topics.set(t, (topics.get(t) ?? 0) + r.seconds);
  }

  const hours = Array(24).fill(0);
  for (const r of inRange) hours[r.hour] += r.seconds;
  const peak = peakHour(hours);

  const wk = { weekday: { seconds: 0, days: new Set() }, weekend: { seconds: 0, days: new Set() } };
  for (const r of inRange) {
    const dow = parseDay(r.day).getDay();
    const side = dow === 0 || dow === 6 ? wk.weekend : wk.weekday;
    side.seconds += r.seconds;
    side.days.add(r.day);
  }
  const avg = (side) => (side.days.size ? side.seconds / side.days.size : 0);

  const foreign = inRange.filter((r) => !CJK.test(r.episodeTitle ?? '')).reduce((n, r) => n + r.seconds, 0);
  const foreignWords = Math.round((foreign / 60) * 150);

  // Twelve weeks ending with this one, each from its Monday.
  const dow = (parseDay(today).getDay() + 6) % 7;
  const thisMonday = addDays(today, -dow);
  const weeks = [];
  for (let i = 11; i >= 0; i--) {
    const monday = addDays(thisMonday, -7 * i);
    const end = addDays(monday, 7);
    const d = parseDay(monday);
    let seconds = 0;
    let plain = 0;
    for (const r of rows) {
      if (r.day < monday || r.day >= end || CJK.test(r.episodeTitle ?? '')) continue;
      seconds += r.seconds;
      if (!r.translated) plain += r.seconds;
    }
    weeks.push({ monday, label: `${d.getMonth() + 1}/${d.getDate()}`, seconds, plain });
  }

  const { current, best } = streaks(perDayAll, today);

  const facts = [];
  const perDayRange = new Map();
  for (const r of inRange) perDayRange.set(r.day, (perDayRange.get(r.day) ?? 0) + r.seconds);
  const bestDay = [...perDayRange.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1))[0];
  if (bestDay && bestDay[1] >= 1200) facts.push({ id: 'bestDay', seconds: bestDay[1], day: bestDay[0] });
  const nights = inRange
    .filter((r) => r.hour <= 4 && r.seconds > 120 && r.episodeTitle)
    .sort((a, b) => b.hour - a.hour || (a.day < b.day ? 1 : a.day > b.day ? -1 : 0));
  if (nights.length) facts.push({ id: 'lateNight', hour: nights[0].hour, day: nights[0].day, title: cut(nights[0].episodeTitle ?? '') });
  const reheard = heard
    .filter((e) => e.duration > 600 && e.seconds > 1.4 * e.duration)
    .sort((a, b) => b.seconds / b.duration - a.seconds / a.duration)[0];
  if (reheard) facts.push({ id: 'reheard', ratio: Math.round((reheard.seconds / reheard.duration) * 10) / 10, title: cut(reheard.title ?? '') });
  const early = finished.filter((e) => e.published > 0 && localMidnight(e.firstDay) - e.published < 2 * 86400000);
  if (early.length >= 2) facts.push({ id: 'early', count: early.length });
  const longest = finished.filter((e) => e.duration >= 5400).sort((a, b) => b.duration - a.duration)[0];
  if (longest) facts.push({ id: 'longest', seconds: longest.duration, title: cut(longest.title ?? '') });
  if (best >= 3) facts.push({ id: 'streak', days: best });

  return {
    total, translated, heard: heard.length, finished: finished.length, top,
    topics: [...topics.entries()].map(([name, seconds]) => ({ name, seconds })).sort((a, b) => b.seconds - a.seconds),
    hours, peak, persona: personaFor(peak),
    weekdayAvg: avg(wk.weekday), weekendAvg: avg(wk.weekend),
    foreign, foreignWords, weeks, streak: current, bestStreak: best,
    facts: facts.slice(0, 4), perDay: perDayAll, today,
  };
}

export function durationText(seconds) {
  if (seconds < 60) return { key: markText('{n} 秒'), vars: { n: Math.round(seconds) } };
  const M = Math.round(seconds / 60);
  if (M < 60) return { key: markText('{n} 分钟'), vars: { n: M } };
  const h = Math.floor(M / 60);
  const m = M % 60;
  return m ? { key: markText('{h} 小时 {m} 分'), vars: { h, m } } : { key: markText('{h} 小时'), vars: { h } };
}

export function heatLevel(seconds) {
  return seconds <= 0 ? 0 : seconds < 900 ? 1 : seconds < 1800 ? 2 : seconds < 3600 ? 3 : 4;
}

// Heat-map cells from the Monday on or before 364 days ago to this week's Sunday.
export function heatCells(perDay, today) {
  const start0 = addDays(today, -364);
  const start = addDays(start0, -((parseDay(start0).getDay() + 6) % 7));
  const end = addDays(today, 6 - ((parseDay(today).getDay() + 6) % 7));
  const cells = [];
  for (let d = start; d <= end; d = addDays(d, 1)) {
    const seconds = perDay.get(d) ?? 0;
    cells.push({ day: d, seconds, level: heatLevel(seconds), future: d > today });
  }
  return cells;
}
