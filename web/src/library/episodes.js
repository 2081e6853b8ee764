// Episode states, date groups and the marks for episodes that have shared subtitles.
import { api } from '../shared/bridge.js';
import { createStore } from '../shared/store.js';
import { text } from '../shared/i18n.js';
import { yearMonthLabel } from '../shared/format.js';

export const FINISHED_SHARE = 0.97;

export function isInProgress(ep) {
  const p = Number(ep?.progress) || 0;
  const d = Number(ep?.duration) || 0;
  return p > 5 && (!d || p < FINISHED_SHARE * d);
}

export function isFinished(ep) {
  const d = Number(ep?.duration) || 0;
  return d > 0 && (Number(ep?.progress) || 0) >= FINISHED_SHARE * d;
}

export function shownProgress(ep) {
  const p = Number(ep?.progress) || 0;
  const d = Number(ep?.duration) || 0;
  return d > 0 && p > 5 ? Math.min(100, (p / d) * 100) : 0;
}

export function minutesLeft(ep) {
  const p = Number(ep?.progress) || 0;
  const d = Number(ep?.duration) || 0;
  return Math.max(1, Math.round((d - p) / 60));
}

export const hasSubtitleSource = (ep) => !!(ep?.hasTranscript || ep?.transcriptUrl || ep?.deep || ep?.videoId);

const DAY = 86_400_000;
const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

export function dateGroupLabel(published, now = Date.now()) {
  if (published === null || published === undefined) return text('更早');
  const date = new Date(published);
  if (Number.isNaN(date.getTime())) return text('更早');
  const today = new Date(now);
  // Rounded, so a day of 23 or 25 hours around a clock change still counts as one.
  const days = Math.round((midnight(today) - midnight(date)) / DAY);
  if (days <= 0) return text('今天');
  if (days === 1) return text('昨天');
  if (days < 7) return text('本周');
  if (date.getFullYear() === today.getFullYear() && date.getMonth() === today.getMonth()) return text('本月');
  return yearMonthLabel(date.getMonth() + 1, date.getFullYear() === today.getFullYear() ? undefined : date.getFullYear());
}

// Runs of consecutive episodes under the same date label.
export function groupByDate(episodes, now = Date.now()) {
  const groups = [];
  for (const ep of episodes) {
    const label = dateGroupLabel(ep.published, now);
    const last = groups[groups.length - 1];
    if (last && last.label === label) last.episodes.push(ep);
    else groups.push({ label, episodes: [ep] });
  }
  return groups;
}

export const subtitleMarks = createStore({ marked: {} });
const asked = new Set();

export async function checkSharedSubtitles(episodes) {
  const ids = [];
  for (const ep of episodes ?? []) {
    if (ids.length >= 100) break;
    if (!ep?.id || hasSubtitleSource(ep) || asked.has(ep.id)) continue;
    ids.push(ep.id);
  }
  if (ids.length === 0) return;
  for (const id of ids) asked.add(id);
  try {
    const known = await api.sharedExists(ids);
    if (!Array.isArray(known) || known.length === 0) return;
    const marked = { ...subtitleMarks.getState().marked };
    for (const id of known) marked[id] = true;
    subtitleMarks.setState({ marked });
  } catch {
    // Asked once per page; a failure only leaves the marks out.
  }
}

export const hasSubtitles = (ep, marked) => hasSubtitleSource(ep) || !!marked?.[ep?.id];
