// The main area: the top bar and the one view that is current.
import { Suspense } from 'react';
import { appStore } from '../shared/appStore.js';
import { useStore } from '../shared/store.js';
import { markText, text, useLang } from '../shared/i18n.js';
import { EmptyState, FlatDrawing, LateNightNote } from '../shared/pieces.jsx';
import LazyStats from '../stats/LazyStats.jsx';
import TopBar from '../library/TopBar.jsx';
import HomePage from '../library/HomePage.jsx';
import RecentPage from '../library/RecentPage.jsx';
import DiscoverPage from '../library/DiscoverPage.jsx';
import ShowPage from '../library/ShowPage.jsx';
import ChannelPage from '../library/ChannelPage.jsx';
import EpisodeView from '../episode/EpisodePage.jsx';
import DownloadsView from '../listening/DownloadsView.jsx';
import '../library/library.css';

// Views that are not built yet say what they will hold.
const VIEWS = {
  stats: [markText('收听统计'), markText('这里将显示你的收听时长、习惯和话题。')],
};

function View({ view }) {
  switch (view.kind) {
    case 'latest':
      return (
        <>
          <LateNightNote />
          <HomePage />
        </>
      );
    case 'recent':
      return <RecentPage />;
    case 'discover':
      return <DiscoverPage />;
    case 'show':
      return <ShowPage id={view.id} />;
    case 'channel':
      return <ChannelPage input={view.input} />;
    case 'downloads':
      return <DownloadsView />;
    default: {
      const [title, note] = VIEWS[view.kind] ?? VIEWS.stats;
      return (
        <>
          <h1 className="page-title">{text(title)}</h1>
          <EmptyState drawing={<FlatDrawing />} title={text('即将上线')} note={text(note)} />
        </>
      );
    }
  }
}

export default function MainView() {
  useLang();
  const view = useStore(appStore, (s) => s.view);
  const key = view.kind === 'channel' ? view.input : view.id ?? view.kind;
  if (view.kind === 'stats') {
    return (
      <main className="main">
        <TopBar />
        <LazyStats />
      </main>
    );
  }
  // The episode page brings its own top bar and layout.
  if (view.kind === 'episode') {
    return (
      <main className="main">
        <EpisodeView key={view.id} id={view.id} />
      </main>
    );
  }
  return (
    <main className="main">
      {view.kind !== 'episode' && <TopBar />}
      <div className="page" key={`${view.kind}:${key}`}>
        <Suspense fallback={null}>
          <View view={view} />
        </Suspense>
      </div>
    </main>
  );
}
