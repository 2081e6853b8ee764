import { afterEach, describe, expect, it, vi } from 'vitest';
import { TABLES, localizeMessage, setLanguage, systemLanguage, text, textFor, isMostlyChinese } from '../src/shared/i18n.js';
import { usedTextKeys } from './textKeys.js';
import { DISCOVER_CATALOGUE } from '../src/shared/catalogue/discover.js';

afterEach(() => {
  setLanguage('zh-CN');
  vi.unstubAllGlobals();
});

describe('localizeMessage', () => {
  it.each([
    ['zh-CN leaves every message alone', 'zh-CN', '下载失败（503）', '下载失败（503）'],
    ['a fixed core message', 'en', '已取消', 'Cancelled'],
    ['a template with an empty placeholder', 'en', '下载失败（503）', 'Download failed (503)'],
    ['Japanese template', 'ja', '下载失败（404）', 'ダウンロードに失敗しました（404）'],
    ['two empty placeholders keep their order', 'en', '连不上 api.example.test：证书无效。请检查网络或代理设置', 'Cannot reach api.example.test: 证书无效. Check the network or the proxy settings'],
    ['a message inside a message is translated too', 'en', '模型服务出错：已取消', 'The model service failed: Cancelled'],
    ['two levels deep', 'zh-TW', '模型服务出错：下载失败（500）', '模型服務出錯：下載失敗（500）'],
    ['named placeholders', 'en', '订阅有 7 期新节目', '7 new episodes in your subscriptions'],
    ['the core refusing a proxy', 'en', '代理地址无效：不支持的协议 ftp', 'Invalid proxy address: the protocol ftp is not supported'],
    ['the system text stays inside the core message', 'en', '保存图片失败（Permission denied (os error 13)）', 'Saving the image failed (Permission denied (os error 13))'],
    ['the nesting note inside the JSON message', 'ja', '响应不是有效的 JSON（嵌套超过 256 层）', '応答が有効な JSON ではありません（256 階層より深く入れ子になっています）'],
    ['an unknown message stays Chinese', 'en', '磁盘坏了', '磁盘坏了'],
    ['an empty message stays empty', 'en', '', ''],
    ['a message named like an object member', 'en', 'constructor', 'constructor'],
    ['⌘ is not rewritten in messages', 'en', '收起为图标（⌘B）', 'Collapse to icons (⌘B)'],
  ])('%s', (_, lang, msg, want) => {
    setLanguage(lang);
    expect(localizeMessage(msg)).toBe(want);
  });

  it('does not recurse on a template made only of placeholders', async () => {
    vi.resetModules();
    vi.doMock('../src/shared/locales/en.js', () => ({ default: { '{}': '[{}]', '{a}{b}': '<{b}{a}>', '错误：{}': 'Error: {}' } }));
    const fresh = await import('../src/shared/i18n.js');
    fresh.setLanguage('en');
    expect(fresh.localizeMessage('奇怪')).toBe('奇怪');
    expect(fresh.localizeMessage('错误：奇怪')).toBe('Error: 奇怪');
    vi.doUnmock('../src/shared/locales/en.js');
    vi.resetModules();
  });
});

describe('text', () => {
  it('fills named variables, keeps unknown placeholders and rewrites ⌘ off macOS', () => {
    vi.stubGlobal('navigator', { platform: 'Linux x86_64', userAgent: 'X11', languages: ['en-US'] });
    setLanguage('en');
    expect(text('订阅有 {n} 期新节目', { n: 3 })).toBe('3 new episodes in your subscriptions');
    expect(text('跟随系统（{name}）')).toBe('Follow the system ({name})');
    expect(text('收起为图标（⌘B）')).toBe('Collapse to icons (Ctrl+B)');
    expect(text('没有的文字')).toBe('没有的文字');
    expect(text('toString')).toBe('toString');
    setLanguage('zh-CN');
    expect(text('{key} 随时查看', { key: '⌘/' })).toBe('Ctrl+/ 随时查看');
  });

  it('keeps ⌘ on macOS', () => {
    vi.stubGlobal('navigator', { platform: 'MacIntel', userAgent: '', languages: ['en-US'] });
    setLanguage('en');
    expect(text('收起为图标（⌘B）')).toBe('Collapse to icons (⌘B)');
  });

  it('textFor prefers the context key', () => {
    setLanguage('en');
    expect(textFor('sidebar', '订阅')).toBe(TABLES.en['订阅@sidebar']);
    expect(textFor('nowhere', '订阅')).toBe(TABLES.en['订阅']);
    expect(textFor('nowhere', '无此键')).toBe('无此键');
  });

  it('setLanguage sets the document language and resolves auto from the system', () => {
    vi.stubGlobal('navigator', { platform: 'Linux', userAgent: '', languages: ['ja-JP'] });
    expect(setLanguage('auto')).toBe('ja');
    expect(document.documentElement.lang).toBe('ja');
    setLanguage('zh-TW');
    expect(document.documentElement.lang).toBe('zh-Hant');
    setLanguage('zh-CN');
    expect(document.documentElement.lang).toBe('zh-Hans');
  });
});

