// Read-aloud: the text cut into pieces the speech service accepts, synthesised one ahead
// and played one after another. One reading at a time in the whole interface.
import { api, errorMessage } from '../shared/bridge.js';
import { wholeCut } from '../shared/textCut.js';

export const PIECE_LIMIT = 900;

export const TTS_VOICES = [
  ['zh_female_vv_uranus_bigtts', 'Vivi 2.0'],
  ['zh_female_xiaohe_uranus_bigtts', '小何 2.0'],
  ['zh_male_m191_uranus_bigtts', '云舟 2.0'],
  ['zh_male_taocheng_uranus_bigtts', '小天 2.0'],
  ['zh_male_shenyeboke_uranus_bigtts', '深夜播客 2.0'],
  ['zh_male_youyoujunzi_uranus_bigtts', '悠悠君子 2.0'],
  ['zh_female_shuangkuaisisi_uranus_bigtts', '爽快思思 2.0'],
  ['zh_female_cancan_uranus_bigtts', '知性灿灿 2.0'],
  ['en_male_tim_uranus_bigtts', 'Tim'],
  ['en_female_dacey_uranus_bigtts', 'Dacey'],
];

// A sentence longer than a piece is cut at its last comma inside the limit, else at its
// last blank, else hard at the limit (never inside a UTF-16 pair), so nothing of it is lost.
function splitLong(sentence, limit) {
  const out = [];
  let rest = sentence;
  while (rest.length > limit) {
    const head = rest.slice(0, limit);
    let cut = Math.max(...['，', ',', '、'].map((c) => head.lastIndexOf(c)));
    if (cut > 0) cut += 1;
    else {
      const blank = head.search(/\s\S*$/);
      cut = blank > 0 ? blank + 1 : wholeCut(rest, limit) || limit;
    }
    out.push(rest.slice(0, cut));
    rest = rest.slice(cut);
  }
  if (rest) out.push(rest);
  return out;
}

export function cutPieces(src, limit = PIECE_LIMIT) {
  const s = String(src ?? '').replace(/[ \t\r\f\v\u00a0\u3000]*\n\s*/g, '\n');
  const sentences = s.match(/[^。！？!?；;\n]*(?:[。！？!?；;\n]|$)/g).filter((x) => x.length > 0);
  const pieces = [];
  let cur = '';
  const close = () => {
    const t = cur.trim();
    if (t) pieces.push(t);
    cur = '';
  };
  for (const sentence of sentences.flatMap((x) => splitLong(x, limit))) {
    if (cur && cur.length + sentence.length > limit) close();
    cur += sentence;
  }
  close();
  return pieces;
}

export function guideSpeechText(md) {
  return String(md ?? '')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[?\b\d{1,2}(?::\d{2}){1,2}(?!\d)\]?/g, '')
    .replace(/^\s*#+\s*/gm, '')
    .replace(/[*_`>]/g, '')
    .replace(/^\s*[-+]\s+/gm, '')
    .replace(/\n\s*\n+/g, '\n')
    .trim();
}

// ---- playback ----
let generation = 0;
let audio = null;

export function makeReader(appStore, createAudio = () => new Audio()) {
  const setSpeaking = (v) => appStore.setState({ speaking: v });

  function stop() {
    generation += 1;
    if (audio) {
      audio.pause();
      audio = null;
    }
    setSpeaking(false);
  }

  function playOne(src, gen) {
    return new Promise((resolve, reject) => {
      const a = createAudio();
      audio = a;
      const done = () => resolve();
      a.onended = done;
      a.onpause = () => {
        if (gen !== generation) resolve();
      };
      a.onerror = () => reject('音频播放失败');
      a.src = src;
      Promise.resolve(a.play()).catch(() => {
        if (gen === generation) reject('音频播放失败');
        else resolve();
      });
    });
  }

  async function read(textSource, onError) {
    stop();
    const gen = generation;
    const { player, playing, settings } = appStore.getState();
    if (playing && player) player.pause();
    setSpeaking(true);
    const pieces = cutPieces(textSource);
    const voice = settings?.ttsVoice;
    const resource = settings?.ttsResource;
    const synth = (i) => api.ttsSpeak(pieces[i], voice, resource);
    try {
      let next = pieces.length ? synth(0) : null;
      for (let i = 0; i < pieces.length; i += 1) {
        const wav = await next;
        next = null;
        if (gen !== generation || !wav) break;
        if (i + 1 < pieces.length) {
          next = synth(i + 1);
          next.catch(() => {});
        }
        await playOne(`data:audio/wav;base64,${wav}`, gen);
        if (gen !== generation) break;
      }
    } catch (e) {
      if (gen === generation) onError?.(errorMessage(e));
    } finally {
      if (gen === generation) {
        audio = null;
        setSpeaking(false);
      }
    }
  }

  return { read, stop };
}
