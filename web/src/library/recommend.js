// Shows from the catalogue recommended by what the user listens to.
import { DISCOVER_CATALOGUE, isCatalogueSubscribed } from '../shared/catalogue/discover.js';

const matchKey = (s) => String(s ?? '').split(/[|｜:：]/)[0].trim().toLowerCase();

export function matchCatalogue(title, feedUrl, catalogue = DISCOVER_CATALOGUE) {
  const feed = feedUrl ? String(feedUrl).toLowerCase().replace(/^https?:\/\//, '') : '';
  const key = matchKey(title);
  return (
    catalogue.find(
      (e) =>
        (feed && String(e.input).toLowerCase().includes(feed)) ||
        e.title === title ||
        (key && matchKey(e.title) === key) ||
        e.by === title ||
        (e.channel && e.channel === title),
    ) ?? null
  );
}

export function recommendShows(shows, recent, favourites, downloaded, count = 8, catalogue = DISCOVER_CATALOGUE) {
  const weights = new Map();
  const add = (title, w) => {
    if (!title) return;
    weights.set(title, (weights.get(title) ?? 0) + w);
  };
  for (const s of shows ?? []) add(s.title, 1);
  for (const ep of (recent ?? []).filter((e) => (Number(e.progress) || 0) > 60).slice(0, 30)) add(ep.showTitle, 2);
  for (const ep of favourites ?? []) add(ep.showTitle, 2);
  for (const ep of downloaded ?? []) add(ep.showTitle, 1.5);

  const topicWeight = new Map();
  const sources = [];
  for (const [title, weight] of weights) {
    const feed = (shows ?? []).find((s) => s.title === title)?.feedUrl;
    const entry = matchCatalogue(title, feed, catalogue);
    if (!entry) continue;
    sources.push({ title, weight, topics: entry.topics, order: sources.length });
    for (const t of entry.topics) topicWeight.set(t, (topicWeight.get(t) ?? 0) + weight);
  }

  const candidates = catalogue.filter((e) => !isCatalogueSubscribed(e, shows));
  if (topicWeight.size === 0) return candidates.filter((e) => e.deep).slice(0, count).map((pick) => ({ pick }));

  const scored = candidates
    .map((e, i) => ({ e, i, score: e.topics.reduce((n, t) => n + (topicWeight.get(t) ?? 0), 0) + (e.deep ? 0.5 : 0) }))
    .filter((c) => c.score > 0.5)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .slice(0, count);

  const used = new Map();
  return scored.map(({ e }) => {
    let best = null;
    for (const s of sources) {
      const shared = s.topics.filter((t) => e.topics.includes(t)).length;
      if (shared === 0) continue;
      const cand = { s, shared, uses: used.get(s.title) ?? 0 };
      if (
        !best ||
        cand.shared > best.shared ||
        (cand.shared === best.shared &&
          (cand.uses < best.uses ||
            (cand.uses === best.uses && (s.weight > best.s.weight || (s.weight === best.s.weight && s.order < best.s.order)))))
      ) {
        best = cand;
      }
    }
    if (!best) return { pick: e };
    used.set(best.s.title, best.uses + 1);
    return { pick: e, because: best.s.title };
  });
}
