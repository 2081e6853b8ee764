// The discover page: the catalogue by topic, subscribed with one click.
import { useState } from 'react';
import { appStore } from '../shared/appStore.js';
import { useStore } from '../shared/store.js';
import { text, useLang } from '../shared/i18n.js';
import {
  DISCOVER_CATALOGUE,
  DISCOVER_TOPICS,
  catalogueName,
  catalogueSubtitle,
  isCatalogueSubscribed,
} from '../shared/catalogue/discover.js';
import { makerEntry } from './maker.js';
import { Cover } from '../shared/pieces.jsx';
import { SubscribeMark, useCatalogueSubscribe } from './SubscribeMark.jsx';
import { MakerBanner, YouTubeMark } from './Promo.jsx';

function Tile({ entry, shows, adding, onAdd }) {
  useLang();
  const open = () => appStore.getState().go({ kind: 'channel', input: entry.input });
  const subscribed = isCatalogueSubscribed(entry, shows);
  return (
    <div className="disc-tile" onClick={open}>
      <div className="disc-cover">
        <Cover show={{ title: catalogueName(entry), cover: entry.cover }} size={148} variant="fill" />
        {entry.deep ? (
          <span className="badge accent">{text('精读')}</span>
        ) : entry.video ? (
          <span className="badge">
            <YouTubeMark size={12} />
            {text('视频')}
          </span>
        ) : null}
        <span className="disc-action">
          <SubscribeMark entry={entry} subscribed={subscribed} adding={adding} onAdd={onAdd} />
        </span>
      </div>
      <button type="button" className="card-open disc-name">
        {catalogueName(entry)}
      </button>
      <div className="muted small disc-sub">{catalogueSubtitle(entry)}</div>
      <div className="small disc-intro" title={text(entry.intro)}>
        {text(entry.intro)}
      </div>
    </div>
  );
}

export default function DiscoverPage() {
  useLang();
  const shows = useStore(appStore, (s) => s.shows);
  const settings = useStore(appStore, (s) => s.settings);
  const [topics, setTopics] = useState([]);
  const [adding, add] = useCatalogueSubscribe((answer) => {
    if (answer.show) appStore.getState().go({ kind: 'show', id: answer.show.id });
  });
  const maker = makerEntry();
  const banner = settings.youtubePromo !== false && !settings.homeBannerHidden && !!maker && topics.length === 0;
  const tiles = DISCOVER_CATALOGUE.filter(
    (e) => (topics.length === 0 || e.topics.some((t) => topics.includes(t))) && !(banner && e === maker),
  );
  const toggle = (t) => setTopics(topics.includes(t) ? topics.filter((x) => x !== t) : [...topics, t]);
  return (
    <div className="discover">
      <h1 className="page-title">{text('发现')}</h1>
      <p className="muted">{text('精选海外与中文好节目，订阅后字幕和中文翻译开箱即用。想找别的节目，用上方搜索框。')}</p>
      {banner && <MakerBanner />}
      <div className="chips" role="group">
        <button type="button" className={`chip${topics.length === 0 ? ' on' : ''}`} aria-pressed={topics.length === 0} onClick={() => setTopics([])}>
          {text('全部')}
        </button>
        {DISCOVER_TOPICS.map((t) => (
          <button key={t} type="button" className={`chip${topics.includes(t) ? ' on' : ''}`} aria-pressed={topics.includes(t)} onClick={() => toggle(t)}>
            {text(t)}
          </button>
        ))}
      </div>
      <div className="disc-grid">
        {tiles.map((e) => (
          <Tile key={e.id} entry={e} shows={shows} adding={adding} onAdd={add} />
        ))}
      </div>
    </div>
  );
}
