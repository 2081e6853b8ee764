// The controls bar (full on the episode page, compact in the theater bar) and its volume control.
import './player.css';
import { useState } from 'react';
import { Loader2, Pause, Play, RotateCcw, RotateCw, Volume1, Volume2, VolumeX } from 'lucide-react';
import { appStore, seekTo } from '../shared/appStore.js';
import { formatClock } from '../shared/format.js';
import { text, useLang } from '../shared/i18n.js';
import { useStore } from '../shared/store.js';
import { cycleRate } from './player.js';
import { setVolume, toggleMute, volumeStore } from './volume.js';

export function PlayButton({ className = 'play-btn', size = 20 }) {
  useLang();
  const player = useStore(appStore, (s) => s.player);
  const playing = useStore(appStore, (s) => s.playing);
  const loading = useStore(appStore, (s) => s.loadingSince != null);
  const title = loading ? text('正在加载…') : playing ? text('暂停（空格）') : text('播放（空格）');
  return (
    <button
      type="button"
      className={className}
      title={title}
      aria-label={loading ? text('正在加载…') : playing ? text('暂停') : text('播放')}
      disabled={!player}
      onClick={() => player?.toggle()}
    >
      {loading ? <Loader2 size={size} className="spin" /> : playing ? <Pause size={size} /> : <Play size={size} />}
    </button>
  );
}

export function VolumeControl() {
  useLang();
  const { level, muted } = useStore(volumeStore);
  const silent = muted || level === 0;
  const Icon = silent ? VolumeX : level < 0.5 ? Volume1 : Volume2;
  const shown = muted ? 0 : level;
  return (
    <div
      className="volume"
      onWheel={(e) => {
        if (e.deltaY === 0) return;
        const base = muted ? 0 : level;
        setVolume(base + (e.deltaY > 0 ? -0.05 : 0.05));
      }}
    >
      <button
        type="button"
        className="icon-btn small"
        title={silent ? text('取消静音（M）') : text('静音（M）')}
        aria-label={silent ? text('取消静音') : text('静音')}
        onClick={() => toggleMute()}
      >
        <Icon size={17} />
      </button>
      <input
        type="range"
        className="volume-slider"
        min={0}
        max={1}
        step={0.01}
        value={shown}
        aria-label={text('音量')}
        title={`${text('音量')} ${Math.round(shown * 100)}%`}
        style={{ '--fill': `${shown * 100}%` }}
        onChange={(e) => setVolume(Number(e.target.value))}
      />
    </div>
  );
}

function Seekbar() {
  useLang();
  const second = useStore(appStore, (s) => Math.floor(s.time));
  const length = useStore(appStore, (s) => s.length);
  const [drag, setDrag] = useState(null);
  const max = Math.max(length, 1);
  const value = drag ?? (length > 0 ? Math.min(second, length) : second);
  const commit = () => {
    if (drag === null) return;
    seekTo(drag);
    setDrag(null);
  };
  return (
    <div className="seek">
      <span className="clock">{formatClock(value)}</span>
      <input
        type="range"
        className="seek-slider"
        min={0}
        max={max}
        step={1}
        value={value}
        aria-label={text('播放进度')}
        style={{ '--fill': `${length > 0 ? Math.min(1, value / length) * 100 : 0}%` }}
        onChange={(e) => setDrag(Number(e.target.value))}
        onPointerUp={commit}
        onKeyUp={commit}
        onBlur={commit}
      />
      <span className="clock">{length > 0 ? formatClock(length) : '--:--'}</span>
    </div>
  );
}

export function RateBars() {
  return (
    <span className="rate-bars" aria-hidden="true">
      <i />
      <i />
      <i />
    </span>
  );
}

export default function ControlsBar({ compact = false, docked = false }) {
  useLang();
  const player = useStore(appStore, (s) => s.player);
  const back = useStore(appStore, (s) => s.settings.skipBack ?? 15);
  const forward = useStore(appStore, (s) => s.settings.skipForward ?? 30);
  const rate = useStore(appStore, (s) => s.settings.playbackRate ?? 1);
  const skip = (d) => {
    const { time } = appStore.getState();
    seekTo(d < 0 ? Math.max(0, time + d) : time + d);
  };
  return (
    <div className={`controls${compact ? ' compact' : ''}${docked ? ' docked' : ''}`}>
      <div className="controls-main">
        <button
          type="button"
          className="icon-btn"
          title={text('后退 {n} 秒（←）', { n: back })}
          aria-label={text('后退 {n} 秒（←）', { n: back })}
          disabled={!player}
          onClick={() => skip(-back)}
        >
          <RotateCcw size={18} />
        </button>
        <PlayButton />
        <button
          type="button"
          className="icon-btn"
          title={text('前进 {n} 秒（→）', { n: forward })}
          aria-label={text('前进 {n} 秒（→）', { n: forward })}
          disabled={!player}
          onClick={() => skip(forward)}
        >
          <RotateCw size={18} />
        </button>
      </div>
      <Seekbar />
      <VolumeControl />
      <button type="button" className="rate-btn" title={text('播放速度（S）')} onClick={() => cycleRate()}>
        {rate >= 2 && <RateBars />}
        {`${rate}×`}
      </button>
    </div>
  );
}
