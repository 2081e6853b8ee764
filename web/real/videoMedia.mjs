// Short H.264/AAC videos made with ffmpeg when first asked for: one mp4 and the same picture
// as an HLS playlist of 2-second MPEG-TS segments. The real-window walks and the browser
// tests serve them from loopback with byte ranges.
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, normalize } from 'node:path';
import { promisify } from 'node:util';
import { sendRanged } from '../e2e/support.mjs';

const run = promisify(execFile);
const made = new Map();

// A slow colour wash with a moving bar (something to look at in the pictures) and a quiet
// tone, `seconds` long, 640x360 at 24 frames a second.
async function encode(dir, seconds) {
  const input = [
    '-f', 'lavfi', '-i', `gradients=s=640x360:r=24:speed=0.01:c0=0x1f3b57:c1=0x5a7d6e:c2=0x20262e:d=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=330:sample_rate=44100:duration=${seconds}`,
    '-filter_complex', '[0:v]drawbox=x=mod(t*80\\,640):y=300:w=60:h=6:color=white@0.6:t=fill[v];[1:a]volume=0.2[a]',
    '-map', '[v]', '-map', '[a]', '-t', String(seconds),
  ];
  const codecs = ['-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-profile:v', 'main', '-g', '48', '-c:a', 'aac', '-b:a', '64k'];
  const quiet = ['-hide_banner', '-loglevel', 'error', '-y'];
  await run('ffmpeg', [...quiet, ...input, ...codecs, '-movflags', '+faststart', join(dir, 'clip.mp4')]);
  await run('ffmpeg', [
    ...quiet, '-i', join(dir, 'clip.mp4'), '-c', 'copy', '-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod',
    '-hls_segment_filename', join(dir, 'seg%03d.ts'), join(dir, 'index.m3u8'),
  ]);
}

// The folder with clip.mp4, index.m3u8 and its segments (made once per process and length).
export function videoMedia(seconds = 60) {
  if (!made.has(seconds)) {
    const dir = mkdtempSync(join(tmpdir(), 'vernair-video-'));
    process.once('exit', () => rmSync(dir, { recursive: true, force: true }));
    made.set(seconds, encode(dir, seconds).then(() => dir));
  }
  return made.get(seconds);
}

const TYPES = { '.mp4': 'video/mp4', '.m3u8': 'application/vnd.apple.mpegurl', '.ts': 'video/mp2t' };

// Answers the file `name` of the folder (byte ranges honoured); false when there is none.
export function serveVideoFile(dir, name, req, res) {
  const file = normalize(join(dir, name));
  const type = TYPES[/\.[a-z0-9]+$/.exec(name)?.[0]];
  if (!file.startsWith(dir + '/') || !type || !existsSync(file) || !statSync(file).isFile()) return false;
  const body = readFileSync(file);
  sendRanged(req, res, body, { 'Content-Type': type, 'Cache-Control': 'no-store', 'Access-Control-Allow-Origin': '*' });
  return true;
}
