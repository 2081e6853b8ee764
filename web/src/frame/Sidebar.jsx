// The sidebar: brand, navigation, subscriptions, curated close-reading channels, settings.
import { useCallback, useRef, useState } from 'react';
import { ChartColumn, Compass, Download, House, PanelLeftClose, PanelLeftOpen, Plus, Settings } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { downloadsStore, hasAnyDownload } from '../listening/downloadsStore.js';
import { layoutStore } from '../shared/layoutStore.js';
import { useStore } from '../shared/store.js';
import { isChineseUi, markText, text, textFor, useLang } from '../shared/i18n.js';
import {
  DISCOVER_CATALOGUE,
  catalogueName,
  deepEntryFor,
  isCatalogueSubscribed,
  showDisplayName,
} from '../shared/catalogue/discover.js';
import { BarsDrawing, Cover, ShowName } from '../shared/pieces.jsx';
import TaskChip from './TaskChip.jsx';
import { updateAvailable, updateStore } from '../updates/updateStore.js';
import { useCassetteCode } from './cassette.js';

// Cassette mode lives only in the page: a class on the body draws the sliders as tape.
export function toggleCassette() {
  const on = document.body.classList.toggle('tape-seek');
  appStore.getState().notify(on ? text('磁带模式已开启') : text('磁带模式已关闭'));
}

export function useMultiClick(count, callback, windowMs = 1600) {
  const clicks = useRef([]);
  return useCallback(() => {
    const now = Date.now();
    clicks.current = clicks.current.filter((t) => now - t <= windowMs);
    clicks.current.push(now);
    if (clicks.current.length >= count) {
      clicks.current = [];
      callback();
    }
  }, [count, callback, windowMs]);
}

const NAV = [
  { kind: 'latest', label: markText('首页'), Icon: House },
  { kind: 'discover', label: markText('发现'), Icon: Compass },
  { kind: 'stats', label: markText('收听统计'), Icon: ChartColumn },
  { kind: 'downloads', label: markText('已下载'), Icon: Download },
];

function Logo() {
  return (
    <svg className="logo" viewBox="0 0 32 32" width="28" height="28" aria-hidden="true">
      <rect width="32" height="32" rx="8" fill="var(--ink)" />
      <path d="M7 19c3-6 6-6 9 0s6 6 9 0" fill="none" stroke="var(--accent)" strokeWidth="2.6" strokeLinecap="round" />
      <path d="M7 13c3-4 6-4 9 0s6 4 9 0" fill="none" stroke="var(--on-ink)" strokeWidth="2" strokeLinecap="round" opacity=".7" />
    </svg>
  );
}

