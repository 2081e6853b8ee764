import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { callsOf, freshPage, modelCore } from './helpers.js';

afterEach(cleanup);
// jsdom lays nothing out and has no element scrolling.
Element.prototype.scrollTo ??= function scrollTo() {};

const segs = Array.from({ length: 12 }, (_, i) => ({ start: i * 2, end: i * 2 + 1.5, text: `Line ${i}` }));
const zh = (n) => segs.map((_, i) => (i < n ? `第 ${i} 句` : null));

describe('the status line', () => {
  it.each([
    ['a text alone', undefined, '已翻译 3/8', '已翻译 3/8'],
    ['a text and the row\'s detail', 'DeepSeek · 已翻译 24/300', '服务限流，3 秒后重试', '服务限流，3 秒后重试\nDeepSeek · 已翻译 24/300'],
    ['a detail that holds the text', '已翻译 3/8 · DeepSeek', '已翻译 3/8', '已翻译 3/8 · DeepSeek'],
    ['no text', 'DeepSeek', '', null],
  ])('%s: the text\'s tooltip has the whole text and never hides the detail', async (_, title, children, want) => {
    await freshPage();
    const { StatusLine } = await import('../src/subtitles/SubtitlePanel.jsx');
    const { container } = render(<StatusLine title={title}>{children}</StatusLine>);
    expect(container.querySelector('.status-text').getAttribute('title')).toBe(want);
  });
});

describe('the lines in each display mode', () => {
  // [mode, translated lines, pending, row 3 shows, row 10 shows]
  it.each([
    ['bilingual', 10, true, ['zh', 'orig'], ['skeleton', 'orig']],
    ['translation', 10, true, ['zh'], ['skeleton']],
    ['translation', 10, false, ['zh'], ['orig']],
    ['original', 10, true, ['orig'], ['orig']],
  ])('%s with %i translated, pending %s', async (mode, n, pending, row3, row10) => {
    const { default: SubtitleList } = await import('../src/subtitles/SubtitleList.jsx');
    const { container } = render(<SubtitleList segments={segs} translations={zh(n)} pending={pending} mode={mode} active={3} />);
    const parts = (i) => [...container.querySelectorAll(`[data-i="${i}"] .line-text > *`)].map((e) => e.className);
    expect(parts(3)).toEqual(row3);
    expect(parts(10)).toEqual(row10);
    expect(container.querySelector('.line.active').dataset.i).toBe('3');
  });

  it('marks the end when the last line is current', async () => {
    const { default: SubtitleList } = await import('../src/subtitles/SubtitleList.jsx');
    const { container, rerender } = render(<SubtitleList segments={segs} active={4} />);
    expect(container.querySelector('.lines-end').textContent).toBe('');
    rerender(<SubtitleList segments={segs} active={11} />);
    expect(container.querySelector('.lines-end').textContent).toBe('到最后一句了，耳朵辛苦了');
  });
});

