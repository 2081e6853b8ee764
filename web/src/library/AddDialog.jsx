// The add-subscription dialog: directory search, a pasted link or feed, or an import.
import { useCallback, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { errorMessage } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { markText, text, useLang } from '../shared/i18n.js';
import { sameFeed } from '../shared/catalogue/discover.js';
import { looksLikeLink } from './links.js';
import { subscribe } from './subscribe.js';
import { Dialog, SeekDrawing } from '../shared/pieces.jsx';
import { ResultRows, openAnswer, useDirectorySearch } from './TopBar.jsx';
import ImportPanel from './ImportPanel.jsx';

const TABS = [
  ['search', markText('搜索节目')],
  ['link', markText('链接或 RSS')],
  ['import', markText('导入订阅')],
];

function useAdd(close, setError) {
  const [adding, setAdding] = useState(null);
  const add = async (input) => {
    if (!input || adding !== null) return;
    setAdding(input);
    setError('');
    try {
      const answer = await subscribe(input);
      close();
      openAnswer(answer);
    } catch (e) {
      setError(errorMessage(e));
      setAdding(null);
    }
  };
  return { adding, add };
}

function SearchTab({ close, error, setError }) {
  useLang();
  const shows = useStore(appStore, (s) => s.shows);
  const [value, setValue] = useState('');
  const { results, searching } = useDirectorySearch(value, 12);
  const { adding, add } = useAdd(close, setError);
  const link = looksLikeLink(value);
  const submit = (e) => {
    e.preventDefault();
    if (link) add(value.trim());
    else {
      const first = results?.[0];
      if (first && !shows.some((s) => sameFeed(s.feedUrl, first.feedUrl))) add(first.feedUrl);
    }
  };
  return (
    <form className="add-tab" onSubmit={submit}>
      <div className="add-field">
        <input
          className="input"
          autoFocus
          value={value}
          placeholder={text('搜索节目名，比如 Hard Fork、硅谷101')}
          aria-label={text('搜索节目')}
          spellCheck={false}
          onChange={(e) => setValue(e.target.value)}
        />
        {(searching || adding !== null) && <Loader2 size={16} className="spin field-spin" />}
      </div>
      {error && <div className="error-line" role="alert">{error}</div>}
      <div className="add-results">
        {link ? (
          <div className="add-hint">
            <span>{text('这是一个链接，回车直接添加')}</span>
            <button type="submit" className="btn primary small" disabled={adding !== null}>
              {text('添加')}
            </button>
          </div>
        ) : !value.trim() ? (
          <p className="muted">{text('搜索 Apple Podcasts 上的节目，中英文名都可以。YouTube 频道或小宇宙请用「链接或 RSS」。')}</p>
        ) : results && results.length === 0 ? (
          <div className="search-none">
            <SeekDrawing />
            <span>{text('没有找到，换个关键词，或者用「链接或 RSS」添加')}</span>
          </div>
        ) : results ? (
          <ResultRows results={results} shows={shows} adding={adding} onAdd={add} />
        ) : null}
      </div>
    </form>
  );
}

function LinkTab({ close, error, setError }) {
  useLang();
  const [value, setValue] = useState('');
  const { adding, add } = useAdd(close, setError);
  const submit = (e) => {
    e.preventDefault();
    add(value.trim());
  };
  return (
    <form className="add-tab" onSubmit={submit}>
      <input
        className="input"
        autoFocus
        value={value}
        placeholder={text('粘贴 YouTube / Apple Podcasts / 小宇宙 / RSS 链接')}
        aria-label={text('链接或 RSS')}
        spellCheck={false}
        onChange={(e) => setValue(e.target.value)}
      />
      {error && <div className="error-line" role="alert">{error}</div>}
      <ul className="add-hints">
        <li>
          <b>YouTube</b> {text('频道（@名字 / 频道链接 / 播放列表），或单个视频链接')}
        </li>
        <li>
          <b>Apple Podcasts</b> {text('节目链接')}
        </li>
        <li>
          <b>{text('小宇宙')}</b> {text('节目或单集链接')}
        </li>
        <li>
          {text('任意播客 {rss} 地址')
            .split('{rss}')
            .flatMap((part, i) => (i ? [<b key={i}>RSS</b>, part] : [part]))}
        </li>
      </ul>
      <div className="dialog-foot">
        <button type="button" className="btn" onClick={close}>
          {text('取消')}
        </button>
        <button type="submit" className="btn primary" disabled={!value.trim() || adding !== null}>
          {adding !== null ? (
            <>
              <Loader2 size={14} className="spin" />
              {text('正在读取…')}
            </>
          ) : (
            text('添加')
          )}
        </button>
      </div>
    </form>
  );
}

export default function AddDialog() {
  useLang();
  const first = useStore(appStore, (s) => s.addTab) ?? 'search';
  const [tab, setTab] = useState(TABS.some(([k]) => k === first) ? first : 'search');
  const [error, setError] = useState('');
  const close = useCallback(() => appStore.getState().set({ addOpen: false }), []);
  const head = (
    <div className="tabs" role="tablist" aria-label={text('添加节目')}>
      {TABS.map(([k, label]) => (
        <button
          key={k}
          type="button"
          role="tab"
          aria-selected={tab === k}
          className={`tab${tab === k ? ' on' : ''}`}
          onClick={() => {
            setTab(k);
            setError('');
          }}
        >
          {text(label)}
        </button>
      ))}
    </div>
  );
  return (
    <Dialog title={text('添加节目')} onClose={close} head={head} wide={tab === 'import'}>
      <div className="dialog-body">
        {tab === 'search' && <SearchTab close={close} error={error} setError={setError} />}
        {tab === 'link' && <LinkTab close={close} error={error} setError={setError} />}
        {tab === 'import' && <ImportPanel onDone={close} />}
      </div>
    </Dialog>
  );
}
