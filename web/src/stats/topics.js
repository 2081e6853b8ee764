// The topic of a show title from the discover catalogue.
import { DISCOVER_CATALOGUE } from '../shared/catalogue/discover.js';
import { markText } from '../shared/i18n.js';

export function topicOf(showTitle, catalogue = DISCOVER_CATALOGUE) {
  const t = showTitle ?? '';
  const head = [...t].slice(0, 12).join('').toLowerCase();
  const entry = catalogue.find(
    (e) =>
      e.title === t ||
      e.by === t ||
      e.zh === t ||
      (t && String(e.title ?? '').toLowerCase().startsWith(head)),
  );
  return entry?.topics?.find((x) => x !== '岚舟精读') ?? markText('其他');
}