describe('a long list keeps only the rows near the view', () => {
  const long = Array.from({ length: 3000 }, (_, i) => ({ start: i * 2, end: i * 2 + 1.5, text: `Line ${i}${i % 1000 === 7 ? ' needle' : ''}` }));
  const rowsOf = (container) => [...container.querySelectorAll('.line[data-i]')].map((e) => Number(e.dataset.i));

  // [case, list props, rows that must be in the page]
  it.each([
    ['opens around the line being heard', { active: 1500 }, [1500]],
    ['the last line with the end mark', { active: 2999 }, [2999]],
    ['a search lists its hits around the current one', { query: 'needle', hits: [7, 1007, 2007], hit: 2007 }, [7, 1007, 2007]],
  ])('%s', async (_case, props, present) => {
    const { default: SubtitleList, MIN_ROWS } = await import('../src/subtitles/SubtitleList.jsx');
    const seeks = [];
    const { container } = render(<SubtitleList segments={long} mode="original" onSeek={(t) => seeks.push(t)} {...props} />);
    const rows = rowsOf(container);
    for (const i of present) expect(rows).toContain(i);
    expect(rows.length).toBeLessThanOrEqual(MIN_ROWS);
    expect(rows).toEqual([...rows].sort((a, b) => a - b));
    container.querySelector(`[data-i="${present.at(-1)}"]`).click();
    expect(seeks).toEqual([long[present.at(-1)].start]);
    const end = container.querySelector('.lines-end');
    if (props.query) expect(end).toBeNull();
    else expect(end.textContent).toBe(props.active === 2999 ? '到最后一句了，耳朵辛苦了' : '');
  });

  it('rows the listener scrolled to stay when translations arrive', async () => {
    const { default: SubtitleList } = await import('../src/subtitles/SubtitleList.jsx');
    const props = { segments: long, mode: 'bilingual', pending: true, hits: [] };
    const { container, rerender } = render(<SubtitleList {...props} translations={long.map(() => null)} active={100} />);
    rerender(<SubtitleList {...props} translations={long.map(() => null)} active={2000} />);
    await waitFor(() => expect(rowsOf(container)).toContain(2000));
    // The wheel turned: the list no longer follows, the playhead moves on elsewhere.
    fireEvent.wheel(container.querySelector('.lines'));
    rerender(<SubtitleList {...props} translations={long.map(() => null)} active={100} />);
    rerender(<SubtitleList {...props} translations={long.map((_, i) => (i < 50 ? `第 ${i} 句` : null))} active={100} hits={[]} />);
    await new Promise((r) => requestAnimationFrame(r));
    expect(rowsOf(container)).toContain(2000);
    expect(rowsOf(container)).not.toContain(100);
  });

  // Row k starts at edges[k]; rows of 10 px, and one of 100 px at row 5.
  const edges = Float64Array.from({ length: 21 }, (_, k) => k * 10 + (k > 5 ? 90 : 0));
  it.each([
    ['the top', 0, 30, 4, { from: 0, to: 4 }],
    ['inside the tall row', 60, 120, 1, { from: 5, to: 6 }],
    ['after the tall row', 150, 175, 2, { from: 6, to: 9 }],
    ['past the end', 400, 500, 3, { from: 17, to: 20 }],
    ['fewer rows than asked for', 0, 10, 40, { from: 0, to: 20 }],
  ])('the window for %s', async (_case, lo, hi, rows, want) => {
    const { windowFor } = await import('../src/subtitles/SubtitleList.jsx');
    expect(windowFor(edges, lo, hi, rows)).toEqual(want);
  });
});

describe('opening an episode', () => {
  const ep = (extra) => ({ id: 'e1', title: 'T', audioUrl: 'http://127.0.0.1/a.mp3', videoId: null, transcriptUrl: null, transcriptType: null, progress: 12, duration: 60, ...extra });

  it('an unknown id says it is missing and starts nothing', async () => {
    const { fake } = await freshPage({ episodes: [] });
    const { openEpisode } = await import('../src/episode/episodeLoader.js');
    expect(await openEpisode('gone')).toMatchObject({ episode: null, missing: true });
    expect(fake.calls().map((c) => c.cmd)).toEqual(['get_episode']);
  });

  it('a close-reading entry without audio is completed first and the chain starts', async () => {
    const { fake, app } = await freshPage({ episodes: [ep({ audioUrl: null, transcriptType: 'morvel' })] });
    fake.commands.morvel_detail = () => {
      fake.state.episodes[0].audioUrl = 'http://127.0.0.1/b.mp3';
      return null;
    };
    const { openEpisode } = await import('../src/episode/episodeLoader.js');
    const r = await openEpisode('e1');
    expect(r.episode.audioUrl).toBe('http://127.0.0.1/b.mp3');
    expect(fake.calls().map((c) => c.cmd).slice(0, 3)).toEqual(['get_episode', 'morvel_detail', 'get_episode']);
    expect(callsOf(fake, 'load_transcript')).toHaveLength(1);
    expect(app.appStore.getState().current).toMatchObject({ id: 'e1', audioUrl: 'http://127.0.0.1/b.mp3' });
  });

  // [case, player before, how the page opens, current id and its video afterwards]
  const other = ep({ id: 'e0', title: 'Other' });
  it.each([
    ['an idle player takes the episode up, paused at its progress', {}, {}, ['e1', 'v1']],
    ['a paused episode gives way', { current: other }, {}, ['e1', 'v1']],
    ['a playing episode stays', { current: other, playing: true }, {}, ['e0', null]],
    ['a video opened as audio is taken up without its video', {}, { online: false }, ['e1', undefined]],
    ['a page left before the library answered takes nothing', {}, { stillOpen: () => false }, [undefined, undefined]],
  ])('%s', async (_case, before, how, after) => {
    const { app } = await freshPage({ episodes: [other, ep({ videoId: 'v1' })] });
    const { downloadsStore } = await import('../src/listening/downloadsStore.js');
    const { openEpisode } = await import('../src/episode/episodeLoader.js');
    downloadsStore.setState({ saved: { e1: { episodeId: 'e1' } } });
    app.appStore.setState(before);
    await openEpisode('e1', how);
    const s = app.appStore.getState();
    expect([s.current?.id, s.current?.videoId]).toEqual(after);
    expect(s.playing).toBe(!!before.playing);
    expect(s.playWhenReady ?? null).toBeNull();
    if (after[0] === 'e1') expect(s).toMatchObject({ time: 12, length: 60 });
  });

  it('a downloaded video opens as audio while offline', async () => {
    await freshPage({ episodes: [ep({ videoId: 'v1' })] });
    const { downloadsStore } = await import('../src/listening/downloadsStore.js');
    const { openEpisode } = await import('../src/episode/episodeLoader.js');
    downloadsStore.setState({ saved: { e1: { episodeId: 'e1' } } });
    expect((await openEpisode('e1', { online: false })).audioOnly).toBe(true);
    expect((await openEpisode('e1', { online: true })).audioOnly).toBe(false);
  });
});

