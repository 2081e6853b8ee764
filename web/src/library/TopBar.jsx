// The top bar: back, and the one box that takes a link to subscribe or a show name to search.
import { useEffect, useRef, useState } from 'react';
import { ArrowLeft, Link2, Loader2, Search } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { api, errorMessage } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { markText, platformKeys, text, useLang } from '../shared/i18n.js';
import { sameFeed } from '../shared/catalogue/discover.js';
import { directoryCountry, looksLikeLink } from './links.js';
import { subscribe } from './subscribe.js';
import { Cover, SeekDrawing, TranslatedText } from '../shared/pieces.jsx';

const PLACEHOLDERS = [
  markText('粘贴 YouTube / 小宇宙 / 播客链接，或搜索节目名'),
  markText('粘贴一个 YouTube 视频链接，直接看双语字幕'),
  markText('试试搜索「Lex Fridman」或「张小珺」'),
];
const placeholder = PLACEHOLDERS[Math.floor(Math.random() * PLACEHOLDERS.length)];

// Directory search 300 ms after the text last changed; only the latest text counts.
export function useDirectorySearch(value, limit) {
  const [state, setState] = useState({ results: null, searching: false });
  useEffect(() => {
    const term = value.trim();
    if (!term || looksLikeLink(term)) {
      setState({ results: null, searching: false });
      return undefined;
    }
    let alive = true;
    const timer = setTimeout(() => {
      setState((s) => ({ ...s, searching: true }));
      api.searchPodcasts(term, directoryCountry(term)).then(
        (r) => alive && setState({ results: (Array.isArray(r) ? r : []).slice(0, limit), searching: false }),
        () => alive && setState({ results: [], searching: false }),
      );
    }, 300);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [value, limit]);
  return state;
}

// Opens what an add answered: the new show's page, or the single episode.
export function openAnswer(answer) {
  const { go, openEpisode } = appStore.getState();
  if (answer.show) go({ kind: 'show', id: answer.show.id });
  else if (answer.episode) openEpisode(answer.episode);
}

export function ResultRows({ results, shows, adding, onAdd }) {
  useLang();
  return results.map((r) => {
    const subscribed = shows.some((s) => sameFeed(s.feedUrl, r.feedUrl));
    return (
      <div className="result-row" key={r.feedUrl}>
        <Cover show={r} size={40} />
        <div className="result-body">
          <TranslatedText text={r.title} as="div" className="result-title" />
          {r.author && <div className="muted small">{r.author}</div>}
        </div>
        {subscribed ? (
          <span className="muted small">{text('已订阅')}</span>
        ) : (
          <button
            type="button"
            className="btn small"
            disabled={adding !== null}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => onAdd(r.feedUrl)}
          >
            {adding === r.feedUrl ? <Loader2 size={14} className="spin" /> : text('订阅')}
          </button>
        )}
      </div>
    );
  });
}

function SearchBox() {
  useLang();
  const shows = useStore(appStore, (s) => s.shows);
  const [value, setValue] = useState('');
  const [focused, setFocused] = useState(false);
  const [adding, setAdding] = useState(null);
  const box = useRef(null);
  const blurTimer = useRef(null);
  const { results, searching } = useDirectorySearch(value, 8);
  const link = looksLikeLink(value);

  useEffect(() => {
    const onKey = (e) => {
      if ((e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'l') {
        e.preventDefault();
        box.current?.focus();
        box.current?.select();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      clearTimeout(blurTimer.current);
    };
  }, []);

  const add = async (input) => {
    if (!input || adding !== null) return;
    setAdding(input);
    try {
      const answer = await subscribe(input);
      setValue('');
      box.current?.blur();
      openAnswer(answer);
    } catch (e) {
      appStore.getState().notify(errorMessage(e));
    } finally {
      setAdding(null);
    }
  };

  const onKeyDown = (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (link) add(value.trim());
      else if (results?.length) add(results[0].feedUrl);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setValue('');
      box.current?.blur();
    }
  };

  const busy = searching || adding !== null;
  return (
    <div className="topbar-search">
      <span className="search-icon" aria-hidden="true">
        {link ? <Link2 size={16} /> : <Search size={16} />}
      </span>
      <input
        ref={box}
        className="search-input"
        type="text"
        value={value}
        placeholder={text(placeholder)}
        aria-label={text(placeholder)}
        spellCheck={false}
        autoComplete="off"
        onChange={(e) => setValue(e.target.value)}
        onFocus={() => {
          clearTimeout(blurTimer.current);
          setFocused(true);
        }}
        onBlur={() => {
          blurTimer.current = setTimeout(() => setFocused(false), 150);
        }}
        onKeyDown={onKeyDown}
      />
      <span className="search-side">
        {busy ? (
          <Loader2 size={15} className="spin" aria-label={text('正在加载')} />
        ) : link ? (
          <span className="muted small">{text('回车订阅')}</span>
        ) : !value && !focused ? (
          <kbd title={text('按 ⌘L 搜索')}>{platformKeys('⌘L')}</kbd>
        ) : null}
      </span>
      {focused && results && (
        <div className="search-drop">
          {results.length === 0 ? (
            <div className="search-none">
              <SeekDrawing />
              <span>{text('没有找到，换个关键词试试')}</span>
            </div>
          ) : (
            <ResultRows results={results} shows={shows} adding={adding} onAdd={add} />
          )}
        </div>
      )}
    </div>
  );
}

export default function TopBar() {
  useLang();
  const canBack = useStore(appStore, (s) => s.history.length > 0);
  return (
    <header className="topbar">
      <button
        type="button"
        className="icon-btn"
        disabled={!canBack}
        aria-label={text('返回')}
        title={text('返回')}
        onClick={() => appStore.getState().back()}
      >
        <ArrowLeft size={18} />
      </button>
      <SearchBox />
      <div className="topbar-drag" />
    </header>
  );
}
