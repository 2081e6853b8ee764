// Episode lists of every list view: rows with tags and search hits, date groups, cards.
import { Fragment, memo, useState } from 'react';
import { Download, Play, RotateCw } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { downloadsStore } from '../listening/downloadsStore.js';
import { useStore } from '../shared/store.js';
import { text, useDisplayTranslation, useLang } from '../shared/i18n.js';
import { formatClock, formatDuration, formatRelativeDate } from '../shared/format.js';
import {
  groupByDate,
  hasSubtitles,
  isFinished,
  minutesLeft,
  shownProgress,
  subtitleMarks,
} from './episodes.js';
import { playFrom, playList, requestPlay } from './play.js';
import { EmptyState, FlatDrawing, LateNightNote, ListPlaceholder, ShowName } from '../shared/pieces.jsx';

const THUMB_HOST = 'https://i.ytimg.com';

// Each search word matched literally, without regard to case, wrapped in a mark.
export function Highlight({ text: value, words }) {
  const s = String(value ?? '');
  const list = (words ?? []).filter(Boolean);
  if (!list.length || !s) return s;
  const re = new RegExp(`(${list.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})`, 'gi');
  return s.split(re).map((part, i) => (i % 2 === 1 ? <mark key={i}>{part}</mark> : <Fragment key={i}>{part}</Fragment>));
}

export const searchWords = (q) => String(q ?? '').trim().split(/\s+/).filter(Boolean);

function Thumb({ ep, wide }) {
  const [src, setSrc] = useState(ep.cover || null);
  const [fellBack, setFellBack] = useState(false);
  const onError = () => {
    if (ep.videoId && !fellBack) {
      setFellBack(true);
      setSrc(`${THUMB_HOST}/vi/${ep.videoId}/mqdefault.jpg`);
    } else setSrc(null);
  };
  const pct = shownProgress(ep);
  return (
    <span className={`ep-thumb${wide ? ' wide' : ''}`}>
      {src && !wide && <img className="blur" src={src} alt="" aria-hidden="true" loading="lazy" />}
      {src ? <img src={src} alt="" loading="lazy" onError={onError} /> : <span className="ep-thumb-ph" aria-hidden="true" />}
      {ep.videoId && ep.duration > 0 && <span className="ep-len">{formatClock(ep.duration)}</span>}
      {pct > 0 && (
        <span className="ep-bar">
          <span style={{ width: `${pct}%` }} />
        </span>
      )}
    </span>
  );
}

function Tags({ ep }) {
  const saved = useStore(downloadsStore, (s) => !!s.saved[ep.id]);
  const active = useStore(downloadsStore, (s) => (ep.id in s.active ? s.active[ep.id] : undefined));
  const pct = shownProgress(ep);
  const tags = [];
  if (saved)
    tags.push(
      <span key="dl" className="tag ok">
        <Download size={11} />
        {text('已下载')}
      </span>,
    );
  else if (active !== undefined)
    tags.push(
      <span key="dling" className="tag">
        {typeof active === 'number' ? text('下载中 {pct}%', { pct: Math.round(active * 100) }) : text('下载中')}
      </span>,
    );
  if (ep.deep) tags.push(<span key="deep" className="tag accent">{text('精读')}</span>);
  if (ep.hasTranscript) tags.push(<span key="sub" className="tag">{text('字幕')}</span>);
  if (ep.videoId) tags.push(<span key="video" className="tag">{text('视频')}</span>);
  if (pct > 0 && pct < 97)
    tags.push(
      <span key="left" className="tag progress">
        <span className="ep-progress-bar">
          <span style={{ width: `${pct}%` }} />
        </span>
        {text('剩 {n} 分钟', { n: minutesLeft(ep) })}
      </span>,
    );
  if (pct >= 97) tags.push(<span key="done" className="tag">{text('已听完')}</span>);
  return tags.length ? <div className="ep-tags">{tags}</div> : null;
}

function Title({ title, words }) {
  const tr = useDisplayTranslation(title);
  return (
    <div className="ep-title">
      <Highlight text={tr || title} words={words} />
      {tr && tr !== title && (
        <span className="orig-line">
          <Highlight text={title} words={words} />
        </span>
      )}
    </div>
  );
}

