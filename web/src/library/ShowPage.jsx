// The page of a subscribed show: its head, description, actions, search and episodes.
import { useEffect, useMemo, useRef, useState } from 'react';
import { BookOpen, Ellipsis, ListMusic, Loader2, RefreshCw, Search, X } from 'lucide-react';
import { appStore, askConfirm } from '../shared/appStore.js';
import { api, errorMessage } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { markText, text, useDisplayTranslation, useLang } from '../shared/i18n.js';
import { htmlToText } from '../shared/format.js';
import { deepEntryFor, titleWithChinese } from '../shared/catalogue/discover.js';
import { isFinished } from './episodes.js';
import { inMonth } from './months.js';
import { playList } from './play.js';
import { useLoad } from './useLoad.js';
import { Cover, EmptyState, FlatDrawing } from '../shared/pieces.jsx';
import { EpisodeList, EpisodeRow } from './EpisodeList.jsx';
import { MonthFilter, useMonthFilter } from './MonthFilter.jsx';
import { AlsoOnLink, YouTubeSubscribeButton } from './Promo.jsx';

const KIND_LABEL = { youtube: markText('YouTube 频道'), xiaoyuzhou: markText('小宇宙') };
const FILTERS = [
  ['all', markText('全部')],
  ['unplayed', markText('未听')],
  ['subs', markText('有字幕')],
];
const FILTER_TEST = {
  all: () => true,
  unplayed: (ep) => (Number(ep.progress) || 0) < 5,
  subs: (ep) => !!(ep.hasTranscript || ep.transcriptUrl),
};

export function ShowHead({ cover, kicker, title, children }) {
  const looked = useDisplayTranslation(title);
  const { zh, orig } = titleWithChinese(title, () => looked);
  return (
    <div className="show-head">
      <Cover show={{ title: orig, cover }} size={120} variant="big" />
      <div className="show-head-body">
        <div className="kicker">{kicker}</div>
        <h1 className="show-title">{zh ?? orig}</h1>
        {(zh || orig !== title) && <div className="muted show-full-title">{title}</div>}
        {children}
      </div>
    </div>
  );
}

function Description({ raw }) {
  useLang();
  const plain = useMemo(() => htmlToText(raw ?? '').trim().slice(0, 1500), [raw]);
  const tr = useDisplayTranslation(plain);
  const [open, setOpen] = useState(false);
  const [original, setOriginal] = useState(false);
  if (!plain) return null;
  const shown = tr && !original ? tr : plain;
  return (
    <div className="show-desc">
      <p className={`desc${open ? '' : ' clamp3'}`}>{shown}</p>
      <div className="desc-actions">
        <button type="button" className="link-btn" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? text('收起') : text('展开')}
        </button>
        {tr && (
          <button type="button" className="link-btn" onClick={() => setOriginal(!original)}>
            {original ? text('看中文') : text('查看原文')}
          </button>
        )}
      </div>
    </div>
  );
}

function MoreMenu({ show }) {
  useLang();
  const [open, setOpen] = useState(false);
  const ref = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const close = (e) => {
      if (!ref.current?.contains(e.target)) setOpen(false);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [open]);
  const remove = async () => {
    setOpen(false);
    const ok = await askConfirm({
      title: text('取消订阅「{name}」？', { name: show.title }),
      message: text('已生成的字幕、精读和收听进度会保留。'),
      ok: text('取消订阅'),
      danger: true,
    });
    if (!ok) return;
    const store = appStore.getState();
    try {
      await api.removeShow(show.id);
      await store.reloadShows().catch(() => {});
      store.go({ kind: 'latest' });
    } catch (e) {
      store.notify(errorMessage(e));
    }
  };
  return (
    <div className="menu-wrap" ref={ref}>
      <button type="button" className="btn" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Ellipsis size={16} />
        {text('更多')}
      </button>
      {open && (
        <div className="menu" role="menu">
          <button type="button" role="menuitem" className="menu-item danger" onClick={remove}>
            {text('取消订阅')}
          </button>
        </div>
      )}
    </div>
  );
}

function ShowSearch({ value, setValue, inputRef }) {
  useLang();
  return (
    <div className="show-search">
      <Search size={14} aria-hidden="true" />
      <input
        ref={inputRef}
        value={value}
        placeholder={text('搜索本节目（⌘F）')}
        aria-label={text('搜索本节目的单集、简介和字幕')}
        spellCheck={false}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            setValue('');
            e.currentTarget.blur();
          }
        }}
      />
      {value && (
        <button
          type="button"
          className="icon-btn small"
          aria-label={text('清除搜索')}
          title={text('清除搜索')}
          onClick={() => {
            setValue('');
            inputRef.current?.focus();
          }}
        >
          <X size={13} />
        </button>
      )}
    </div>
  );
}

