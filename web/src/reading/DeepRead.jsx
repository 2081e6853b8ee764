// The close-reading tab: the maker's long article, cleaned to a safe set of elements and
// rebuilt as React elements; time marks seek the player, links open in the browser.
import { createElement, useEffect, useState } from 'react';
import { ExternalLink } from 'lucide-react';
import { seekTo } from '../shared/appStore.js';
import { api, openUrl } from '../shared/bridge.js';
import { text, useLang } from '../shared/i18n.js';
import { ReadingPlaceholder } from '../shared/pieces.jsx';
import { ReadAloudButton } from '../ai/pieces.jsx';
import { clockSeconds, sanitizeArticle, spokenText } from './sanitize.js';

const VOID = new Set(['br', 'hr']);

function build(nodes, keyBase = '') {
  return nodes.map((n, i) => {
    const key = `${keyBase}${i}`;
    if ('text' in n) return n.text;
    const props = { key, ...n.attrs };
    return createElement(n.tag, props, VOID.has(n.tag) ? undefined : build(n.children, `${key}.`));
  });
}

export async function fetchArticle(episodeId) {
  try {
    const blob = await api.getBlob(episodeId, 'deep-read');
    if (typeof blob === 'string' && blob.trim()) return blob;
  } catch {
    // The site's answer is the other source.
  }
  try {
    const detail = await api.morvelDetail(episodeId);
    return typeof detail?.deepRead === 'string' && detail.deepRead.trim() ? detail.deepRead : null;
  } catch {
    return null;
  }
}

export function onArticleClick(e) {
  const el = e.target instanceof Element ? e.target : null;
  const link = el?.closest('a');
  if (link) {
    e.preventDefault();
    const href = link.getAttribute('href');
    if (href) openUrl(href).catch(() => {});
    return;
  }
  const mark = el?.closest('[data-t]');
  if (mark) seekTo(clockSeconds(mark.getAttribute('data-t')));
}

export default function DeepRead({ episode, fallback = null, onMissing }) {
  useLang();
  const [state, setState] = useState({ id: null, tree: null, loading: true });
  useEffect(() => {
    let alive = true;
    setState({ id: episode.id, tree: null, loading: true });
    fetchArticle(episode.id).then((html) => {
      if (!alive) return;
      const tree = html ? sanitizeArticle(html) : null;
      setState({ id: episode.id, tree, loading: false });
      if (!tree) onMissing?.();
    });
    return () => {
      alive = false;
    };
  }, [episode.id]);
  if (state.loading) {
    return (
      <div aria-label={text('正在加载精读')} role="status">
        <ReadingPlaceholder />
      </div>
    );
  }
  if (!state.tree) return fallback;
  return (
    <div className="deep">
      <div className="deep-head">
        <span className="deep-badge" title={text('AI 基于完整访谈改写的中文长文，不是逐字翻译')}>
          {text('岚舟精读')}
        </span>
        <ReadAloudButton source={() => spokenText(state.tree)} title={text('用豆包语音朗读精读全文')} />
        {episode.link && (
          <button type="button" className="btn small" onClick={() => openUrl(episode.link).catch(() => {})}>
            <ExternalLink size={14} /> {text('在网页中打开')}
          </button>
        )}
      </div>
      <div className="deep-body" onClick={onArticleClick}>
        {build(state.tree)}
      </div>
    </div>
  );
}
