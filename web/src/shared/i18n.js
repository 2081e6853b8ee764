// Interface texts: Simplified Chinese source texts looked up in per-language tables, and
// core messages translated back through the tables' templates.
import { useEffect } from 'react';
import { createStore, useStore } from './store.js';
import { wholeCut } from './textCut.js';
import en from './locales/en.js';
import ja from './locales/ja.js';
import zhTW from './locales/zh-TW.js';

export const LANGUAGES = [
  { code: 'zh-CN', name: '简体中文' },
  { code: 'zh-TW', name: '繁體中文' },
  { code: 'en', name: 'English' },
  { code: 'ja', name: '日本語' },
];

export const TABLES = { 'zh-CN': {}, 'zh-TW': zhTW, en, ja };

let current = 'zh-CN';
export const langStore = createStore({ lang: current });

export const currentLanguage = () => current;
export const isChineseUi = () => current === 'zh-CN' || current === 'zh-TW';

function platformText() {
  if (typeof navigator === 'undefined') return '';
  return navigator.platform || navigator.userAgent || '';
}
export const isMac = () => /Mac|iPhone|iPad/.test(platformText());

export const platformKeys = (s) => (isMac() ? s : s.replaceAll('⌘', 'Ctrl+'));

function fill(s, vars) {
  if (!vars) return s;
  return s.replace(/\{([^{}]+)\}/g, (m, name) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : m,
  );
}

// The count a text's grammatical number follows: `n`, else its only numeric variable.
function countOf(vars) {
  if (!vars) return null;
  const isNum = (v) => (typeof v === 'number' && Number.isFinite(v)) || (typeof v === 'string' && /^\d+(?:\.\d+)?$/.test(v));
  if (Object.hasOwn(vars, 'n')) return isNum(vars.n) ? Number(vars.n) : null;
  const nums = Object.values(vars).filter(isNum);
  return nums.length === 1 ? Number(nums[0]) : null;
}

const pluralRules = new Map();
function pluralCategory(count) {
  if (!pluralRules.has(current)) pluralRules.set(current, new Intl.PluralRules(current));
  return pluralRules.get(current).select(count);
}

// The entry of a key, or of its plural form for the count ("{n} 集@one"); undefined without one.
function entry(table, key, vars) {
  const count = countOf(vars);
  if (count !== null) {
    const cat = pluralCategory(count);
    if (cat !== 'other' && Object.hasOwn(table, `${key}@${cat}`)) return table[`${key}@${cat}`];
  }
  return Object.hasOwn(table, key) ? table[key] : undefined;
}

export function text(source, vars) {
  const t = entry(TABLES[current], source, vars) ?? source;
  return platformKeys(fill(t, vars));
}

export function textFor(context, source, vars) {
  const table = TABLES[current];
  const t = entry(table, `${source}@${context}`, vars) ?? entry(table, source, vars) ?? source;
  return platformKeys(fill(t, vars));
}

export const markText = (s) => s;

export function systemLanguage(langs) {
  let list = langs;
  if (!list) {
    const nav = typeof navigator !== 'undefined' ? navigator : {};
    list = nav.languages && nav.languages.length ? nav.languages : [nav.language || ''];
  }
  for (const raw of list) {
    const l = String(raw || '').toLowerCase();
    if (l.startsWith('zh')) return /hant|tw|hk|mo/.test(l) ? 'zh-TW' : 'zh-CN';
    if (l.startsWith('ja')) return 'ja';
    if (l.startsWith('en')) return 'en';
  }
  return 'en';
}

export function setLanguage(code) {
  const lang = !code || code === 'auto' || !TABLES[code] ? systemLanguage() : code;
  current = lang;
  if (typeof document !== 'undefined') {
    document.documentElement.lang = lang === 'zh-CN' ? 'zh-Hans' : lang === 'zh-TW' ? 'zh-Hant' : lang;
  }
  langStore.setState({ lang });
  return lang;
}

export const useLang = () => useStore(langStore, (s) => s.lang);

