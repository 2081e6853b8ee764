// The home page: continue, up next, the latest episodes, recommendations and shows.
import { useEffect, useMemo, useState } from 'react';
import { appStore } from '../shared/appStore.js';
import { api } from '../shared/bridge.js';
import { downloadsStore } from '../listening/downloadsStore.js';
import { favoritesStore, loadFavorites } from '../listening/favoritesStore.js';
import { useStore } from '../shared/store.js';
import { text, useLang } from '../shared/i18n.js';
import { catalogueName, isCatalogueSubscribed, showDisplayName } from '../shared/catalogue/discover.js';
import { checkSharedSubtitles, hasSubtitles, isFinished, isInProgress, subtitleMarks } from './episodes.js';
import { recommendShows } from './recommend.js';
import { useLoad } from './useLoad.js';
import { Cover, EmptyState, ListPlaceholder, PhonesDrawing, ShowName } from '../shared/pieces.jsx';
import { SubscribeMark, useCatalogueSubscribe } from './SubscribeMark.jsx';
import { ContinueCard, EpisodeCard, EpisodeList, ListError } from './EpisodeList.jsx';
import { WelcomeCard } from './Promo.jsx';

// Episodes fetched one by one; failures and unknown ids are left out.
async function fetchEpisodes(ids) {
  const got = await Promise.all(ids.map((id) => api.getEpisode(id).catch(() => null)));
  return got.filter(Boolean);
}

export function useFavouriteEpisodes(limit) {
  const favorites = useStore(favoritesStore, (s) => s.favorites);
  const [episodes, setEpisodes] = useState(null);
  useEffect(() => {
    loadFavorites();
  }, []);
  useEffect(() => {
    let alive = true;
    const ids = favorites.map((f) => f.id);
    fetchEpisodes(limit ? ids.slice(0, limit) : ids).then((eps) => alive && setEpisodes(eps));
    return () => {
      alive = false;
    };
  }, [favorites, limit]);
  return { favorites, episodes };
}

function useDownloadedEpisodes() {
  const key = useStore(downloadsStore, (s) => Object.keys(s.saved).slice(0, 30).join('\n'));
  const [episodes, setEpisodes] = useState([]);
  useEffect(() => {
    let alive = true;
    fetchEpisodes(key ? key.split('\n') : []).then((eps) => alive && setEpisodes(eps));
    return () => {
      alive = false;
    };
  }, [key]);
  return episodes;
}

function RecommendationRow({ rec, shows, adding, onAdd }) {
  useLang();
  const e = rec.pick;
  const open = () => appStore.getState().go({ kind: 'channel', input: e.input });
  const why = rec.because ? text('因为你在听「{name}」', { name: showDisplayName(rec.because) }) : text(e.intro);
  return (
    <div className="rec-row" onClick={open}>
      <Cover show={{ title: catalogueName(e), cover: e.cover }} size={40} />
      <div className="rec-body">
        <button type="button" className="card-open rec-name">
          {catalogueName(e)}
        </button>
        <div className="muted small rec-why" title={why}>
          {why}
        </div>
      </div>
      <SubscribeMark entry={e} subscribed={isCatalogueSubscribed(e, shows)} adding={adding} onAdd={onAdd} />
    </div>
  );
}

function ShowTile({ show }) {
  const open = () => appStore.getState().go({ kind: 'show', id: show.id });
  return (
    <div
      className="show-tile"
      role="button"
      tabIndex={0}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === 'Enter') open();
      }}
    >
      <Cover show={show} size={56} />
      <ShowName title={show.title} />
    </div>
  );
}

