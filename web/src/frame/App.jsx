// The root component: boot screen until the stores are ready, then the application frame.
import { useEffect, useRef } from 'react';
import { detectLocalAgents } from '../ai/agents.js';
import { appStore } from '../shared/appStore.js';
import { api, listen } from '../shared/bridge.js';
import { layoutStore, sidebarWidth, SIDEBAR } from '../shared/layoutStore.js';
import { installSaveFlushers } from '../shared/settings.js';
import { useStore } from '../shared/store.js';
import { text, useLang } from '../shared/i18n.js';
import Sidebar from './Sidebar.jsx';
import MainView from './MainView.jsx';
import SettingsDialog from '../settings/SettingsDialog.jsx';
import AddDialog from '../library/AddDialog.jsx';
import { runOnboarding } from '../library/subscribe.js';
import { BarsDrawing, ConfirmDialog, NoticeLine, Splitter } from '../shared/pieces.jsx';
import SelectionToolbar from '../reading/SelectionToolbar.jsx';
import KeysHelp from '../shortcuts/KeysHelp.jsx';
import UpdateCard from '../updates/UpdateCard.jsx';
import { startUpdateSchedule } from '../updates/updateStore.js';
import '../reading/reading.css';
import AudioPlayer from '../listening/AudioPlayer.jsx';
import MiniBar from '../listening/MiniBar.jsx';
import VideoDock from '../video/VideoDock.jsx';
import { installDockRules } from '../video/dockStore.js';
import { toggleTheater } from '../video/theater.js';
import { fontById } from '../poster/themes.js';
import { loadWebFont } from '../poster/fonts.js';
import { initDownloads } from '../listening/downloadsStore.js';
import { loadFavorites } from '../listening/favoritesStore.js';
import { installListeningFlush, installPlayRequests, warmMediaEngine } from '../listening/player.js';
import { installKeyHandler } from '../shortcuts/shortcuts.js';

const SUB_SCALE = { s: 0.86, m: 1, l: 1.18, xl: 1.38 };
// The subtitle fonts are the posters' faces: the system's own copy first, else the face's
// web-font stylesheet; "system" is the page's own font.
const subtitleFace = (id) => fontById(id === 'serif' || id === 'kai' ? id : 'sans');
function subtitleFontValue(id) {
  return id === 'system' ? 'inherit' : `${subtitleFace(id).family}, var(--font, system-ui)`;
}

function useSubtitleFont(id) {
  const first = useRef(true);
  useEffect(() => {
    const quiet = first.current;
    first.current = false;
    if (id === 'system') return;
    let alive = true;
    loadWebFont(subtitleFace(id), '字幕的样子 The quick brown fox').then((ok) => {
      // At start a missing face only falls back; a new choice that cannot load says so.
      if (alive && !ok && !quiet) appStore.getState().notify(text('字体没有加载成功，先用系统字体'));
    });
    return () => {
      alive = false;
    };
  }, [id]);
}

function useDisplayValues() {
  const settings = useStore(appStore, (s) => s.settings);
  useSubtitleFont(settings.subtitleFont ?? 'sans');
  useEffect(() => {
    const root = document.documentElement;
    root.style.setProperty('--sub-scale', String(SUB_SCALE[settings.subtitleSize] ?? 1));
    root.style.setProperty('--chat-scale', settings.chatSize === 'l' ? '1.12' : '1');
    root.style.setProperty('--sub-font', subtitleFontValue(settings.subtitleFont));
    root.dataset.subLook = settings.subtitleLook ?? 'outline';
    root.dataset.nextLine = settings.audioNextLine ? 'on' : 'off';
  }, [settings.subtitleSize, settings.chatSize, settings.subtitleFont, settings.subtitleLook, settings.audioNextLine]);
}

// Marks scrolling elements so their scroll bars show only while they move.
function useScrollMarks() {
  useEffect(() => {
    const timers = new Map();
    const onScroll = (e) => {
      const el = e.target;
      if (!(el instanceof Element)) return;
      el.classList.add('is-scrolling');
      clearTimeout(timers.get(el));
      timers.set(
        el,
        setTimeout(() => {
          el.classList.remove('is-scrolling');
          timers.delete(el);
        }, 900),
      );
    };
    document.addEventListener('scroll', onScroll, true);
    return () => {
      document.removeEventListener('scroll', onScroll, true);
      for (const t of timers.values()) clearTimeout(t);
    };
  }, []);
}

