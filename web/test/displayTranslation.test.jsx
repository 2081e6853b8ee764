import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { freshPage } from './helpers.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function setup(lang, answer) {
  const page = await freshPage();
  page.i18n.setLanguage(lang);
  const sent = [];
  page.i18n.setDisplayTranslator((texts, target) => {
    sent.push({ n: texts.length, target, at: Date.now() });
    return answer(texts, target);
  });
  return { ...page, sent };
}

it('batches up to 60 texts, 50 ms to gather and 60 ms between batches', async () => {
  const { i18n, sent } = await setup('zh-CN', (texts) => texts.map((t) => `译:${t}`));
  const t0 = Date.now();
  for (let i = 0; i < 130; i++) i18n.requestDisplayTranslation(`Title ${i}`);
  i18n.requestDisplayTranslation('Title 0');
  await vi.advanceTimersByTimeAsync(49);
  expect(sent).toHaveLength(0);
  await vi.advanceTimersByTimeAsync(1);
  await vi.advanceTimersByTimeAsync(120);
  expect(sent.map((s) => [s.n, s.at - t0])).toEqual([[60, 50], [60, 110], [10, 170]]);
  expect(i18n.requestDisplayTranslation('Title 129')).toBe('译:Title 129');
});

it('shows nothing extra in English or for mostly Chinese text, and lets a failed text be asked again', async () => {
  let fail = true;
  const { i18n, sent } = await setup('zh-TW', (texts) => (fail ? Promise.reject('连接超时') : texts.map(() => '翻譯')));
  function Show({ t }) {
    return <span>{i18n.useDisplayTranslation(t) ?? '-'}</span>;
  }
  const { container, rerender } = render(<Show t="  Deep Questions  " />);
  await act(() => vi.advanceTimersByTimeAsync(60));
  expect(sent).toEqual([expect.objectContaining({ n: 1, target: 'zh-TW' })]);
  expect(container.textContent).toBe('-');
  fail = false;
  rerender(<Show t="Deep Questions" />);
  expect(i18n.requestDisplayTranslation('Deep Questions')).toBeUndefined();
  await act(() => vi.advanceTimersByTimeAsync(60));
  expect(container.textContent).toBe('翻譯');
  rerender(<Show t="中文节目名字" />);
  expect(container.textContent).toBe('-');
  act(() => i18n.setLanguage('en'));
  rerender(<Show t="Another Show" />);
  await act(() => vi.advanceTimersByTimeAsync(100));
  expect(container.textContent).toBe('-');
  expect(sent).toHaveLength(2);
});

it('notes whose translation fails show the original after one try, and ask again when opened again', async () => {
  let fail = true;
  const { i18n, sent } = await setup('zh-CN', (texts) => (fail ? Promise.reject('连接超时') : texts.map((t) => `译:${t}`)));
  function Notes({ raw }) {
    const got = i18n.useParagraphTranslation(raw, true);
    return <span>{got === undefined ? '正在翻译…' : got === null ? raw : got.join('|')}</span>;
  }
  const raw = 'First paragraph.\n\nSecond paragraph.';
  const first = render(<Notes raw={raw} />);
  expect(first.container.textContent).toBe('正在翻译…');
  await act(() => vi.advanceTimersByTimeAsync(60));
  expect(first.container.textContent).toBe(raw);
  // Open for a long while: no request in a loop.
  for (let i = 0; i < 10; i++) {
    first.rerender(<Notes raw={raw} />);
    await act(() => vi.advanceTimersByTimeAsync(6000));
  }
  expect(sent).toHaveLength(1);
  first.unmount();

  fail = false;
  const again = render(<Notes raw={raw} />);
  await act(() => vi.advanceTimersByTimeAsync(60));
  expect(again.container.textContent).toBe('译:First paragraph.|译:Second paragraph.');
  expect(sent).toHaveLength(2);
});
