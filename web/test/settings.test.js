import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { callsOf, freshPage } from './helpers.js';
import { PROVIDER_CATALOGUE } from '../src/shared/catalogue/providers.js';
import { CLOUD_ASR_CATALOGUE } from '../src/shared/catalogue/cloudAsr.js';

let page;
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  page?.app.stopRefreshSchedule();
  vi.useRealTimers();
});

describe('loading', () => {
  it('uses a copy of the defaults when nothing is stored and writes nothing', async () => {
    page = await freshPage({ settings: null });
    const a = await page.settings.loadSettings();
    const b = await page.settings.loadSettings();
    expect(a).toEqual(page.settings.defaultSettings());
    a.providers.deepseek.model = 'changed';
    expect(b.providers.deepseek.model).toBe('deepseek-flash');
    expect(Object.keys(a.providers)).toEqual(PROVIDER_CATALOGUE.map((p) => p.id));
    expect(Object.keys(a.cloudAsr)).toEqual(CLOUD_ASR_CATALOGUE.map((p) => p.id));
    expect(callsOf(page.fake, 'set_settings')).toHaveLength(0);
  });

  it.each([
    ['translateMode llm becomes auto', { translateMode: 'llm' }, { translateMode: 'auto' }],
    ['translateMode google stays', { translateMode: 'google' }, { translateMode: 'google' }],
    ['autoTranslate false turns subtitles to original', { autoTranslate: false, subtitleMode: 'bilingual' }, { subtitleMode: 'original', autoTranslate: true }],
    ['useShowNotes is always on', { useShowNotes: false }, { useShowNotes: true }],
    ['asrLanguage is always auto', { asrLanguage: 'en' }, { asrLanguage: 'auto' }],
    ['unknown keys are carried along', { terms: ['LLM'], later: { x: 1 } }, { terms: ['LLM'], later: { x: 1 } }],
    ['stored values override defaults', { proxy: 'socks5://127.0.0.1:1080', uiLang: 'ja' }, { proxy: 'socks5://127.0.0.1:1080', uiLang: 'ja' }],
  ])('%s', async (_, stored, want) => {
    page = await freshPage({ settings: stored });
    expect(await page.settings.loadSettings()).toMatchObject(want);
  });

  it('rebuilds providers and cloud services from the catalogues', async () => {
    page = await freshPage({
      settings: {
        providers: {
          deepseek: { id: 'deepseek', name: 'Old', keyUrl: 'https://old.example.test', models: [], model: 'mine', baseUrl: 'https://proxy.example.test/v1' },
          ollama: { keyUrl: 'https://stale.example.test' },
          gone: { id: 'gone', name: 'Gone' },
        },
        cloudAsr: { groq: { name: 'X', note: 'Y', model: 'whisper-large-v3', chunkSecs: 120, protocol: 'doubao' }, nope: {} },
      },
    });
    const s = await page.settings.loadSettings();
    expect(s.providers.deepseek).toMatchObject({ name: 'DeepSeek', model: 'mine', baseUrl: 'https://proxy.example.test/v1', models: ['deepseek-flash', 'deepseek-v4-pro'] });
    expect(s.providers.deepseek.keyUrl).toBe(PROVIDER_CATALOGUE[0].keyUrl);
    expect('keyUrl' in s.providers.ollama).toBe(false);
    expect(s.providers.gone).toBeUndefined();
    expect(s.cloudAsr.groq).toMatchObject({ name: 'Groq', note: 'Whisper large-v3，极快', protocol: 'openai', model: 'whisper-large-v3', chunkSecs: 120 });
    expect(s.cloudAsr.nope).toBeUndefined();
  });
});

async function ready(options) {
  page = await freshPage(options);
  await page.app.appStore.getState().init();
  await vi.advanceTimersByTimeAsync(0);
  return page;
}

