// The place the episode page keeps for its video; the dock lies over it.
import { useEffect, useRef } from 'react';
import { placeSlot, removeSlot, updateSlot } from './dockStore.js';

export default function VideoSlot({ episode, overlay, onUnplayable }) {
  const ref = useRef(null);
  useEffect(() => {
    const el = ref.current;
    placeSlot({ episode, el, overlay, onUnplayable });
    return () => removeSlot(el);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [episode.id]);
  useEffect(() => {
    updateSlot(ref.current, { overlay, onUnplayable });
  }, [overlay, onUnplayable]);
  return <div ref={ref} className="video-slot" data-video={episode.videoId} />;
}
