import { useState } from 'react';
import { Play } from 'lucide-react';
import { posterUrls } from './youtubeLinks.js';

// The video's thumbnail with a large play symbol; the smaller thumbnail when the large one
// does not exist.
export default function Poster({ videoId, onClick }) {
  const urls = posterUrls(videoId);
  const [src, setSrc] = useState(urls.first);
  // Without either thumbnail the black frame with the play symbol stays, not a broken image.
  const failed = () => setSrc(src === urls.first ? urls.fallback : null);
  return (
    <button type="button" className="video-poster" onClick={onClick}>
      {src && <img src={src} alt="" onError={failed} />}
      <Play className="video-poster-play" size={56} />
    </button>
  );
}
