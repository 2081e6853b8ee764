// Preview of any show or catalogue entry without subscribing: the cached copy at once,
// a fresh preview when there is none or it is half an hour old.
import { useEffect, useRef, useState } from 'react';
import { Check, Loader2 } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { api } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { isChineseUi, text, useDisplayTranslation, useLang } from '../shared/i18n.js';
import { htmlToText } from '../shared/format.js';
import { DISCOVER_CATALOGUE, catalogueName, sameFeed, titleWithChinese } from '../shared/catalogue/discover.js';
import { needsFreshPreview } from './channel.js';
import { makerLinks } from './maker.js';
import { inMonth } from './months.js';
import { subscribe } from './subscribe.js';
import { showFailure } from './failure.js';
import { Cover } from '../shared/pieces.jsx';
import { EpisodeList } from './EpisodeList.jsx';
import { MonthFilter, useMonthFilter } from './MonthFilter.jsx';
import { AlsoOnLink, YouTubeSubscribeButton } from './Promo.jsx';

function useChannelData(input, round) {
  const [state, setState] = useState({ data: null, error: null, updating: false });
  const shown = useRef(input);
  useEffect(() => {
    shown.current = input;
    let alive = true;
    const mine = () => alive && shown.current === input;
    setState({ data: null, error: null, updating: false });
    (async () => {
      let cached = null;
      try {
        cached = await api.cachedShow(input);
      } catch {
        cached = null;
      }
      if (!mine()) return;
      if (cached) setState((s) => ({ ...s, data: cached }));
      if (!needsFreshPreview(cached)) return;
      setState((s) => ({ ...s, updating: true }));
      try {
        const fresh = await api.previewShow(input);
        if (mine()) setState({ data: fresh, error: null, updating: false });
      } catch (e) {
        if (mine()) setState((s) => ({ ...s, error: s.data ? null : showFailure(e), updating: false }));
      }
    })();
    return () => {
      alive = false;
    };
  }, [input, round]);
  return state;
}

function Name({ entry, show }) {
  const title = show?.title ?? '';
  const looked = useDisplayTranslation(entry ? '' : title);
  if (entry) {
    const name = catalogueName(entry);
    return (
      <>
        <h1 className="show-title">{name}</h1>
        {isChineseUi() && text(entry.zh) !== entry.title && <div className="muted show-full-title">{entry.title}</div>}
      </>
    );
  }
  const { zh, orig } = titleWithChinese(title, () => looked);
  return (
    <>
      <h1 className="show-title">{zh ?? orig}</h1>
      {zh && <div className="muted show-full-title">{title}</div>}
    </>
  );
}

export default function ChannelPage({ input }) {
  useLang();
  const shows = useStore(appStore, (s) => s.shows);
  const promo = useStore(appStore, (s) => s.settings.youtubePromo !== false);
  const [round, setRound] = useState(0);
  const [adding, setAdding] = useState(false);
  const months = useMonthFilter();
  const { data, error, updating } = useChannelData(input, round);
  const entry = DISCOVER_CATALOGUE.find((e) => sameFeed(e.input, input));
  const subscribed = shows.find((s) => sameFeed(s.feedUrl, input));
  const show = data?.show;
  const kicker = entry?.deep ? text('岚舟精读 · 中文标题、精读长文与原文文稿') : entry?.by || show?.author || text('频道');
  const description = entry ? text(entry.intro) : htmlToText(show?.description ?? '').trim().slice(0, 300);
  const linksFor = entry?.input ?? input;
  // A page that could not be read is headed by what it was opened with.
  const opened = String(input ?? '').trim().replace(/^https?:\/\//i, '').replace(/\/+$/, '');

  const add = async () => {
    setAdding(true);
    try {
      const answer = await subscribe(input, { name: entry ? catalogueName(entry) : undefined, alwaysReload: true });
      if (answer.show) appStore.getState().go({ kind: 'show', id: answer.show.id });
    } catch (e) {
      appStore.getState().notify(showFailure(e));
    } finally {
      setAdding(false);
    }
  };

  const episodes = data?.episodes;
  return (
    <div className="show-page channel-page">
      <div className="show-head">
        <Cover show={{ title: entry ? catalogueName(entry) : show?.title ?? '', cover: entry?.cover || show?.cover }} size={120} variant="big" />
        <div className="show-head-body">
          <div className="kicker">{kicker}</div>
          {entry || show ? <Name entry={entry} show={show} /> : <h1 className="show-title">{error && opened ? opened : text('频道')}</h1>}
          {description && <p className="desc clamp3">{description}</p>}
          <div className="show-actions">
            {subscribed ? (
              <button type="button" className="btn" onClick={() => appStore.getState().go({ kind: 'show', id: subscribed.id })}>
                <Check size={15} />
                {text('已订阅 · 查看')}
              </button>
            ) : error ? null : (
              <button type="button" className="btn primary" disabled={adding} onClick={add}>
                {adding && <Loader2 size={15} className="spin" />}
                {text('订阅')}
              </button>
            )}
            {promo && makerLinks(linksFor) && (
              <>
                <YouTubeSubscribeButton feedUrl={linksFor} small={!!subscribed} />
                <AlsoOnLink feedUrl={linksFor} />
              </>
            )}
            {data && (
              <span className="muted small">
                {text('{n} 期节目 · 不订阅也可以直接收听', { n: episodes?.length ?? 0 })}
                {updating && ` · ${text('正在更新…')}`}
              </span>
            )}
          </div>
        </div>
      </div>
      {error ? (
        <EpisodeList error={error} onRetry={() => setRound((r) => r + 1)} />
      ) : (
        <>
          {episodes && <MonthFilter episodes={episodes} filter={months} />}
          <EpisodeList episodes={episodes ? inMonth(episodes, months.selected) : undefined} />
        </>
      )}
    </div>
  );
}
