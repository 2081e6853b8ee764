// The maker's podcast: subscribe buttons, the discover banner, the episode strip, the about
// card; and the welcome card of the first run.
import { useState } from 'react';
import { Check, Loader2, X } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { errorMessage, openUrl } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { text, useLang } from '../shared/i18n.js';
import { catalogueName, isCatalogueSubscribed, showDisplayName } from '../shared/catalogue/discover.js';
import { makerEntry, makerLinks } from './maker.js';
import { subscribe } from './subscribe.js';
import { Cover } from '../shared/pieces.jsx';

export function YouTubeMark({ size = 16 }) {
  return (
    <svg className="yt-mark" viewBox="0 0 24 24" width={size} height={size} aria-hidden="true">
      <rect x="1.5" y="4.5" width="21" height="15" rx="4.5" fill="#f00" />
      <path d="M10 8.8v6.4l5.6-3.2z" fill="#fff" />
    </svg>
  );
}

export function YouTubeSubscribeButton({ feedUrl, small, label }) {
  useLang();
  const links = makerLinks(feedUrl);
  if (!links?.youtube) return null;
  return (
    <button
      type="button"
      className={`btn yt-sub${small ? ' small' : ''}`}
      onClick={(e) => {
        e.stopPropagation();
        openUrl(`${links.youtube}?sub_confirmation=1`)?.catch?.(() => {});
      }}
    >
      <YouTubeMark size={small ? 14 : 16} />
      {label ?? text('订阅 YouTube 频道')}
    </button>
  );
}

export function AlsoOnLink({ feedUrl }) {
  useLang();
  const links = makerLinks(feedUrl);
  if (!links?.bilibili) return null;
  return (
    <button
      type="button"
      className="link-btn"
      onClick={(e) => {
        e.stopPropagation();
        openUrl(links.bilibili)?.catch?.(() => {});
      }}
    >
      {text('也在 B 站')}
    </button>
  );
}

export function MakerBanner() {
  useLang();
  const shows = useStore(appStore, (s) => s.shows);
  const [adding, setAdding] = useState(false);
  const entry = makerEntry();
  if (!entry) return null;
  const subscribed = isCatalogueSubscribed(entry, shows);
  const open = () => appStore.getState().go({ kind: 'channel', input: entry.input });
  const add = async (e) => {
    e.stopPropagation();
    setAdding(true);
    try {
      const answer = await subscribe(entry.input, { name: catalogueName(entry), alwaysReload: true });
      if (answer.show) appStore.getState().go({ kind: 'show', id: answer.show.id });
    } catch (err) {
      appStore.getState().notify(errorMessage(err));
    } finally {
      setAdding(false);
    }
  };
  const hide = (e) => {
    e.stopPropagation();
    appStore.getState().saveSettings({ homeBannerHidden: true }).catch(() => {});
    appStore.getState().notify(text('好的，不再显示。可以在设置 › 通用里重新打开'));
  };
  return (
    <div className="maker-banner" onClick={open}>
      <button type="button" className="icon-btn small banner-close" aria-label={text('不再显示')} title={text('不再显示')} onClick={hide}>
        <X size={15} />
      </button>
      <Cover show={{ title: catalogueName(entry), cover: entry.cover }} size={96} variant="big" />
      <div className="banner-body">
        <div className="kicker">{text('主创的播客')}</div>
        <button type="button" className="card-open banner-title">
          {catalogueName(entry)}
        </button>
        <p className="muted">{text('Vernair 作者岚舟和朋友们的 AI 播客，和一线从业者长聊。每期都有视频版，在 YouTube 首发。')}</p>
        <div className="banner-actions">
          <YouTubeSubscribeButton feedUrl={entry.input} />
          {subscribed ? (
            <span className="muted small">
              <Check size={14} />
              {text('已在 App 里订阅')}
            </span>
          ) : (
            <button type="button" className="btn" disabled={adding} onClick={add}>
              {adding && <Loader2 size={14} className="spin" />}
              {text('在 App 里订阅')}
            </button>
          )}
          <AlsoOnLink feedUrl={entry.input} />
        </div>
      </div>
    </div>
  );
}

export function ChannelStrip({ show }) {
  useLang();
  if (!makerLinks(show?.feedUrl)) return null;
  return (
    <div className="channel-strip">
      {show.cover ? <Cover show={show} size={32} /> : <YouTubeMark size={24} />}
      <div className="strip-body">
        <b>{showDisplayName(show.title)}</b>
        <span className="muted small">{text('视频版在 YouTube 首发，订阅后新一期第一时间看到')}</span>
      </div>
      <YouTubeSubscribeButton feedUrl={show.feedUrl} small label={text('订阅')} />
    </div>
  );
}

export function MakerPodcastCard() {
  useLang();
  const entry = makerEntry();
  if (!entry || !makerLinks(entry.input)) return null;
  return (
    <div className="maker-card">
      <Cover show={{ title: catalogueName(entry), cover: entry.cover }} size={48} />
      <div>
        <b>{text('听听我们的播客')}</b>
        <div className="muted small">{text('{name}：岚舟和朋友们聊 AI', { name: catalogueName(entry) })}</div>
      </div>
      <YouTubeSubscribeButton feedUrl={entry.input} small label={text('订阅')} />
    </div>
  );
}

export function WelcomeCard() {
  useLang();
  const settingUp = useStore(appStore, (s) => s.settingUp);
  const count = useStore(appStore, (s) => s.shows.length);
  const { set, go } = appStore.getState();
  return (
    <section className="welcome-card">
      <button type="button" className="icon-btn small banner-close" aria-label={text('关闭')} title={text('关闭')} onClick={() => set({ welcome: false })}>
        <X size={15} />
      </button>
      <h2>{text('欢迎使用 Vernair')}</h2>
      <p>
        {settingUp ? text('正在为你准备几档精选节目…') : text('已经为你订阅了 {n} 档精选节目，点任意一集就有双语字幕。', { n: count })}{' '}
        {text('想听自己的？')}
      </p>
      <div className="banner-actions">
        <button type="button" className="btn primary" onClick={() => set({ addOpen: true, addTab: 'import' })}>
          {text('导入 YouTube / 小宇宙订阅')}
        </button>
        <button type="button" className="btn" onClick={() => go({ kind: 'discover' })}>
          {text('发现更多节目')}
        </button>
      </div>
    </section>
  );
}
