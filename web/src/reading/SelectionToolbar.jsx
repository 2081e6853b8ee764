// The floating toolbar over selected text in the reading areas: copy with the source,
// a quick translation, and the quote poster.
import { Suspense, lazy, useCallback, useEffect, useRef, useState } from 'react';
import { Copy, Image as ImageIcon, Languages, Loader2 } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { api } from '../shared/bridge.js';
import { text, useLang } from '../shared/i18n.js';
import { collapseBlanks, copiedText, toolbarPlace, translateTarget, writeClipboardText } from './selection.js';

const PosterDialog = lazy(() => import('../poster/PosterDialog.jsx'));

export const READING_AREAS = '.deep-body, .lines, .notes-body, .chat-scroll, .summary';
export const SHOW_DELAY_MS = 220;

async function episodeOnView() {
  const { view, current } = appStore.getState();
  if (view?.kind === 'episode' && view.id) {
    try {
      const ep = await api.getEpisode(view.id);
      if (ep) return ep;
    } catch {
      // The player's episode serves instead.
    }
  }
  return current ?? null;
}

// Nothing for a selection inside a dialog, nor for one left behind a modal dialog (such as
// the poster's own, which opens with the quote still selected).
export function selectionMayShow(el, doc = document) {
  return !el.closest('[role="dialog"]') && !doc.querySelector('[aria-modal="true"]');
}

function timeOfRow(node) {
  const el = node instanceof Element ? node : node?.parentElement;
  const row = el?.closest('.line');
  const t = row?.querySelector('.line-time')?.textContent?.trim();
  return t || null;
}

export default function SelectionToolbar() {
  useLang();
  const [bar, setBar] = useState(null);
  const [bubble, setBubble] = useState(null);
  const [poster, setPoster] = useState(null);
  const self = useRef(null);
  const posterOpen = useRef(false);

  useEffect(() => {
    let timer = null;
    const check = () => {
      timer = null;
      const sel = document.getSelection();
      if (!sel || sel.isCollapsed || sel.rangeCount === 0) {
        setBar(null);
        setBubble(null);
        return;
      }
      const t = collapseBlanks(sel.toString());
      const range = sel.getRangeAt(0);
      const anc = range.commonAncestorContainer;
      const el = anc instanceof Element ? anc : anc.parentElement;
      if (
        [...t].length < 4 ||
        !el?.closest(READING_AREAS) ||
        (self.current && self.current.contains(el)) ||
        posterOpen.current ||
        !selectionMayShow(el)
      ) {
        setBar(null);
        return;
      }
      const place = toolbarPlace(range.getBoundingClientRect(), window.innerWidth);
      setBubble(null);
      setBar({ text: t, ...place, ts: timeOfRow(range.startContainer) });
    };
    const onChange = () => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(check, SHOW_DELAY_MS);
    };
    document.addEventListener('selectionchange', onChange);
    return () => {
      document.removeEventListener('selectionchange', onChange);
      if (timer !== null) clearTimeout(timer);
    };
  }, []);

  const copy = () => {
    const { text: quote, ts } = bar;
    writeClipboardText(episodeOnView().then((ep) => copiedText(quote, ep, ts))).then(
      () => appStore.getState().notify(text('已复制，带出处')),
      () => appStore.getState().notify(text('复制失败')),
    );
  };
  const translate = async () => {
    setBubble('…');
    try {
      const out = await api.translateTexts([bar.text], translateTarget(bar.text));
      const first = Array.isArray(out) ? out[0] : '';
      setBubble(first ? String(first) : text('没有翻译结果'));
    } catch {
      setBubble(text('翻译服务暂时连不上，稍后再试'));
    }
  };
  const openPoster = () => {
    posterOpen.current = true;
    setPoster({ text: bar.text, ts: bar.ts });
    setBar(null);
    setBubble(null);
  };
  const closePoster = useCallback(() => {
    posterOpen.current = false;
    setPoster(null);
  }, []);

  return (
    <>
      {bar && (
        <div
          ref={self}
          className={`sel-bar${bar.below ? ' below' : ''}`}
          role="toolbar"
          aria-label={text('选中文字操作')}
          style={{ left: bar.x, top: bar.y }}
          onMouseDown={(e) => e.preventDefault()}
        >
          <div className="sel-buttons">
            <button type="button" onClick={copy}>
              <Copy size={14} /> {text('复制')}
            </button>
            <button type="button" onClick={translate}>
              <Languages size={14} /> {text('翻译')}
            </button>
            <button type="button" onClick={openPoster}>
              <ImageIcon size={14} /> {text('生成海报')}
            </button>
          </div>
          {bubble && (
            <div className="sel-bubble" role="status">
              {bubble === '…' ? <Loader2 className="spin" size={14} /> : bubble}
            </div>
          )}
        </div>
      )}
      {poster && (
        <Suspense fallback={null}>
          <PosterDialog text={poster.text} ts={poster.ts} getEpisode={episodeOnView} onClose={closePoster} />
        </Suspense>
      )}
    </>
  );
}
