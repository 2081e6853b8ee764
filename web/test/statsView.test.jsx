import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { freshPage } from './helpers.js';

afterEach(cleanup);

const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};
const row = (over) => ({
  day: today(), hour: 10, episodeId: 'e1', showId: 's1', seconds: 1800, translated: false, showTitle: 'Harbour Talk',
  kind: 'rss', cover: '', episodeTitle: 'Tides', video: '', duration: 3600, progress: 0, published: 0, ...over,
});

async function view(settings, key, rows = [row()]) {
  const page = await freshPage({ commands: { listening_stats: () => rows, has_api_key: () => key, get_blob: () => null } });
  page.i18n.setLanguage('zh-CN');
  page.app.appStore.setState({ settings: { ...page.settings.defaultSettings(), ...settings } });
  const { default: StatsView } = await import('../src/stats/StatsView.jsx');
  render(<StatsView />);
  await screen.findByText('收听画像');
  return page;
}

describe('the listening portrait', () => {
  const ollama = { id: 'ollama', name: 'Ollama', group: 'local', protocol: 'openai', baseUrl: 'http://127.0.0.1:11434/v1', model: 'qwen3.5', needsKey: false };
  const agent = { id: 'cli-claude', name: 'Claude Code', group: 'cli', protocol: 'cli', baseUrl: 'local', model: '', needsKey: false };
  it.each([
    ['Ollama, which needs no key', { chatProvider: 'ollama', providers: { ollama } }, false, 'Ollama'],
    ['a signed-in agent with its own model', { chatProvider: 'cli-claude', providers: { 'cli-claude': agent } }, false, 'Claude Code'],
    ['DeepSeek with its key', { chatProvider: 'deepseek' }, true, 'DeepSeek'],
  ])('is offered with %s', async (_, settings, key, name) => {
    await view(settings, key);
    expect(await screen.findByText(`会把节目名、单集标题和收听时段发给 ${name}，生成一段画像。只在你点下面的按钮时发送。`)).toBeTruthy();
    expect(screen.getByRole('button', { name: '生成我的收听画像' })).toBeTruthy();
  });

  it('asks for a model while the chosen one has no key', async () => {
    await view({ chatProvider: 'deepseek' }, false);
    expect(await screen.findByText('在设置里配好模型后，可以让 AI 读一读你的收听，写一段只属于你的画像。')).toBeTruthy();
  });

  it('leaves an episode gone from the library out of the top list', async () => {
    await view({ chatProvider: 'deepseek' }, true, [row(), row({ episodeId: 'gone', showId: 'single', showTitle: '', episodeTitle: '', duration: 0 })]);
    const titles = [...document.querySelectorAll('.st-top .st-top-title')].map((e) => e.firstChild.textContent);
    expect(titles).toEqual(['Harbour Talk']);
    expect(screen.queryByText('单集')).toBeNull();
  });
});
