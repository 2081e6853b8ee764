import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { callsOf, freshPage } from './helpers.js';
import { initials, rankedProviders } from '../src/ai/AiSettings.jsx';

afterEach(() => cleanup());

describe('provider ranking', () => {
  const e = (id, needsKey = true) => ({ id, protocol: 'openai', needsKey });
  const all = [e('openai'), e('siliconflow'), e('deepseek'), e('custom'), e('ollama', false), e('openrouter'), { id: 'cli-claude', protocol: 'cli' }, e('xai')];
  it.each([
    ['nothing in use, no keys: the recommended order', [], {}, ['deepseek', 'siliconflow', 'openrouter']],
    ['in use first, then keyed, then recommended', ['xai'], { openai: true }, ['xai', 'openai', 'deepseek', 'siliconflow', 'openrouter']],
    ['a key on an entry that needs none ranks nothing', [], { ollama: true }, ['deepseek', 'siliconflow', 'openrouter']],
  ])('%s', (_, used, keys, want) => {
    expect(rankedProviders(all, { inUse: new Set(used), keys }).map((x) => x.id)).toEqual(want);
  });
  it.each([
    ['Kimi（月之暗面）', 'K'],
    ['Together AI', 'TA'],
    ['other (OpenAI)', 'O'],
    ['硅基流动', '硅'],
  ])('initials of %s', (name, want) => expect(initials(name)).toBe(want));
});

async function mountAi({ keys = {}, chat = () => 'pong', models = () => ['m-b', 'm-a'] } = {}) {
  const stored = { ...keys };
  const page = await freshPage({
    commands: {
      has_api_key: ({ provider }) => !!stored[provider],
      set_api_key: ({ provider, key }) => {
        stored[provider] = key;
        return null;
      },
      llm_chat: chat,
      list_models: models,
    },
  });
  page.i18n.setLanguage('zh-CN');
  page.settings.bindSettingsStore(page.app.appStore, () => {});
  page.app.appStore.setState({ settings: page.settings.defaultSettings() });
  const { default: AiSettings } = await import('../src/ai/AiSettings.jsx');
  render(<AiSettings />);
  return { page, stored };
}

describe('AI settings', () => {
  it('test connection stores a typed key first, then shows the reply', async () => {
    const { page, stored } = await mountAi();
    fireEvent.change(await screen.findByPlaceholderText('粘贴 API Key'), { target: { value: ' sk-1 ' } });
    fireEvent.click(screen.getByRole('button', { name: '测试连接' }));
    await screen.findByText('可用 ✓ pong');
    expect(stored.deepseek).toBe('sk-1');
    const [call] = callsOf(page.fake, 'llm_chat');
    expect(call.args).toMatchObject({ system: 'Reply with one short word.', messages: [{ role: 'user', content: 'ping' }], maxTokens: 1500 });
    expect(call.args.provider).toMatchObject({ id: 'deepseek', model: 'deepseek-flash' });
    const order = page.fake.calls().map((c) => c.cmd).filter((c) => c === 'set_api_key' || c === 'llm_chat');
    expect(order).toEqual(['set_api_key', 'llm_chat']);
  });

  it('a failing test shows the failure text', async () => {
    await mountAi({ keys: { deepseek: 'k' }, chat: () => Promise.reject('API Key 无效') });
    fireEvent.click(await screen.findByRole('button', { name: '测试连接' }));
    await screen.findByText('API Key 无效');
  });

  it('the model list becomes chips; a chip sets the model; an empty list asks for a typed one', async () => {
    let answer = ['m-a', 'm-b'];
    const { page } = await mountAi({ keys: { deepseek: 'k' }, models: () => answer });
    fireEvent.click(await screen.findByRole('button', { name: '高级设置' }));
    fireEvent.click(screen.getByRole('button', { name: '获取模型列表' }));
    fireEvent.click(await screen.findByRole('button', { name: 'm-b' }));
    await waitFor(() => expect(page.app.appStore.getState().settings.providers.deepseek.model).toBe('m-b'));
    answer = [];
    fireEvent.click(screen.getByRole('button', { name: '获取模型列表' }));
    await screen.findByText('这个服务没有返回模型列表，请手动填写');
  });

  it('default model and the free web translation for subtitles', async () => {
    const { page } = await mountAi({ keys: { openai: 'k' } });
    await screen.findByText('当前默认模型');
    fireEvent.click(screen.getByRole('button', { name: '问答和翻译分别用不同模型' }));
    const select = screen.getByRole('combobox', { name: '字幕翻译' });
    expect(within(select).getAllByRole('option').map((o) => o.textContent)).toContain('谷歌翻译（免费）');
    fireEvent.change(select, { target: { value: 'google' } });
    await waitFor(() => expect(page.app.appStore.getState().settings.translateMode).toBe('google'));
    await screen.findByText('问答：DeepSeek · 字幕翻译：谷歌翻译（免费）');
    fireEvent.click(screen.getByRole('button', { name: /^OpenAI已填 Key/ }));
    fireEvent.click(await screen.findByRole('button', { name: '设为默认模型' }));
    await waitFor(() =>
      expect(page.app.appStore.getState().settings).toMatchObject({ translateMode: 'auto', translateProvider: 'openai', chatProvider: 'openai', modelChosen: true }),
    );
  });
});

