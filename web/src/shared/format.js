// Shared formatters for clock times, durations, dates, sizes and show notes.
import { currentLanguage, text } from './i18n.js';

const pad2 = (n) => String(n).padStart(2, '0');

export function formatClock(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(sec)}` : `${m}:${pad2(sec)}`;
}

export function parseClock(value) {
  const parts = String(value ?? '').split(':');
  if (parts.length < 2 || parts.length > 3) return null;
  let total = 0;
  for (const p of parts) {
    if (!/^\s*\d+(\.\d+)?\s*$/.test(p)) return null;
    total = total * 60 + Number(p);
  }
  return total;
}

export function formatDuration(seconds) {
  if (!seconds) return '';
  const minutes = Math.round(seconds / 60);
  if (minutes >= 60) return text('{h} 小时 {m} 分', { h: Math.floor(minutes / 60), m: minutes % 60 });
  return text('{m} 分钟', { m: minutes });
}

const DAY = 86400000;

export function formatRelativeDate(time, now = Date.now()) {
  if (time === undefined || time === null || time === '') return '';
  const then = new Date(time);
  if (Number.isNaN(then.getTime())) return '';
  const today = new Date(now);
  const days = Math.floor((now - then.getTime()) / DAY);
  if (days < 1 && then.getDate() === today.getDate()) return text('今天');
  if (days < 2) return text('昨天');
  if (days < 7) return text('{days} 天前', { days });
  const sameYear = then.getFullYear() === today.getFullYear();
  const lang = currentLanguage();
  if (lang === 'zh-CN') {
    const md = `${then.getMonth() + 1}月${then.getDate()}日`;
    return sameYear ? md : `${then.getFullYear()}/${then.getMonth() + 1}/${then.getDate()}`;
  }
  const opts = sameYear
    ? { month: 'short', day: 'numeric' }
    : { year: 'numeric', month: 'numeric', day: 'numeric' };
  return then.toLocaleDateString(lang, opts);
}

// month is 1..12.
export function monthLabel(month, spaced = false) {
  const lang = currentLanguage();
  if (lang === 'zh-CN') return spaced ? `${month} 月` : `${month}月`;
  return new Date(2000, month - 1, 1).toLocaleDateString(lang, { month: 'short' });
}

export function yearMonthLabel(month, year) {
  const lang = currentLanguage();
  if (lang === 'zh-CN') return year ? `${year} 年 ${month} 月` : `${month} 月`;
  const d = new Date(year ?? 2000, month - 1, 1);
  return d.toLocaleDateString(lang, year ? { year: 'numeric', month: 'long' } : { month: 'long' });
}

export function formatBytes(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1024 ** 3) return `${(b / 1024 ** 3).toFixed(1)} GB`;
  if (b >= 1024 ** 2) return `${Math.round(b / 1024 ** 2)} MB`;
  return `${Math.max(1, Math.round(b / 1024))} KB`;
}

// Parses in a detached document so outside markup never runs scripts or loads anything.
export function htmlToText(html) {
  if (!html) return '';
  const marked = String(html)
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/<\/(p|div|li|h[1-6]|blockquote|section|article|ul|ol|pre|tr)\s*>/gi, '$&\n');
  const doc = new DOMParser().parseFromString(marked, 'text/html');
  for (const el of doc.querySelectorAll('script, style, template')) el.remove();
  const t = doc.body ? doc.body.textContent || '' : '';
  return t.replace(/\n{3,}/g, '\n\n').trim();
}
