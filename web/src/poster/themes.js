// Poster themes and fonts; the font table also serves the subtitle font setting.
import { markText } from '../shared/i18n.js';

export const THEMES = [
  { id: 'paper', layout: 'classic', style: markText('经典'), name: markText('纸白'), bg: '#faf8f3', bg2: null, ink: '#17181b', soft: '#4f525a', muted: '#8b8e96', accent: '#e8582a', rule: '#dedbd3' },
  { id: 'warm', layout: 'magazine', style: markText('杂志'), name: markText('暖橙'), bg: '#fdf1e8', bg2: '#f9dcc8', ink: '#2a1a12', soft: '#6b4a3a', muted: '#a07e6c', accent: '#d9481a', rule: '#efcfb9' },
  { id: 'night', layout: 'cinema', style: markText('电影'), name: markText('墨夜'), bg: '#151515', bg2: '#232120', ink: '#efebe4', soft: '#b9b4ab', muted: '#7f7b74', accent: '#ff7a45', rule: '#34312d' },
  { id: 'bamboo', layout: 'frame', style: markText('书签'), name: markText('竹青'), bg: '#eef1ea', bg2: null, ink: '#1d3328', soft: '#45604f', muted: '#7f9184', accent: '#2f7a55', rule: '#d3dccf' },
  { id: 'sand', layout: 'timecode', style: markText('时间码'), name: markText('砂岩'), bg: '#ebe4d8', bg2: null, ink: '#2b2622', soft: '#5d544b', muted: '#8f857a', accent: '#9c4a2f', rule: '#d4cab9' },
];

// "Noto Serif CJK SC" is the name Linux distributions give the same Song face.
export const SERIF_STACK = '"Songti SC", "STSong", "Noto Serif SC", "Source Han Serif SC", "Noto Serif CJK SC", serif';
export const LATIN_SERIF = '"Georgia", "Times New Roman", serif';
export const SANS_STACK = '-apple-system, "PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", sans-serif';

export const FONTS = [
  { id: 'sys', name: markText('系统宋体'), family: SERIF_STACK, weight: 500, css: null },
  {
    id: 'serif',
    name: markText('思源宋体'),
    family: '"Noto Serif SC"',
    weight: 500,
    local: ['Noto Serif CJK SC', 'NotoSerifCJKsc-Regular'],
    localBold: ['Noto Serif CJK SC Bold', 'NotoSerifCJKsc-Bold'],
    css: 'https://fonts.googleapis.com/css2?family=Noto+Serif+SC:wght@500;700&display=swap',
  },
  {
    id: 'kai',
    name: markText('霞鹜文楷'),
    family: '"LXGW WenKai Screen"',
    weight: 400,
    css: 'https://cdn.jsdelivr.net/npm/lxgw-wenkai-screen-webfont@1.7.0/style.css',
  },
  {
    id: 'song',
    name: markText('京华老宋体'),
    family: '"KingHwa_OldSong"',
    weight: 400,
    css: 'https://cdn.jsdelivr.net/npm/@chinese-fonts/jhlst@3.0.0/dist/京華老宋体v2.002/result.css',
  },
  {
    id: 'sans',
    name: markText('思源黑体'),
    family: '"Noto Sans SC"',
    weight: 500,
    sans: true,
    local: ['Noto Sans CJK SC', 'NotoSansCJKsc-Regular'],
    localBold: ['Noto Sans CJK SC Bold', 'NotoSansCJKsc-Bold'],
    css: 'https://fonts.googleapis.com/css2?family=Noto+Sans+SC:wght@500;700&display=swap',
  },
];

export const themeById = (id) => THEMES.find((t) => t.id === id) ?? THEMES[0];
export const fontById = (id) => FONTS.find((f) => f.id === id) ?? FONTS[0];

export function posterFamily(font) {
  if (font.id === 'sys') return SERIF_STACK;
  return `${font.family}, ${font.sans ? SANS_STACK : SERIF_STACK}`;
}

export const CHOICE_KEY = 'vernair-poster';

export function loadChoice(storage = globalThis.localStorage) {
  try {
    const v = JSON.parse(storage.getItem(CHOICE_KEY) ?? 'null');
    return { theme: themeById(v?.theme).id, font: fontById(v?.font).id };
  } catch {
    return { theme: 'paper', font: 'sys' };
  }
}

export function saveChoice(choice, storage = globalThis.localStorage) {
  try {
    storage.setItem(CHOICE_KEY, JSON.stringify({ theme: choice.theme, font: choice.font }));
  } catch {
    // Only the remembered choice is lost.
  }
}
