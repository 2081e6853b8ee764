// The mini bar: the playing audio episode while its own page is not on view.
import { appStore } from '../shared/appStore.js';
import { layoutStore } from '../shared/layoutStore.js';
import { showDisplayName } from '../shared/catalogue/discover.js';
import { useLang } from '../shared/i18n.js';
import { useStore } from '../shared/store.js';
import { Cover, TranslatedInline } from '../shared/pieces.jsx';
import { PlayButton } from './Controls.jsx';

export default function MiniBar() {
  useLang();
  const current = useStore(appStore, (s) => s.current);
  const view = useStore(appStore, (s) => s.view);
  const share = useStore(appStore, (s) => (s.length > 0 ? Math.min(1, Math.floor(s.time) / s.length) : 0));
  const panel = useStore(layoutStore, (s) => (s.panelOpen ? s.panel : 0));
  if (!current || current.videoId) return null;
  if (view.kind === 'episode' && view.id === current.id) return null;
  const onEpisodePage = view.kind === 'episode';
  const right = (onEpisodePage && panel > 0 ? panel : 0) + 24;
  const show = appStore.getState().shows.find((s) => s.id === current.showId);
  const showTitle = show?.title ?? current.showTitle;
  return (
    <div className="mini-bar" style={{ right }}>
      <PlayButton className="mini-play" size={18} />
      <Cover show={{ title: showTitle ?? current.title, cover: current.cover ?? show?.cover }} size={40} />
      <button type="button" className="mini-text" title={current.title} onClick={() => appStore.getState().openEpisode(current)}>
        <span className="mini-title">
          <TranslatedInline text={current.title} />
        </span>
        {current.showId !== 'single' && showTitle && <span className="mini-show">{showDisplayName(showTitle)}</span>}
      </button>
      <div className="mini-progress" aria-hidden="true">
        <span style={{ width: `${share * 100}%` }} />
      </div>
    </div>
  );
}