// Templates of every table, compiled once: a key with placeholders becomes an anchored
// pattern whose placeholders match as little as possible.
let templates = null;
function compileTemplates() {
  const seen = new Set();
  const out = [];
  for (const table of [en, ja, zhTW]) {
    for (const key of Object.keys(table)) {
      if (seen.has(key) || !/\{[^{}]*\}/.test(key) || /@[a-z]+$/.test(key)) continue;
      seen.add(key);
      const names = [];
      let empty = 0;
      let literal = '';
      const src = key.replace(/\{([^{}]*)\}|([^{]+|\{)/g, (m, name, lit) => {
        if (lit !== undefined) {
          literal += lit;
          return lit.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
        }
        names.push(name === '' ? `#${empty++}` : name);
        return '([\\s\\S]*?)';
      });
      // A key made only of placeholders would match every message, itself included.
      if (!literal.trim()) continue;
      out.push({ key, names, re: new RegExp(`^${src}$`) });
    }
  }
  return out;
}

export function localizeMessage(message) {
  if (current === 'zh-CN' || !message) return message;
  const table = TABLES[current];
  if (Object.hasOwn(table, message)) return table[message];
  templates ??= compileTemplates();
  for (const t of templates) {
    if (!Object.hasOwn(table, t.key)) continue;
    const entry = table[t.key];
    const m = t.re.exec(message);
    if (!m) continue;
    const parts = {};
    t.names.forEach((n, i) => {
      const part = m[i + 1];
      parts[n] = part === message ? part : localizeMessage(part);
    });
    let e = 0;
    return entry.replace(/\{([^{}]*)\}/g, (_, name) => {
      const k = name === '' ? `#${e++}` : name;
      return parts[k] ?? '';
    });
  }
  return message;
}

export function isMostlyChinese(s) {
  const str = String(s ?? '');
  const cjk = (str.match(/[\u3400-\u9fff]/g) || []).length;
  if (cjk === 0) return false;
  const nonSpace = str.replace(/\s/g, '').length;
  return cjk * 4 >= nonSpace;
}

// Machine translation of foreign display texts for a Chinese interface, batched.
export const displayTranslationStore = createStore({ map: new Map() });
const queue = [];
const queued = new Set();
const inFlight = new Set();
let flushTimer = null;
let translateFn = null;

export function setDisplayTranslator(fn) {
  translateFn = fn;
}

function schedule(ms) {
  if (flushTimer === null) flushTimer = setTimeout(flushDisplay, ms);
}

function flushDisplay() {
  flushTimer = null;
  const keys = queue.splice(0, 60);
  for (const k of keys) {
    queued.delete(k);
    inFlight.add(k);
  }
  if (queue.length) schedule(60);
  const groups = new Map();
  for (const k of keys) {
    const bar = k.indexOf('|');
    const target = k.slice(0, bar);
    if (!groups.has(target)) groups.set(target, []);
    groups.get(target).push(k);
  }
  for (const [target, group] of groups) {
    const texts = group.map((k) => k.slice(target.length + 1));
    Promise.resolve()
      .then(() => translateFn(texts, target))
      .then((answers) => {
        const map = new Map(displayTranslationStore.getState().map);
        group.forEach((k, i) => {
          const a = answers?.[i];
          if (a) map.set(k, a);
        });
        displayTranslationStore.setState({ map });
      })
      .catch(() => {})
      .finally(() => group.forEach((k) => inFlight.delete(k)));
  }
}

export function requestDisplayTranslation(textValue) {
  const key = `${current}|${textValue}`;
  const have = displayTranslationStore.getState().map.get(key);
  if (have !== undefined) return have;
  if (!translateFn || queued.has(key) || inFlight.has(key)) return undefined;
  queue.push(key);
  queued.add(key);
  schedule(50);
  return undefined;
}

function wantsTranslation(t) {
  return isChineseUi() && t !== '' && !isMostlyChinese(t);
}

export function useDisplayTranslation(raw) {
  useLang();
  const t = String(raw ?? '').trim();
  const want = wantsTranslation(t);
  const key = `${current}|${t}`;
  const value = useStore(displayTranslationStore, (s) => (want ? s.map.get(key) : undefined));
  useEffect(() => {
    if (want && value === undefined) requestDisplayTranslation(t);
  }, [want, value, t]);
  return want ? value : undefined;
}

export function splitParagraphs(raw) {
  return String(raw ?? '')
    .split(/\n{2,}/)
    .map((p) => p.trim())
    .filter(Boolean)
    .slice(0, 40)
    .map((p) => p.slice(0, wholeCut(p, 3000)));
}

export function useParagraphTranslation(raw, enabled) {
  const lang = useLang();
  const want = enabled && isChineseUi() && !isMostlyChinese(raw ?? '');
  const paras = want ? splitParagraphs(raw) : [];
  const map = useStore(displayTranslationStore, (s) => s.map);
  const got = paras.map((p) => map.get(`${lang}|${p}`));
  const joined = paras.join('\u0000');
  useEffect(() => {
    if (!want) return;
    for (const p of joined.split('\u0000')) if (p) requestDisplayTranslation(p);
  }, [want, joined]);
  if (!want || paras.length === 0 || got.some((g) => g === undefined)) return undefined;
  return got;
}