describe('glossary dialog', () => {
  it('lists stored terms, drops half rows on saving, marks all as the user\'s and re-translates', async () => {
    const blobs = new Map([['e1/ctx', JSON.stringify({ summary: '聊芯片', speakers: [], terms: [{ src: 'Nvidia', zh: '英伟达' }], basis: 'b' })]]);
    const page = await freshPage({
      commands: {
        get_blob: ({ episodeId, kind }) => blobs.get(`${episodeId}/${kind}`) ?? null,
        set_blob: ({ episodeId, kind, data }) => {
          blobs.set(`${episodeId}/${kind}`, data);
          return null;
        },
      },
    });
    page.i18n.setLanguage('zh-CN');
    const { GlossaryDialog } = await import('../src/translation/TranslationStatus.jsx');
    let again = 0;
    let closed = 0;
    render(<GlossaryDialog episode={{ id: 'e1' }} onRetranslate={() => again++} onClose={() => closed++} />);
    expect(await screen.findByDisplayValue('Nvidia')).toBeTruthy();
    screen.getByText('聊芯片');
    fireEvent.click(screen.getByRole('button', { name: '添加' }));
    fireEvent.click(screen.getByRole('button', { name: '添加' }));
    const src = screen.getAllByPlaceholderText('原文');
    const zh = screen.getAllByPlaceholderText('译为');
    fireEvent.change(src[1], { target: { value: ' CUDA ' } });
    fireEvent.change(zh[1], { target: { value: ' CUDA ' } });
    fireEvent.change(src[2], { target: { value: 'Jensen' } });
    fireEvent.click(screen.getByRole('button', { name: '保存并重新翻译' }));
    await waitFor(() => expect(again).toBe(1));
    expect(closed).toBe(1);
    expect(JSON.parse(blobs.get('e1/ctx'))).toEqual({
      summary: '聊芯片',
      speakers: [],
      terms: [
        { src: 'Nvidia', zh: '英伟达', user: true },
        { src: 'CUDA', zh: 'CUDA', user: true },
      ],
      basis: 'b',
    });
  });

  it('with no terms it says so', async () => {
    const page = await freshPage({ commands: { get_blob: () => null } });
    page.i18n.setLanguage('zh-CN');
    const { GlossaryDialog } = await import('../src/translation/TranslationStatus.jsx');
    render(<GlossaryDialog episode={{ id: 'e1' }} onRetranslate={() => {}} onClose={() => {}} />);
    await screen.findByText('还没有术语。翻译开始时会自动整理，也可以自己添加。');
  });
});