describe('re-translating from the panel', () => {
  const lines = Array.from({ length: 8 }, (_, i) => ({ start: i * 4, end: i * 4 + 3, text: `Line ${i}` }));
  const all = (t) => lines.map(() => t);

  async function panel(stored, engine) {
    const blobs = new Map([['e1/zh', JSON.stringify(stored)], ['e1/zh-engine', engine]]);
    const asked = [];
    const page = await freshPage({
      commands: modelCore({
        blobs,
        answer: (msg) => {
          if (!msg.lines) return '{"summary":"","terms":[]}';
          asked.push(...msg.lines.map((l) => l.id));
          return JSON.stringify({ t: msg.lines.map((l) => ({ id: l.id, text: `新${l.id}` })) });
        },
      }),
    });
    page.i18n.setLanguage('zh-CN');
    page.app.appStore.setState({ settings: { ...page.settings.defaultSettings(), subtitleMode: 'bilingual' } });
    const [trs, { default: SubtitlePanel }] = await Promise.all([import('../src/transcripts/transcripts.js'), import('../src/subtitles/SubtitlePanel.jsx')]);
    trs.transcriptStore.setState({ transcripts: { ...trs.transcriptStore.getState().transcripts, e1: { language: 'en', source: 'rss', segments: lines } } });
    render(<SubtitlePanel episode={{ id: 'e1', title: 'T', showTitle: 'S' }} />);
    const state = () => trs.transcriptStore.getState().translations.e1;
    return { page, blobs, asked, state };
  }

  const openMenu = async () => {
    const { fireEvent, screen } = await import('@testing-library/react');
    fireEvent.click(await screen.findByRole('button', { name: '更多' }));
    return { fireEvent, screen };
  };
  const viaMenu = async () => {
    const { fireEvent, screen } = await openMenu();
    fireEvent.click(screen.getByRole('menuitem', { name: '用模型重新翻译' }));
  };
  const viaGlossary = async () => {
    const { fireEvent, screen } = await openMenu();
    fireEvent.click(screen.getByRole('menuitem', { name: '本集术语表…' }));
    // The button stays disabled until the stored glossary is read; a click before is lost.
    const { waitFor } = await import('@testing-library/react');
    const button = await screen.findByRole('button', { name: '保存并重新翻译' });
    await waitFor(() => expect(button.disabled).toBe(false));
    fireEvent.click(button);
  };

  it.each([
    ['用模型重新翻译', 'a complete model translation', viaMenu, all('旧'), 'llm', [], all('旧')],
    ['保存并重新翻译', 'a complete model translation', viaGlossary, all('旧'), 'llm', [], all('旧')],
    ['用模型重新翻译', 'a model translation with two gaps', viaMenu, ['旧', null, '旧', '旧', '旧', '旧', null, '旧'], 'llm', [1, 6], ['旧', '新1', '旧', '旧', '旧', '旧', '新6', '旧']],
    ['用模型重新翻译', 'a web translation', viaMenu, all('谷'), 'google', [0, 1, 2, 3, 4, 5, 6, 7], lines.map((_, i) => `新${i}`)],
    ['保存并重新翻译', 'a web translation', viaGlossary, all('谷'), 'google', [0, 1, 2, 3, 4, 5, 6, 7], lines.map((_, i) => `新${i}`)],
  ])('%s on %s asks the model for the lines it has not translated', async (_, __, act, stored, engine, want, after) => {
    const { waitFor } = await import('@testing-library/react');
    const p = await panel(stored, engine);
    await waitFor(() => expect(p.state()?.items).toEqual(stored));
    await act();
    // The run ends by offering the complete translation for sharing.
    await waitFor(() => expect(callsOf(p.page.fake, 'share_translation')).toHaveLength(1));
    expect(p.state()).toMatchObject({ running: false, engine: 'llm', items: after });
    expect(p.asked.sort((a, b) => a - b)).toEqual(want);
  });
});