export default function HomePage() {
  useLang();
  const shows = useStore(appStore, (s) => s.shows);
  const welcome = useStore(appStore, (s) => s.welcome);
  const settingUp = useStore(appStore, (s) => s.settingUp);
  const marked = useStore(subtitleMarks, (s) => s.marked);
  const latest = useLoad(() => api.listEpisodes(undefined, 200), [shows]);
  const recent = useLoad(() => api.recentEpisodes(), [shows]);
  const { favorites, episodes: favEpisodes } = useFavouriteEpisodes(30);
  const downloaded = useDownloadedEpisodes();
  const [expanded, setExpanded] = useState(false);
  const [rows, setRows] = useState(40);
  const [adding, addRec] = useCatalogueSubscribe();

  const latestList = Array.isArray(latest.data) ? latest.data : null;
  const recentList = Array.isArray(recent.data) ? recent.data : [];
  useEffect(() => {
    if (latestList) checkSharedSubtitles(latestList.filter((ep) => !isFinished(ep)).slice(0, 18));
  }, [latestList]);

  const cont = recentList.find(isInProgress) ?? null;
  const upNext = useMemo(() => {
    const seen = new Set(cont ? [cont.id] : []);
    const out = [];
    for (const ep of [...recentList.filter(isInProgress), ...(favEpisodes ?? []).filter((e) => !isInProgress(e) && !isFinished(e))]) {
      if (seen.has(ep.id)) continue;
      seen.add(ep.id);
      out.push(ep);
    }
    return out.slice(0, 12);
  }, [recentList, favEpisodes, cont]);

  const grid = useMemo(() => {
    if (!latestList) return null;
    const open = latestList.filter((ep) => !isFinished(ep));
    const head = open.slice(0, 18);
    return [...head.filter((ep) => hasSubtitles(ep, marked)), ...head.filter((ep) => !hasSubtitles(ep, marked)), ...open.slice(18)];
  }, [latestList, marked]);

  const recs = useMemo(
    () => recommendShows(shows, recentList, favEpisodes ?? [], downloaded, 6),
    [shows, recentList, favEpisodes, downloaded],
  );

  const noShows = shows.length === 0;
  let main;
  if (latest.error) main = <ListError message={latest.error} onRetry={latest.retry} />;
  else if ((noShows && settingUp) || (!noShows && !grid)) main = <ListPlaceholder />;
  else if (noShows)
    main = (
      <EmptyState drawing={<PhonesDrawing />} title={text('还没有订阅节目')} note={text('从精选里挑几档好节目，字幕会自动准备好')}>
        <button type="button" className="btn primary" onClick={() => appStore.getState().go({ kind: 'discover' })}>
          {text('去发现节目')}
        </button>
      </EmptyState>
    );
  else if (expanded)
    main = (
      <>
        <EpisodeList episodes={latestList.slice(0, rows)} showNames />
        {latestList.length > rows && (
          <button type="button" className="btn more-btn" onClick={() => setRows(rows + 40)}>
            {text('加载更多')}
          </button>
        )}
      </>
    );
  else
    main = (
      <div className="card-grid">
        {grid.slice(0, 9).map((ep) => (
          <EpisodeCard key={ep.id} ep={ep} wide />
        ))}
      </div>
    );

  return (
    <div className="home">
      {welcome && <WelcomeCard />}
      {cont && <ContinueCard ep={cont} />}
      {(upNext.length > 0 || cont || favorites.length > 0) && (
        <section className="home-section">
          <div className="section-head">
            <h2>{text('接下来听')}</h2>
            <button type="button" className="link-btn" onClick={() => appStore.getState().go({ kind: 'recent' })}>
              {favorites.length ? text('全部 · 收藏 {n}', { n: favorites.length }) : text('全部')}
            </button>
          </div>
          <div className="card-strip">
            {upNext.map((ep) => (
              <EpisodeCard key={ep.id} ep={ep} />
            ))}
          </div>
        </section>
      )}
      <div className="home-cols">
        <section className="home-main">
          <div className="section-head">
            <h2>{text('最新单集')}</h2>
            {grid && grid.length > 9 && (
              <button type="button" className="link-btn" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
                {expanded ? text('收起') : text('查看全部')}
              </button>
            )}
          </div>
          {main}
        </section>
        <aside className="home-side">
          {recs.length > 0 && (
            <section>
              <div className="section-head">
                <h2>{text('为你推荐')}</h2>
                <button type="button" className="link-btn" onClick={() => appStore.getState().go({ kind: 'discover' })}>
                  {text('更多')}
                </button>
              </div>
              {recs.map((r) => (
                <RecommendationRow key={r.pick.id} rec={r} shows={shows} adding={adding} onAdd={addRec} />
              ))}
            </section>
          )}
          <section>
            <div className="section-head">
              <h2>{text('订阅节目')}</h2>
              <button type="button" className="link-btn" onClick={() => appStore.getState().set({ addOpen: true, addTab: 'search' })}>
                {text('添加')}
              </button>
            </div>
            <div className="tile-grid">
              {shows.slice(0, 16).map((s) => (
                <ShowTile key={s.id} show={s} />
              ))}
            </div>
          </section>
        </aside>
      </div>
    </div>
  );
}
