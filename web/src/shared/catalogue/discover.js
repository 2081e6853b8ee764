// Recommended shows and the rules for how a show's name is shown.
import { isChineseUi, isMostlyChinese, markText, text } from '../i18n.js';
import { CATALOGUE_ROWS } from './rows.js';

export { MAKER_RSS } from './rows.js';

export const DISCOVER_TOPICS = [
  markText('岚舟精读'),
  markText('AI 前沿'),
  markText('AI 工程'),
  markText('创业投资'),
  markText('产品与增长'),
  markText('科技评论'),
  markText('中文播客'),
  markText('人文社科'),
  markText('个人成长'),
];

// The maker's own podcast first, then shows of other publishers.
export const DISCOVER_CATALOGUE = CATALOGUE_ROWS;

const SEPARATORS = /\s*(?::|：|\||｜|—|–| - )\s*/;

export function catalogueTitleKey(title) {
  const whole = String(title ?? '');
  let head = whole.split(SEPARATORS)[0] ?? '';
  head = head.replace(/^["'“‘「『]/, '').replace(/["'”’」』]$/, '').trim();
  return [...head].length < 2 ? whole.trim() : head;
}

function entryForTitle(title) {
  const key = catalogueTitleKey(title);
  return DISCOVER_CATALOGUE.find(
    (e) =>
      e.title === title ||
      catalogueTitleKey(e.title) === key ||
      e.by === title ||
      (e.channel && e.channel === title),
  );
}

export function showDisplayName(title) {
  const e = entryForTitle(title);
  if (e && isChineseUi()) return text(e.zh);
  return catalogueTitleKey(title);
}

export const catalogueName = (e) => (isChineseUi() ? text(e.zh) : e.title);
export const catalogueSubtitle = (e) => (isChineseUi() && e.zh !== e.title ? e.title : e.by);

export function normalizeFeedUrl(u) {
  return String(u ?? '')
    .trim()
    .replace(/^https?:\/\//i, '')
    .replace(/\/+$/, '')
    .toLowerCase();
}
export const sameFeed = (a, b) => normalizeFeedUrl(a) === normalizeFeedUrl(b);

export function isCatalogueSubscribed(entry, shows) {
  return (shows || []).some((s) => {
    if (sameFeed(s.feedUrl, entry.input)) return true;
    if (entry.deep) return false;
    return (
      s.title === entry.title ||
      catalogueTitleKey(s.title) === catalogueTitleKey(entry.title) ||
      (entry.channel && s.title === entry.channel)
    );
  });
}

export function deepEntryFor(title) {
  const key = catalogueTitleKey(title);
  return DISCOVER_CATALOGUE.find(
    (e) => e.deep && (e.title === title || catalogueTitleKey(e.title) === key),
  );
}

const NAME_LIKE = /^[\u3400-\u9fff]{1,8}(·[\u3400-\u9fff]{1,8})+$/;

export function titleWithChinese(title, translate) {
  const orig = catalogueTitleKey(title);
  if (!isChineseUi() || isMostlyChinese(orig)) return { orig };
  const e = DISCOVER_CATALOGUE.find((x) => x.title === title || catalogueTitleKey(x.title) === orig);
  let zh = e ? text(e.zh) : translate?.(orig);
  if (!e && zh && NAME_LIKE.test(zh)) zh = undefined;
  return zh && zh !== orig ? { zh, orig } : { orig };
}
