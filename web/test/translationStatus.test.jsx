import { describe, expect, it } from 'vitest';
import { engineLabel, statusFor, translationCounts } from '../src/translation/TranslationStatus.jsx';

const transcript = (n, language = 'en') => ({ language, segments: Array.from({ length: n }, (_, i) => ({ text: `l${i}` })) });
const items = (done, n) => Array.from({ length: n }, (_, i) => (i < done ? '译' : null));

describe('status line', () => {
  const base = { engineText: 'DeepSeek翻译', label: '节目方文字稿', modelReady: true, start: () => {} };
  it.each([
    ['running', { items: items(3, 10), running: true }, undefined, '{engine} · 3/10 spinner', '停止'],
    ['an error naming the key', { items: items(3, 10), running: false, error: 'API Key 无效' }, undefined, 'API Key 无效', '去设置'],
    ['an error naming a model', { items: items(3, 10), running: false, error: '模型不存在' }, undefined, '模型不存在', '去设置'],
    ['failed lines', { items: items(3, 10), running: false, failed: 2 }, undefined, '已翻译 3/10', '重试'],
    ['an error, cut to 40 characters', { items: items(3, 10), running: false, error: `HTTP 500 ${'x'.repeat(60)}` }, undefined, `已翻译 3/10 · HTTP 500 ${'x'.repeat(31)}`, '重试'],
    ['an escaped run error', { items: items(3, 10), running: false }, '请求失败', '已翻译 3/10 · 请求失败', '重试'],
    ['part done', { items: items(3, 10), running: false }, undefined, '已翻译 3/10', '继续翻译'],
    ['nothing done', { items: items(0, 10), running: false }, undefined, '节目方文字稿', '翻译成中文'],
    ['complete by google, model ready', { items: items(10, 10), running: false, engine: 'google' }, undefined, '', '用模型重译'],
    ['complete by the model', { items: items(10, 10), running: false, engine: 'llm' }, undefined, '', null],
  ])('%s', (_, translation, error, wantText, wantAction) => {
    const counts = translationCounts(transcript(10), translation);
    const s = statusFor({ ...base, translation, counts, error });
    const shown = s.spinner ? `{engine} · ${counts.done}/${counts.total} spinner` : s.text;
    expect(shown).toBe(wantText);
    expect(s.action?.label ?? null).toBe(wantAction);
    if (s.spinner) expect(s.text).toBe('DeepSeek翻译 · 正在翻译 3/10');
    if (!wantText) expect(s.title).toBe('节目方文字稿 · DeepSeek翻译');
  });

  it.each([
    ['12.2 s left', 12_200, '服务限流，13 秒后重试'],
    ['under a second left', 300, '服务限流，1 秒后重试'],
    ['the retry time passed', -500, 'DeepSeek翻译 · 正在翻译 3/10'],
  ])('waiting out the rate limit: %s', (_, left, want) => {
    const now = 1_000_000;
    const translation = { items: items(3, 10), running: true, retryAt: now + left };
    const s = statusFor({ ...base, translation, counts: translationCounts(transcript(10), translation), now });
    expect([s.text, s.spinner, s.action.label]).toEqual([want, true, '停止']);
    if (left > 0) expect([s.title, s.progress]).toEqual(['DeepSeek翻译 · 已翻译 3/10', undefined]);
  });

  it('counts: done is capped at the lines, pending needs translation and no error', () => {
    expect(translationCounts(transcript(3), { items: ['a', 'b', 'c', 'd'], running: false })).toMatchObject({ done: 3, total: 3, pending: false });
    expect(translationCounts(transcript(3), { items: ['a', null, ''], running: false })).toMatchObject({ done: 2, pending: true });
    expect(translationCounts(transcript(3), { items: ['a', null, ''], running: false, error: 'x' })).toMatchObject({ pending: false });
    expect(translationCounts(transcript(3, 'zh-CN'), { items: [null, null, null], running: true })).toMatchObject({ pending: false, needs: false });
  });

  it.each([
    ['shared', '共享译文'],
    ['youtube', '节目方中文字幕'],
    ['google', '谷歌翻译'],
    ['llm', 'DeepSeek翻译'],
  ])('engine %s is labelled %s', (engine, want) => {
    const settings = { translateProvider: 'deepseek', providers: { deepseek: { id: 'deepseek', name: 'DeepSeek' } } };
    expect(engineLabel(engine, settings)).toBe(want);
    expect(engineLabel('llm', {})).toBe('模型');
  });
});
