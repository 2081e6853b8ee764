import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../src/shared/i18n.js';
import {
  DISCOVER_CATALOGUE,
  catalogueTitleKey,
  deepEntryFor,
  isCatalogueSubscribed,
  normalizeFeedUrl,
  showDisplayName,
  titleWithChinese,
} from '../src/shared/catalogue/discover.js';
import { PROVIDER_CATALOGUE } from '../src/shared/catalogue/providers.js';
import { CLOUD_ASR_CATALOGUE } from '../src/shared/catalogue/cloudAsr.js';

afterEach(() => setLanguage('zh-CN'));

it.each([
  ['Lex Fridman Podcast: Conversations', 'Lex Fridman Podcast'],
  ['Tidal Quay｜澜川夜谈', 'Tidal Quay'],
  ['Acquired - Business Stories', 'Acquired'],
  ['“Hard Fork” — tech', 'Hard Fork'],
  ['A: long story', 'A: long story'],
  ['Plain', 'Plain'],
  ['Dash-in-name Show', 'Dash-in-name Show'],
])('catalogueTitleKey(%j) = %j', (t, want) => expect(catalogueTitleKey(t)).toBe(want));

describe('show names', () => {
  it('shows the short title in English and the catalogue name in Chinese', () => {
    setLanguage('en');
    expect(showDisplayName('The Long Signal: Conversations on Science')).toBe('The Long Signal');
    expect(showDisplayName('Tidal Quay｜澜川夜谈')).toBe('Tidal Quay');
    setLanguage('zh-CN');
    expect(showDisplayName('Tidal Quay｜澜川夜谈')).toBe('澜川夜谈');
    expect(showDisplayName('Tidal Quay')).toBe('澜川夜谈');
    setLanguage('zh-TW');
    expect(showDisplayName('Tidal Quay')).toBe('瀾川夜談');
  });

  it('gives a Chinese form only to foreign titles, and never a transliterated name', () => {
    expect(titleWithChinese('慢慢聊：生活', () => 'x')).toEqual({ orig: '慢慢聊' });
    expect(titleWithChinese('Deep Questions: with Cal', () => '深度问题')).toEqual({ zh: '深度问题', orig: 'Deep Questions' });
    expect(titleWithChinese('Cal Newport', () => '卡尔·纽波特')).toEqual({ orig: 'Cal Newport' });
    expect(titleWithChinese('Tidal Quay', () => 'x')).toEqual({ zh: '澜川夜谈', orig: 'Tidal Quay' });
    setLanguage('en');
    expect(titleWithChinese('Deep Questions', () => '深度问题')).toEqual({ orig: 'Deep Questions' });
  });

  it('counts a close-reading entry as subscribed only by its feed address', () => {
    const deep = DISCOVER_CATALOGUE[0];
    const plain = { id: 'p', title: 'Harbor Lights: Stories', input: 'https://feeds.example.test/harbor', channel: 'Harbor Lights Channel' };
    expect(isCatalogueSubscribed(deep, [{ title: deep.title, feedUrl: 'https://other.example.test/x' }])).toBe(false);
    expect(isCatalogueSubscribed(deep, [{ title: 'x', feedUrl: `${deep.input.replace('https://', 'http://').toUpperCase()}/` }])).toBe(true);
    expect(isCatalogueSubscribed(plain, [{ title: 'Harbor Lights', feedUrl: 'https://elsewhere.example.test' }])).toBe(true);
    expect(isCatalogueSubscribed(plain, [{ title: 'Harbor Lights Channel', feedUrl: 'y' }])).toBe(true);
    expect(isCatalogueSubscribed(plain, [{ title: 'Other', feedUrl: 'y' }])).toBe(false);
    expect(deepEntryFor('Tidal Quay: Episode notes')).toBe(deep);
    expect(deepEntryFor('Nothing')).toBeUndefined();
    expect(normalizeFeedUrl('  HTTPS://Feeds.Example.test/a//  ')).toBe('feeds.example.test/a');
  });
});

describe('service catalogues', () => {
  it('hold the providers and recognition services in order, with key pages where they need keys', () => {
    expect(PROVIDER_CATALOGUE).toHaveLength(29);
    expect(PROVIDER_CATALOGUE.map((p) => p.id).slice(0, 6)).toEqual(['deepseek', 'siliconflow', 'tokendance', 'openrouter', 'opencode-go', 'anthropic']);
    for (const p of PROVIDER_CATALOGUE) {
      expect(p.protocol).toBe(p.id === 'anthropic' ? 'anthropic' : 'openai');
      expect(p.model).toBe(p.models[0] ?? '');
      expect(p.needsKey).toBe(p.group !== 'local');
      expect('keyUrl' in p).toBe(p.group !== 'local' && p.id !== 'custom');
    }
    expect(PROVIDER_CATALOGUE.find((p) => p.id === 'ollama').baseUrl).toBe('http://127.0.0.1:11434/v1');
    expect(PROVIDER_CATALOGUE.at(-1)).toMatchObject({ id: 'custom', baseUrl: '', needsKey: true });
    expect(CLOUD_ASR_CATALOGUE.map((c) => [c.id, c.chunkSecs])).toEqual([
      ['doubao', 300], ['deepseek', 60], ['siliconflow', 20], ['groq', 600], ['openai', 600], ['glm', 25], ['stepfun', 20], ['local-server', 60],
    ]);
    expect(CLOUD_ASR_CATALOGUE.filter((c) => !c.keyUrl).map((c) => c.id)).toEqual(['local-server']);
  });
});