describe('systemLanguage', () => {
  it.each([
    [['zh-HK'], 'zh-TW'],
    [['zh-Hant-TW'], 'zh-TW'],
    [['zh-MO'], 'zh-TW'],
    [['zh-CN', 'en'], 'zh-CN'],
    [['zh'], 'zh-CN'],
    [['fr-FR', 'ja-JP'], 'ja'],
    [['fr-FR'], 'en'],
    [['de', 'en-GB'], 'en'],
    [[], 'en'],
  ])('%j gives %s', (langs, want) => {
    expect(systemLanguage(langs)).toBe(want);
  });

  it('uses the single language when the list is empty', () => {
    vi.stubGlobal('navigator', { languages: [], language: 'zh-TW' });
    expect(systemLanguage()).toBe('zh-TW');
  });
});

it.each([
  ['中文标题', true],
  ['The Daily', false],
  ['AI 前沿对话 with Lex', true],
  ['A long English title with 一', false],
  ['', false],
])('isMostlyChinese(%j) is %s', (s, want) => {
  expect(isMostlyChinese(s)).toBe(want);
});

// A plural variant of a key: the key, an at sign and a plural category of the language.
const PLURAL_FORM = /@(?:zero|one|two|few|many)$/;
// Texts quoted inside a translation (another application's labels, a show's own name) may
// stay as they are.
const unquoted = (v) => v.replace(/“[^”]*”|"[^"]*"|「[^」]*」|《[^》]*》/g, '');
const CJK = /[\u3400-\u9fff\u3000-\u303f\uff01-\uff5e]/;
// Simplified forms that neither Japanese nor Traditional Chinese writes.
const SIMPLIFIED = /[这们说为个时设请还没么样开关击录从读应该让对过问题转换进选择输语频视页发现载图单书长门马东车见网务亲两乐买乱亚产间听订阅译钥键链错误尝试给终库简复杂刷账码标签删启缩显态详细适软调纯续级绪维岁围层离难鸟龙归实审宾宝导]/;
// A count followed by an English plural noun ("{n} episodes", "{n} new episodes").
const COUNTED_PLURAL = /\{(?:n|m|f|days|count|total)\}\s+(?:[A-Za-z-]+\s+)?(?!(?:is|was|has|does|this|its|plus|less|us)\b)[A-Za-z-]+[^s\W]?s\b/;