describe('saving', () => {
  it('sends one deferred save 400 ms after the last of several', async () => {
    const { app, fake } = await ready();
    const s = app.appStore.getState();
    s.saveSettings({ chatPrompt: 'a' }, true);
    await vi.advanceTimersByTimeAsync(100);
    s.saveSettings({ chatPrompt: 'ab' }, true);
    await vi.advanceTimersByTimeAsync(100);
    s.saveSettings({ chatPrompt: 'abc' }, true);
    expect(app.appStore.getState().settings.chatPrompt).toBe('abc');
    await vi.advanceTimersByTimeAsync(399);
    expect(callsOf(fake, 'set_settings')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const sent = callsOf(fake, 'set_settings');
    expect(sent).toHaveLength(1);
    expect(sent[0].args.settings.chatPrompt).toBe('abc');
    expect(sent[0].args.settings.providers.deepseek.name).toBe('DeepSeek');
  });

  it.each([
    ['the window loses focus', () => window.dispatchEvent(new Event('blur'))],
    ['the visibility changes', () => document.dispatchEvent(new Event('visibilitychange'))],
    ['the page unloads', () => window.dispatchEvent(new Event('pagehide'))],
  ])('sends a pending save at once when %s', async (_, trigger) => {
    const { app, fake, settings } = await ready();
    const off = settings.installSaveFlushers();
    app.appStore.getState().saveSettings({ chatPrompt: 'x' }, true);
    trigger();
    expect(callsOf(fake, 'set_settings')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(callsOf(fake, 'set_settings')).toHaveLength(1);
    off();
  });

  it('folds a pending deferred save into an immediate one', async () => {
    const { app, fake } = await ready();
    const s = app.appStore.getState();
    s.saveSettings({ chatPrompt: 'typed' }, true);
    await s.saveSettings({ shareTranscripts: false });
    await vi.advanceTimersByTimeAsync(1000);
    const sent = callsOf(fake, 'set_settings');
    expect(sent).toHaveLength(1);
    expect(sent[0].args.settings).toMatchObject({ chatPrompt: 'typed', shareTranscripts: false });
  });

  it('rolls back a refused save, reports it, and lets the next save through', async () => {
    const { app, fake } = await ready({ settings: { proxy: 'http://127.0.0.1:7890' } });
    const s = app.appStore.getState();
    s.saveSettings({ chatPrompt: 'typed' }, true);
    await expect(s.saveSettings({ proxy: 'not a proxy' })).rejects.toBe('代理地址无效：无法识别为网址');
    expect(app.appStore.getState().settings).toMatchObject({ proxy: 'http://127.0.0.1:7890', chatPrompt: 'typed' });
    expect(fake.state.settings.proxy).toBe('http://127.0.0.1:7890');
    await vi.advanceTimersByTimeAsync(400);
    expect(fake.state.settings).toMatchObject({ proxy: 'http://127.0.0.1:7890', chatPrompt: 'typed' });
    await s.saveSettings({ youtubePromo: false });
    expect(fake.state.settings).toMatchObject({ youtubePromo: false, proxy: 'http://127.0.0.1:7890' });
  });

  it('switches the language at once and relabels the menu when uiLang is saved', async () => {
    const { app, fake, i18n } = await ready({ settings: { uiLang: 'zh-CN' } });
    await app.appStore.getState().saveSettings({ uiLang: 'ja' });
    expect(i18n.currentLanguage()).toBe('ja');
    expect(callsOf(fake, 'set_menu_labels').at(-1).args).toEqual({ labels: ['設定…'] });
  });

  it('reports a failing deferred save and keeps the typed value as unsaved until a save goes through', async () => {
    const { app, fake } = await ready({ settings: { uiLang: 'zh-CN' } });
    fake.commands.set_settings = () => Promise.reject('磁盘已满');
    app.appStore.getState().saveSettings({ chatPrompt: 'x' }, true);
    await vi.advanceTimersByTimeAsync(400);
    expect(callsOf(fake, 'set_settings')).toHaveLength(1);
    const state = app.appStore.getState();
    expect(state.toast).toBe('设置没有保存：磁盘已满');
    expect(state.settings.chatPrompt).toBe('x');
    expect(state.settingsUnsaved).toEqual(['chatPrompt']);

    delete fake.commands.set_settings;
    fake.commands.set_settings = ({ settings }) => {
      fake.state.settings = settings;
      return null;
    };
    await app.appStore.getState().saveSettings({ youtubePromo: false });
    expect(fake.state.settings).toMatchObject({ chatPrompt: 'x', youtubePromo: false });
    expect(app.appStore.getState().settingsUnsaved).toEqual([]);
  });
});

it('chooses the provider for a purpose; chatModel overrides chat only', async () => {
  page = await freshPage();
  const s = page.settings.defaultSettings();
  s.translateProvider = 'openai';
  expect(page.settings.providerFor(s, 'chat').model).toBe('deepseek-flash');
  s.chatModel = 'deepseek-v4-pro';
  expect(page.settings.providerFor(s, 'chat')).toMatchObject({ id: 'deepseek', model: 'deepseek-v4-pro' });
  expect(s.providers.deepseek.model).toBe('deepseek-flash');
  expect(page.settings.providerFor(s, 'translate')).toMatchObject({ id: 'openai', model: 'gpt-5.6-luna' });
  s.chatProvider = 'nobody';
  expect(page.settings.providerFor(s, 'chat')).toBeUndefined();
});
