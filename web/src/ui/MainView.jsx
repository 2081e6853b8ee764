// The main area: the top bar and the one view that is current.
import { ArrowLeft } from 'lucide-react';
import { appStore } from '../appStore.js';
import { useStore } from '../store.js';
import { markText, text, useLang } from '../i18n.js';
import { EmptyState, FlatDrawing, LateNightNote } from './pieces.jsx';
import LazyStats from './LazyStats.jsx';

// What each view will hold once it is built.
const VIEWS = {
  latest: [markText('首页'), markText('这里将按时间列出你订阅的节目的最新几期。')],
  recent: [markText('继续收听'), markText('这里将列出听到一半的节目和收藏。')],
  stats: [markText('收听统计'), markText('这里将显示你的收听时长、习惯和话题。')],
  discover: [markText('发现'), markText('这里将推荐值得一听的节目，也能搜索播客目录。')],
  downloads: [markText('已下载'), markText('这里将列出下载到本机、可以离线收听的节目。')],
  show: [markText('节目'), markText('这里将显示这档节目的简介和全部单集。')],
  channel: [markText('频道预览'), markText('这里将预览这个频道，让你决定是否订阅。')],
  episode: [markText('单集'), markText('这里将是播放器、双语字幕、AI 问答和导读。')],
};

function TopBar() {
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
      <div className="topbar-drag" />
    </header>
  );
}

export default function MainView() {
  useLang();
  const view = useStore(appStore, (s) => s.view);
  const [title, note] = VIEWS[view.kind] ?? VIEWS.latest;
  const key = view.kind === 'channel' ? view.input : view.id ?? view.kind;
  if (view.kind === 'stats') {
    return (
      <main className="main">
        <TopBar />
        <LazyStats />
      </main>
    );
  }
  return (
    <main className="main">
      {view.kind !== 'episode' && <TopBar />}
      <div className="page" key={`${view.kind}:${key}`}>
        <h1 className="page-title">{text(title)}</h1>
        {view.kind === 'latest' && <LateNightNote />}
        <EmptyState drawing={<FlatDrawing />} title={text('即将上线')} note={text(note)} />
      </div>
    </main>
  );
}