// Search inside the show 180 ms after the text last changed; only the latest counts.
function useShowSearch(showId, value) {
  const [answer, setAnswer] = useState(null);
  useEffect(() => {
    const q = value.trim();
    if (!q) {
      setAnswer(null);
      return undefined;
    }
    let alive = true;
    const timer = setTimeout(() => {
      api.searchShow(showId, q).then(
        (hits) => alive && setAnswer({ q, hits: Array.isArray(hits) ? hits : [] }),
        () => alive && setAnswer({ q, hits: [] }),
      );
    }, 180);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [showId, value]);
  return answer;
}

export default function ShowPage({ id }) {
  useLang();
  const show = useStore(appStore, (s) => s.shows.find((x) => x.id === id));
  const promo = useStore(appStore, (s) => s.settings.youtubePromo !== false);
  const [round, setRound] = useState(0);
  const list = useLoad(() => api.listEpisodes(id), [id, round]);
  const [filter, setFilter] = useState('all');
  const months = useMonthFilter();
  const [query, setQuery] = useState('');
  const [checking, setChecking] = useState(false);
  const searchRef = useRef(null);
  const answer = useShowSearch(id, query);

  useEffect(() => {
    const onKey = (e) => {
      if ((e.metaKey || e.ctrlKey) && !e.altKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        searchRef.current?.focus();
        searchRef.current?.select();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (!show) return null;
  const episodes = list.data ?? null;
  const filtered = episodes ? episodes.filter(FILTER_TEST[filter]) : undefined;
  const shownEpisodes = filtered ? inMonth(filtered, months.selected) : undefined;
  const playable = (shownEpisodes ?? []).filter((ep) => (ep.audioUrl || ep.videoId) && !isFinished(ep));
  const deep = show.kind !== 'morvel' ? deepEntryFor(show.title) : null;
  const kicker = [text(KIND_LABEL[show.kind] ?? markText('播客')), show.author && show.author !== show.title ? show.author : null]
    .filter(Boolean)
    .join(' · ');

  const check = async () => {
    setChecking(true);
    const store = appStore.getState();
    try {
      await api.refreshShow(id);
      setRound((r) => r + 1);
      await store.reloadShows().catch(() => {});
    } catch (e) {
      store.notify(errorMessage(e));
    } finally {
      setChecking(false);
    }
  };

  const transcriptHit = answer?.hits.some((h) => h.field === 'transcript');
  return (
    <div className="show-page">
      <ShowHead cover={show.cover} kicker={kicker} title={show.title}>
        <Description raw={show.description} />
        <div className="show-actions">
          {promo && <YouTubeSubscribeButton feedUrl={show.feedUrl} small />}
          <button type="button" className="btn" disabled={checking} onClick={check}>
            {checking ? <Loader2 size={15} className="spin" /> : <RefreshCw size={15} />}
            {text('检查更新')}
          </button>
          {playable.length > 1 && (
            <button
              type="button"
              className="btn"
              title={text('按列表顺序连着播放没听完的 {n} 集', { n: playable.length })}
              onClick={() => playList(playable)}
            >
              <ListMusic size={15} />
              {text('播放全部')}
            </button>
          )}
          <MoreMenu show={show} />
          {promo && <AlsoOnLink feedUrl={show.feedUrl} />}
        </div>
      </ShowHead>
      {deep && (
        <div
          className="deep-hint"
          role="button"
          tabIndex={0}
          onClick={() => appStore.getState().go({ kind: 'channel', input: deep.input })}
          onKeyDown={(e) => {
            if (e.key === 'Enter') appStore.getState().go({ kind: 'channel', input: deep.input });
          }}
        >
          <BookOpen size={16} />
          <b>{text('这档节目有岚舟精读版')}</b>
          <span className="muted">{text('中文标题、每期精读长文和原文文稿，点击查看')}</span>
        </div>
      )}
      <div className="list-head">
        <h2>{answer ? text('搜索结果') : text('全部单集')}</h2>
        <ShowSearch value={query} setValue={setQuery} inputRef={searchRef} />
        {!answer && (
          <div className="seg" role="group">
            {FILTERS.map(([k, label]) => (
              <button key={k} type="button" className={`seg-btn${filter === k ? ' on' : ''}`} aria-pressed={filter === k} onClick={() => setFilter(k)}>
                {text(label)}
              </button>
            ))}
          </div>
        )}
      </div>
      {answer ? (
        answer.hits.length ? (
          <div className="ep-list">
            <div className="muted small search-count">
              {text('找到 {n} 集', { n: answer.hits.length })}
              {transcriptHit && ` · ${text('点字幕匹配会从那一句开始播放')}`}
            </div>
            {answer.hits.map((h, i) => (
              <EpisodeRow key={`${h.episode.id}-${i}`} ep={h.episode} hit={h} query={answer.q} />
            ))}
          </div>
        ) : (
          <EmptyState drawing={<FlatDrawing />} title={text('没有找到「{q}」', { q: answer.q })} note={text('搜索范围是标题、简介和已有字幕的单集')} />
        )
      ) : (
        <>
          {filtered && <MonthFilter episodes={filtered} filter={months} />}
          <EpisodeList episodes={shownEpisodes} error={list.error} onRetry={list.retry} />
        </>
      )}
    </div>
  );
}