export default function Sidebar() {
  useLang();
  const open = useStore(layoutStore, (s) => s.sideOpen);
  const shows = useStore(appStore, (s) => s.shows);
  const view = useStore(appStore, (s) => s.view);
  const downloads = useStore(downloadsStore, hasAnyDownload);
  const [dancing, setDancing] = useState(false);
  const dance = useCallback(() => {
    setDancing(true);
    setTimeout(() => setDancing(false), 3600);
  }, []);
  const onBrand = useMultiClick(5, dance);
  const hasUpdate = useStore(updateStore, updateAvailable);
  useCassetteCode(toggleCassette);
  const { go } = appStore.getState();
  const collapsedTitle = (label) => (open ? undefined : label);

  const curated = DISCOVER_CATALOGUE.filter(
    (e) =>
      e.deep &&
      !isCatalogueSubscribed(e, shows) &&
      !shows.some((s) => deepEntryFor(s.title) === e),
  );

  return (
    <aside className={`sidebar${open ? '' : ' collapsed'}`}>
      <div className="drag-region" />
      <div className={`brand drag-region${dancing ? ' dancing' : ''}`} onClick={onBrand}>
        <Logo />
        {open && <span className="brand-name">Vernair</span>}
        {dancing && <BarsDrawing />}
      </div>
      <nav className="side-nav">
        {NAV.filter((n) => n.kind !== 'downloads' || downloads || view.kind === 'downloads').map(
          ({ kind, label, Icon }) => (
            <button
              key={kind}
              type="button"
              className={`side-item${view.kind === kind ? ' active' : ''}`}
              aria-current={view.kind === kind ? 'page' : undefined}
              title={collapsedTitle(text(label))}
              aria-label={open ? undefined : text(label)}
              onClick={() => go({ kind })}
            >
              <Icon size={18} />
              {open && <span className="side-label">{text(label)}</span>}
            </button>
          ),
        )}
      </nav>
      <div className="side-sep" />
      <div className="side-head">
        {open && <span>{textFor('sidebar', '订阅')}</span>}
        <button
          type="button"
          className="icon-btn small"
          title={text('添加节目')}
          aria-label={text('添加节目')}
          onClick={() => appStore.getState().set({ addOpen: true, addTab: 'search' })}
        >
          <Plus size={16} />
        </button>
      </div>
      <div className="side-shows">
        {shows.length === 0 && open && <div className="side-empty">{text('还没有订阅')}</div>}
        {shows.map((s) => {
          const active = view.kind === 'show' && view.id === s.id;
          return (
            <button
              key={s.id}
              type="button"
              className={`side-show${active ? ' active' : ''}`}
              aria-current={active ? 'page' : undefined}
              title={open ? s.title : showDisplayName(s.title)}
              onClick={() => go({ kind: 'show', id: s.id })}
            >
              <span className="side-cover">
                <Cover show={s} size={open ? 28 : 32} />
                {!open && s.unplayed > 0 && <span className="new-dot" />}
              </span>
              {open && <ShowName title={s.title} />}
              {open && s.unplayed > 0 && (
                <span className="count">{s.unplayed > 99 ? '99+' : s.unplayed}</span>
              )}
            </button>
          );
        })}
        {curated.length > 0 && (
          <>
            <div className="side-head">{open && <span>{text('岚舟精读')}</span>}</div>
            {curated.map((e) => {
              const name = catalogueName(e);
              const active = view.kind === 'channel' && view.input === e.input;
              return (
                <button
                  key={e.id}
                  type="button"
                  className={`side-show curated${active ? ' active' : ''}`}
                  title={text('{name} · 点击查看，决定是否订阅', { name })}
                  onClick={() => go({ kind: 'channel', input: e.input })}
                >
                  <span className="side-cover">
                    <Cover show={{ title: name, cover: e.cover }} size={open ? 28 : 32} />
                  </span>
                  {open && (
                    <span className="show-name">
                      <span className="show-main">{name}</span>
                      {isChineseUi() && name !== e.title && <span className="show-orig">{e.title}</span>}
                    </span>
                  )}
                </button>
              );
            })}
          </>
        )}
      </div>
      <TaskChip open={open} />
      <div className="side-foot">
        <button
          type="button"
          className="side-item settings-btn"
          title={hasUpdate ? text('有新版本，点击更新') : collapsedTitle(text('设置'))}
          aria-label={hasUpdate ? text('设置，有新版本') : text('设置')}
          onClick={() => appStore.getState().openSettings(hasUpdate ? 'about' : undefined)}
        >
          <Settings size={18} />
          {hasUpdate && <span className="settings-dot" aria-hidden="true" />}
          {open && <span className="side-label">{text('设置')}</span>}
          {open && hasUpdate && <span className="update-pill">{text('更新')}</span>}
        </button>
        <button
          type="button"
          className="icon-btn"
          title={open ? text('收起为图标（⌘B）') : text('展开侧栏（⌘B）')}
          aria-label={open ? text('收起侧栏') : text('展开侧栏')}
          onClick={() => layoutStore.getState().put({ sideOpen: !open })}
        >
          {open ? <PanelLeftClose size={18} /> : <PanelLeftOpen size={18} />}
        </button>
      </div>
    </aside>
  );
}