describe('tables', () => {
  const showNames = new Set(DISCOVER_CATALOGUE.map((e) => e.zh));
  const used = usedTextKeys(`${process.cwd()}/src`);

  it('have every text the code looks up, in English, Japanese and Traditional Chinese', () => {
    expect(used.size).toBeGreaterThan(50);
    const missing = [];
    for (const [key, file] of used) {
      for (const lang of ['en', 'ja', 'zh-TW']) {
        if (lang !== 'zh-TW' && showNames.has(key)) continue;
        if (!(key in TABLES[lang])) missing.push(`${lang}: ${key} (${file})`);
      }
    }
    expect(missing).toEqual([]);
  });

  it('share one set of keys, with the show names only in Traditional Chinese, and keep placeholders', () => {
    const en = Object.keys(TABLES.en).filter((k) => !PLURAL_FORM.test(k)).sort();
    expect(Object.keys(TABLES.ja).sort()).toEqual(en);
    const extra = Object.keys(TABLES['zh-TW']).filter((k) => !(k in TABLES.en));
    expect(extra.every((k) => showNames.has(k))).toBe(true);
    expect(TABLES['zh-CN']).toEqual({});
    const holes = (s) => (s.match(/\{[^{}]*\}/g) || []).sort().join();
    for (const lang of ['en', 'ja', 'zh-TW']) {
      for (const [k, v] of Object.entries(TABLES[lang])) expect([lang, k, holes(v)]).toEqual([lang, k, holes(k.replace(PLURAL_FORM, ''))]);
    }
  });

  it('carry every key of every table in each language, in that language', () => {
    const keys = new Set(Object.values(TABLES).flatMap((t) => Object.keys(t)).filter((k) => !PLURAL_FORM.test(k)));
    const faults = [];
    for (const key of keys) {
      for (const lang of ['en', 'ja', 'zh-TW']) {
        if (lang !== 'zh-TW' && showNames.has(key)) continue;
        const v = TABLES[lang][key];
        if (v === undefined) faults.push(`${lang}: missing ${key}`);
        else if (lang === 'en' && CJK.test(unquoted(v))) faults.push(`en: Chinese in ${key} → ${v}`);
        else if (lang !== 'en' && SIMPLIFIED.test(unquoted(v))) faults.push(`${lang}: Simplified Chinese in ${key} → ${v}`);
      }
    }
    expect(faults).toEqual([]);
  });

  it('never give one key two texts in the parts a language is made of', () => {
    const parts = import.meta.glob('../src/shared/locales/*.js', { eager: true, import: 'default' });
    const faults = [];
    for (const [file, table] of Object.entries(parts)) {
      if (/\/(?:en|ja|zh-TW)\.js$/.test(file)) continue;
      const byLang = table.en ? table : { [/\.(en|ja|zh-TW)\.js$/.exec(file)?.[1]]: table };
      for (const [lang, part] of Object.entries(byLang)) {
        expect(TABLES[lang], `${file} names no language`).toBeTruthy();
        for (const [k, v] of Object.entries(part)) if (TABLES[lang][k] !== v) faults.push(`${lang} ${k}: ${file} says ${v}, the table ${TABLES[lang][k]}`);
      }
    }
    expect(faults).toEqual([]);
  });

  it('give every English count its singular', () => {
    const en = TABLES.en;
    const faults = [];
    for (const [k, v] of Object.entries(en)) {
      if (PLURAL_FORM.test(k)) {
        const base = k.replace(PLURAL_FORM, '');
        if (!(base in en)) faults.push(`plural form without its key: ${k}`);
        else if (v === en[base]) faults.push(`plural form equal to the key's text: ${k}`);
      } else if (COUNTED_PLURAL.test(v) && !(`${k}@one` in en)) faults.push(`no singular for ${k} → ${v}`);
    }
    expect(faults).toEqual([]);
  });

  it.each([
    ['{n} 集', { n: 1 }, '1 episode'],
    ['{n} 集', { n: 2 }, '2 episodes'],
    ['{n} 集', { n: 0 }, '0 episodes'],
    ['{n} 问', { n: 1 }, '1 question'],
    ['{days} 天前', { days: 3 }, '3 days ago'],
    ['{n} 次北京直飞纽约', { n: 1.2 }, '1.2 flights from Beijing to New York'],
  ])('in English %s with %j reads %j', (key, vars, want) => {
    setLanguage('en');
    expect(text(key, vars)).toBe(want);
    setLanguage('ja');
    expect(text(key, vars)).toBe(TABLES.ja[key].replace(/\{(\w+)\}/g, (_, n) => String(vars[n])));
  });

  it.each([
    [() => text('检查更新'), 'Check for updates'],
    [() => text('订阅'), 'Subscribe'],
    [() => textFor('sidebar', '订阅'), 'Subscriptions'],
    [() => text('导读'), 'Guide'],
    [() => text('占用 {size}', { size: '261 KB' }), '261 KB used'],
    [() => localizeMessage('视频无法播放（错误 5）'), 'The video cannot be played (error 5)'],
  ])('the English words where one Chinese word has two senses: %s', (f, want) => {
    setLanguage('en');
    expect(f()).toBe(want);
  });
});