function useExpandScroll() {
  useEffect(() => {
    const reduce = window.matchMedia?.('(prefers-reduced-motion: reduce)');
    const onClick = (e) => {
      const el = e.target instanceof Element ? e.target.closest('[aria-expanded]') : null;
      if (!el || el.hasAttribute('aria-haspopup')) return;
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          if (el.getAttribute('aria-expanded') !== 'true') return;
          let box = el.parentElement;
          while (box && !(box.scrollHeight > box.clientHeight && /auto|scroll/.test(getComputedStyle(box).overflowY))) {
            box = box.parentElement;
          }
          if (!box) return;
          let last = el;
          while (last.nextElementSibling && !last.nextElementSibling.hasAttribute('aria-expanded')) {
            last = last.nextElementSibling;
          }
          const boxRect = box.getBoundingClientRect();
          const over = last.getBoundingClientRect().bottom + 16 - boxRect.bottom;
          if (over <= 0) return;
          const room = el.getBoundingClientRect().top - boxRect.top;
          const by = Math.min(over, Math.max(0, room));
          box.scrollBy({ top: by, behavior: reduce?.matches ? 'auto' : 'smooth' });
        }),
      );
    };
    document.addEventListener('click', onClick);
    return () => document.removeEventListener('click', onClick);
  }, []);
}

const SHARED_NOTICE_KEY = 'sharedNoticeShown';
let started = false;

function useStartup() {
  useEffect(() => {
    let alive = true;
    const undo = [];
    const keep = (p) =>
      Promise.resolve(p).then((un) => {
        if (alive) undo.push(un);
        else un?.();
      });
    // Once per page, even when a development build mounts the root twice.
    if (!started) {
      started = true;
      initDownloads();
      loadFavorites();
      appStore
        .getState()
        .init()
        .then(() => {
          runOnboarding();
          detectLocalAgents(appStore);
        });
      api.uiReady().then(
        (r) => appStore.getState().set({ uiBuild: r?.build }),
        () => {},
      );
    }
    undo.push(installSaveFlushers());
    undo.push(startUpdateSchedule());
    undo.push(installPlayRequests());
    undo.push(warmMediaEngine());
    undo.push(installDockRules());
    appStore.setState({ theaterToggle: toggleTheater });
    undo.push(installListeningFlush());
    undo.push(installKeyHandler());
    keep(listen('open-settings', () => appStore.getState().openSettings()));
    keep(
      listen('shared-upload', () => {
        let shown = null;
        try {
          shown = localStorage.getItem(SHARED_NOTICE_KEY);
        } catch {
          shown = null;
        }
        if (shown !== null) return;
        try {
          localStorage.setItem(SHARED_NOTICE_KEY, '1');
        } catch {
          // Shown again next time; nothing is lost.
        }
        appStore.getState().notify(text('你的字幕已匿名分享给其他听友（设置 › 通用 可关闭）'));
      }),
    );
    return () => {
      alive = false;
      for (const u of undo) u?.();
    };
  }, []);
}

function Boot() {
  return (
    <div className="boot" role="status" aria-label={text('正在启动')}>
      <BarsDrawing />
      <span className="boot-label">{text('正在启动')}</span>
    </div>
  );
}

export default function App() {
  useLang();
  useDisplayValues();
  useScrollMarks();
  useExpandScroll();
  useStartup();
  const ready = useStore(appStore, (s) => s.ready);
  const settingsOpen = useStore(appStore, (s) => s.settingsOpen);
  const addOpen = useStore(appStore, (s) => s.addOpen);
  const layout = useStore(layoutStore);
  if (!ready) return <Boot />;
  const width = sidebarWidth(layout);
  return (
    <div className={`app${layout.sideOpen ? '' : ' side-collapsed'}`} style={{ '--sidebar-w': `${width}px` }}>
      <Sidebar />
      <Splitter
        value={width}
        min={SIDEBAR.min}
        max={SIDEBAR.max}
        def={SIDEBAR.def}
        snap={SIDEBAR.snap}
        label={text('侧栏宽度')}
        onChange={(w) => layout.put({ sidebar: w, sideOpen: true })}
        onCollapse={() => layout.put({ sideOpen: false })}
      />
      <MainView />
      <MiniBar />
      <AudioPlayer />
      <VideoDock />
      {settingsOpen && <SettingsDialog />}
      {addOpen && <AddDialog />}
      <ConfirmDialog />
      <SelectionToolbar />
      <KeysHelp />
      <UpdateCard />
      <NoticeLine />
    </div>
  );
}