export const EpisodeRow = memo(function EpisodeRow({ ep, showNames, hit, query }) {
  useLang();
  const current = useStore(appStore, (s) => s.current?.id === ep.id);
  const words = searchWords(query);
  const open = () => {
    if (hit?.time !== null && hit?.time !== undefined) playFrom(ep, hit.time);
    else appStore.getState().openEpisode(ep);
  };
  const wide = !!ep.videoId;
  return (
    <div
      role="button"
      tabIndex={0}
      className={`ep-row${current ? ' current' : ''}${isFinished(ep) ? ' finished' : ''}`}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === 'Enter') open();
      }}
    >
      <Thumb ep={ep} wide={wide} />
      <div className="ep-body">
        <div className="ep-meta">
          {showNames && ep.showId !== 'single' && ep.showTitle && <ShowName title={ep.showTitle} inline />}
          <span>{formatRelativeDate(ep.published)}</span>
          {ep.duration > 0 && <span>{formatDuration(ep.duration)}</span>}
        </div>
        <Title title={ep.title} words={words} />
        {hit && hit.field !== 'title' && (
          <div className="ep-hit">
            <span className="ep-hit-where">
              {hit.field === 'transcript' ? (
                <>
                  <Play size={11} />
                  {text('字幕')} {formatClock(hit.time ?? 0)}
                </>
              ) : (
                text('简介')
              )}
            </span>
            <span className="ep-hit-snippet">
              <Highlight text={hit.snippet} words={words} />
            </span>
          </div>
        )}
        <Tags ep={ep} />
      </div>
    </div>
  );
});

// A failed list: its message and a way to ask again.
export function ListError({ message, onRetry }) {
  useLang();
  return (
    <div className="list-error" role="alert">
      <span>{message}</span>
      <button type="button" className="btn small" onClick={onRetry}>
        <RotateCw size={14} />
        {text('重试')}
      </button>
    </div>
  );
}

export function EpisodeList({ episodes, showNames = false, grouped = true, error, onRetry }) {
  useLang();
  if (error) return <ListError message={error} onRetry={onRetry} />;
  if (!episodes) return <ListPlaceholder />;
  if (episodes.length === 0)
    return (
      <EmptyState drawing={<FlatDrawing />} title={text('这里还没有内容')} note={text('新的内容到了，会出现在这里')}>
        <LateNightNote />
      </EmptyState>
    );
  if (!grouped)
    return (
      <div className="ep-list">
        {episodes.map((ep) => (
          <EpisodeRow key={ep.id} ep={ep} showNames={showNames} />
        ))}
      </div>
    );
  return (
    <div className="ep-list">
      {groupByDate(episodes).map((g, i) => (
        <section key={`${g.label}-${i}`} className="ep-group">
          <h3 className="ep-group-head">{g.label}</h3>
          {g.episodes.map((ep) => (
            <EpisodeRow key={ep.id} ep={ep} showNames={showNames} />
          ))}
        </section>
      ))}
    </div>
  );
}

export function EpisodeCard({ ep, wide }) {
  useLang();
  const marked = useStore(subtitleMarks, (s) => s.marked);
  const tr = useDisplayTranslation(ep.title);
  const pct = shownProgress(ep);
  const open = () => appStore.getState().openEpisode(ep);
  return (
    <div className={`ep-card${wide ? ' wide' : ''}`} onClick={open}>
      <div className="ep-card-thumb">
        <Thumb ep={{ ...ep, duration: ep.videoId ? ep.duration : 0 }} wide={!!ep.videoId} />
        {hasSubtitles(ep, marked) && <span className="badge">{text('有字幕')}</span>}
        <button
          type="button"
          className="ep-play"
          title={text('播放')}
          aria-label={text('播放')}
          onClick={(e) => {
            e.stopPropagation();
            playList([ep]);
          }}
        >
          <Play size={16} />
        </button>
      </div>
      <div className="ep-meta">
        {ep.showId !== 'single' && ep.showTitle && <ShowName title={ep.showTitle} inline />}
        <span>
          {pct > 0 && ep.duration > 0 ? text('剩 {n} 分钟', { n: minutesLeft(ep) }) : formatRelativeDate(ep.published)}
        </span>
      </div>
      <button type="button" className="card-open ep-title">
        {tr || ep.title}
      </button>
    </div>
  );
}

export function ContinueCard({ ep }) {
  useLang();
  const tr = useDisplayTranslation(ep.title);
  const pct = shownProgress(ep);
  const go = () => {
    appStore.getState().openEpisode(ep);
    requestPlay(ep.id);
  };
  return (
    <div
      role="button"
      tabIndex={0}
      className="continue-card"
      title={text('继续播放')}
      onClick={go}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          go();
        }
      }}
    >
      <Thumb ep={{ ...ep, duration: 0, progress: ep.progress }} wide={!!ep.videoId} />
      <div className="continue-body">
        <div className="continue-kicker">
          {text('继续收听')}
          {ep.showId !== 'single' && ep.showTitle && (
            <>
              {' · '}
              <ShowName title={ep.showTitle} inline />
            </>
          )}
        </div>
        <div className="continue-title">
          {tr || ep.title}
          {tr && tr !== ep.title && <span className="orig-line">{ep.title}</span>}
        </div>
        <span className="badge play">
          <Play size={12} />
          {text('继续播放')}
          {ep.duration > 0 && <span className="muted"> {text('还剩 {left} 分钟', { left: minutesLeft(ep) })}</span>}
        </span>
      </div>
      {pct > 0 && (
        <span className="ep-bar">
          <span style={{ width: `${pct}%` }} />
        </span>
      )}
    </div>
  );
}
