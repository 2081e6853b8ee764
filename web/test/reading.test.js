import { describe, expect, it } from 'vitest';
import { clockSeconds, sanitizeArticle, spokenText } from '../src/reading/sanitize.js';
import { linkNotes } from '../src/reading/noteLinks.js';
import { copiedText, toolbarPlace, translateTarget, writeClipboardText } from '../src/reading/selection.js';

// A compact picture of the cleaned tree: tags with their kept attributes, text as is.
const show = (nodes) =>
  nodes
    .map((n) =>
      'text' in n
        ? n.text
        : `<${n.tag}${Object.entries(n.attrs)
            .map(([k, v]) => ` ${k}=${v}`)
            .join('')}>${show(n.children)}</${n.tag}>`,
    )
    .join('');

describe('the close-reading sanitizer', () => {
  it.each([
    ['script with its content', '<p>a</p><script>alert(1)</script>', '<p>a</p>'],
    ['image and video', '<p>x<img src="http://e/x.png" onerror="alert(1)">y</p><video src=v></video>', '<p>xy</p>'],
    ['svg and style', '<svg><script>1</script><text>t</text></svg><style>p{}</style><p>b</p>', '<p>b</p>'],
    ['iframe, form, button, input', '<iframe src=x></iframe><form><input value=1>q</form><button>go</button><p>r</p>', '<p>r</p>'],
    ['javascript: link loses its address', '<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    ['data: and relative links too', '<a href="data:text/html,hi">d</a><a href="/x">r</a>', '<a>d</a><a>r</a>'],
    ['http and https links keep theirs', '<a href="https://e.test/a?b=1" target=_blank>x</a>', '<a href=https://e.test/a?b=1>x</a>'],
    ['event attributes and styles go', '<p onclick="x()" style="color:red" class="c" id="i">t</p>', '<p>t</p>'],
    ['unknown elements unwrap, nested', '<div><section><div><p>one</p></div><p>two</p></section></div>', '<p>one</p><p>two</p>'],
    ['unwrapped element keeps cleaned children', '<div><font color=red>a<script>b</script><em>c</em></font></div>', 'a<em>c</em>'],
    ['a time mark keeps data-t and gains a class', '<span data-t="12:34">12:34</span>', '<span data-t=12:34 className=ts>12:34</span>'],
    ['a bad time mark is dropped', '<span data-t="12:34;x">x</span>', '<span>x</span>'],
  ])('%s', (_, html, want) => {
    expect(show(sanitizeArticle(html))).toBe(want);
  });

  it('never runs what it parses', () => {
    window.__ran = false;
    sanitizeArticle('<img src=x onerror="window.__ran=true"><script>window.__ran=true</script>');
    expect(window.__ran).toBe(false);
  });

  it('reads aloud the block texts without time marks', () => {
    const tree = sanitizeArticle('<h2>标题</h2><p><span data-t="1:00">1:00</span> 第一段</p><p>  </p><ul><li>要点</li></ul>');
    expect(spokenText(tree)).toBe('标题\n第一段\n要点');
    expect(clockSeconds('12:34')).toBe(754);
    expect(clockSeconds('1:02:03')).toBe(3723);
  });
});

describe('the note linker', () => {
  const brief = (runs) => runs.map((r) => (r.kind === 'text' ? r.text : r.kind === 'link' ? `[${r.label}→${r.url}]` : `(${r.seconds})`));
  it.each([
    ['time and www address', '1:02:03 开场 https://www.example.com/a', ['(3723)', ' 开场 ', '[example.com/a→https://www.example.com/a]']],
    ['m:ss', 'at 5:07, then', ['at ', '(307)', ', then']],
    ['address ends at a closing bracket', '（见 https://e.test/x）和 (http://e.test/y)', ['（见 ', '[e.test/x→https://e.test/x]', '）和 (', '[e.test/y→http://e.test/y]', ')']],
    ['long addresses are cut to 60', `https://e.test/${'a'.repeat(80)}`, [`[${`e.test/${'a'.repeat(80)}`.slice(0, 60)}→https://e.test/${'a'.repeat(80)}]`]],
    ['times inside words or numbers stay text', 'v1:23 12:345 1:2:3 ab10:00', ['v1:23 12:345 1:2:3 ab10:00']],
    ['no scheme is no link', 'www.example.com', ['www.example.com']],
  ])('%s', (_, input, want) => {
    expect(brief(linkNotes(input))).toEqual(want);
  });
});

describe('the selection toolbar', () => {
  it.each([
    ['English', 'This is a sentence', 'zh-CN'],
    ['Chinese', '这是一句话', 'en'],
    ['Chinese with a three-letter acronym', '我们用 API 做', 'en'],
    ['Chinese with a six-letter word', '这个 podcast 很好', 'zh-CN'],
    ['Chinese with a four-letter run', '看看 bash 吧', 'zh-CN'],
  ])('translates %s to the right language', (_, t, want) => {
    expect(translateTarget(t)).toBe(want);
  });

  it('copies the text with its source', () => {
    const ep = { title: 'Ep 1', showTitle: 'Some Show', link: 'https://e.test/1' };
    expect(copiedText('hello there', ep, '12:34')).toBe('“hello there”\n——《Ep 1》 · Some Show · 12:34\nhttps://e.test/1');
    expect(copiedText('hello there', { title: 'Ep 2' }, null)).toBe('“hello there”\n——《Ep 2》');
    expect(copiedText('hello there', null)).toBe('“hello there”\n');
  });

  it('hands the clipboard the text at once, before the episode is known', async () => {
    class Item {
      constructor(items) {
        this.items = items;
      }
    }
    const writes = [];
    const board = { write: (items) => (writes.push(items[0].items['text/plain']), Promise.resolve()), writeText: () => Promise.reject(new Error('late')) };
    let answer;
    const copying = writeClipboardText(new Promise((r) => (answer = r)), board, Item);
    expect(writes).toHaveLength(1);
    answer('“hello”');
    await copying;
    expect(await (await writes[0]).text()).toBe('“hello”');
    // Without clipboard items the text is written once it is known; a refusal is a failure.
    const texts = [];
    await writeClipboardText(Promise.resolve('x'), { writeText: (t) => (texts.push(t), Promise.resolve()) }, undefined);
    expect(texts).toEqual(['x']);
    await expect(writeClipboardText('x', { write: () => Promise.reject(new Error('NotAllowedError')) }, Item)).rejects.toThrow('NotAllowedError');
  });

  it('sits above the selection, or below it near the top, inside the window', () => {
    expect(toolbarPlace({ left: 100, width: 200, top: 300, bottom: 320 }, 1000)).toEqual({ x: 200, y: 290, below: false });
    expect(toolbarPlace({ left: 100, width: 200, top: 60, bottom: 80 }, 1000)).toEqual({ x: 200, y: 90, below: true });
    expect(toolbarPlace({ left: 990, width: 40, top: 300, bottom: 320 }, 1000).x).toBe(992);
    expect(toolbarPlace({ left: -20, width: 10, top: 300, bottom: 320 }, 1000).x).toBe(8);
  });
});

describe('the close-reading view', () => {
  it('shows only the cleaned article; a time mark seeks, a link opens in the browser', async () => {
    const { freshPage } = await import('./helpers.js');
    const { render, screen, fireEvent, waitFor, cleanup } = await import('@testing-library/react');
    const { createElement } = await import('react');
    const p = await freshPage({ settings: { uiLang: 'zh-CN' } });
    p.fake.commands.get_blob = ({ kind }) =>
      kind === 'deep-read'
        ? '<script>window.__ran=1</script><img src=x onerror="window.__ran=1"><div><p>第一段 <span data-t="12:34">12:34</span></p><p><a href="https://e.test/a" onclick="x()">链接</a><a href="javascript:alert(1)">坏链接</a></p></div>'
        : null;
    const seeks = [];
    p.app.appStore.setState({ current: { id: 'a' }, player: { episodeId: 'a', seek: (t) => seeks.push(t) } });
    const { default: DeepRead } = await import('../src/reading/DeepRead.jsx');
    const { container } = render(createElement(DeepRead, { episode: { id: 'a', link: 'https://e.test/ep' } }));
    await waitFor(() => expect(screen.getByText('岚舟精读')).toBeTruthy());
    const body = container.querySelector('.deep-body');
    expect(body.innerHTML).toBe('<p>第一段 <span data-t="12:34" class="ts">12:34</span></p><p><a href="https://e.test/a">链接</a><a>坏链接</a></p>');
    fireEvent.click(screen.getByText('12:34'));
    expect(seeks).toEqual([754]);
    fireEvent.click(screen.getByText('链接'));
    expect(p.fake.calls().filter((c) => c.cmd === '#openUrl').map((c) => c.args.url)).toEqual(['https://e.test/a']);
    expect(window.__ran).toBeFalsy();
    // Read aloud: the block texts without their time marks, through the speech command.
    p.fake.commands.tts_speak = () => new Promise(() => {});
    const aloud = screen.getByTitle('用豆包语音朗读精读全文');
    fireEvent.click(aloud);
    await waitFor(() => expect(p.fake.calls().filter((c) => c.cmd === 'tts_speak').map((c) => c.args.text)).toEqual(['第一段\n链接坏链接']));
    expect(p.app.appStore.getState().speaking).toBe(true);
    fireEvent.click(screen.getByText('停止朗读'));
    expect(p.app.appStore.getState().speaking).toBe(false);
    cleanup();
  });
});
