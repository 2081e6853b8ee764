// The one video of the page, mounted at the root: over the episode page's slot, floating in
// a corner, or filling the window in theater mode. Keyed by episode, the player keeps
// playing while it moves between these.
import { useEffect, useRef } from 'react';
import { ArrowUpRight, X } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { text } from '../shared/i18n.js';
import { useStore } from '../shared/store.js';
import { closeFloating, dockStore } from './dockStore.js';
import { dockPlacement, placementStyle, samePlacement } from './dockPlacement.js';
import VideoPlayer from './VideoPlayer.jsx';
import './video.css';

function useDockPlacement(ref, slotEl, active) {
  useEffect(() => {
    const el = ref.current;
    if (!el || !slotEl || !active) return undefined;
    let last = null;
    let frame = 0;
    const place = () => {
      const box = slotEl.getBoundingClientRect();
      const column = (slotEl.closest('.ep-main') ?? document.body).getBoundingClientRect();
      const p = dockPlacement(box, column);
      if (!samePlacement(p, last)) {
        last = p;
        Object.assign(el.style, placementStyle(p));
      }
      frame = requestAnimationFrame(place);
    };
    place();
    return () => {
      cancelAnimationFrame(frame);
      for (const k of ['left', 'top', 'width', 'height', 'clipPath']) el.style[k] = '';
    };
  }, [ref, slotEl, active]);
}

export default function VideoDock() {
  const { slot, floating } = useStore(dockStore);
  const theater = useStore(appStore, (s) => !!s.theater);
  const ref = useRef(null);
  const shown = slot ?? floating;
  useDockPlacement(ref, slot?.el, !!slot && !theater);
  if (!shown) return null;
  const mode = theater ? 'theater' : slot ? 'docked' : 'floating';
  const episode = shown.episode;
  return (
    <div ref={ref} className={`video-dock ${mode}`} data-mode={mode}>
      <VideoPlayer key={episode.id} episode={episode} overlay={shown.overlay} onUnplayable={slot?.onUnplayable} />
      {mode === 'floating' && (
        <div className="float-actions">
          <button
            type="button"
            className="icon-btn on-picture"
            title={text('回到这一集')}
            aria-label={text('回到这一集')}
            onClick={() => appStore.getState().openEpisode(episode)}
          >
            <ArrowUpRight size={16} />
          </button>
          <button
            type="button"
            className="icon-btn on-picture"
            title={text('停止播放并关闭')}
            aria-label={text('停止播放并关闭')}
            onClick={() => {
              const { player, playing } = appStore.getState();
              if (player && playing) player.toggle();
              closeFloating();
            }}
          >
            <X size={16} />
          </button>
        </div>
      )}
    </div>
  );
}
