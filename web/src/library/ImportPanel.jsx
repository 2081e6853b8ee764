// Import of many subscriptions at once: from a signed-in browser's YouTube, or a file.
import { useEffect, useRef, useState } from 'react';
import { Check, FileText, Loader2 } from 'lucide-react';
import { YouTubeMark } from './Promo.jsx';
import { appStore } from '../shared/appStore.js';
import { api, currentWindow, errorMessage, invoke, isMacPermissionError } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { isMac, text, useLang } from '../shared/i18n.js';
import { channelPage, isSubscribed, parseSubscriptionFile } from './importFile.js';
import { runPool } from './subscribe.js';

const NAMES = {
  chrome: 'Chrome',
  safari: 'Safari',
  edge: 'Edge',
  firefox: 'Firefox',
  brave: 'Brave',
  chromium: 'Chromium',
  opera: 'Opera',
  vivaldi: 'Vivaldi',
};
export const browserDisplayName = (id) => NAMES[id] ?? id;
export const importBrowsers = () =>
  isMac() ? ['chrome', 'safari', 'edge', 'firefox', 'brave'] : ['chrome', 'edge', 'firefox', 'brave'];

// Help for reading a browser's data when the system asks for permission first. Each time
// the window gains focus again after losing it, the retry runs once.
export function BrowserAccessPanel({ browser, onRetry }) {
  useLang();
  const name = browserDisplayName(browser);
  const retry = useRef(onRetry);
  retry.current = onRetry;
  useEffect(() => {
    let lost = false;
    let un = null;
    let alive = true;
    const onFocus = (focused) => {
      if (!focused) lost = true;
      else if (lost) {
        lost = false;
        retry.current();
      }
    };
    const win = currentWindow();
    Promise.resolve(win?.onFocusChanged?.((e) => onFocus(e && 'payload' in e ? e.payload : e))).then((u) => {
      if (alive) un = u;
      else u?.();
    });
    return () => {
      alive = false;
      un?.();
    };
  }, []);
  return (
    <div className="access-panel" role="note">
      <p>{text('macOS 需要你允许 Vernair 读取 {name} 的数据，才能借用它的 YouTube 登录。', { name })}</p>
      <ol>
        <li>{text('点下面的按钮打开「文件和文件夹」')}</li>
        <li>{text('在 Vernair 下打开「{name}」', { name })}</li>
        <li>{text('回到 Vernair，会自动重试')}</li>
      </ol>
      <div className="set-buttons">
        <button type="button" className="btn primary small" onClick={() => api.openPrivacySettings().catch(() => {})}>
          {text('打开系统设置')}
        </button>
        <button type="button" className="btn small" onClick={() => onRetry()}>
          {text('重试')}
        </button>
      </div>
    </div>
  );
}

function Thumb({ entry }) {
  const [broken, setBroken] = useState(false);
  if (entry.thumb && !broken) return <img className="cover" src={entry.thumb} alt="" loading="lazy" width={32} height={32} onError={() => setBroken(true)} />;
  return <span className="cover cover-ph" style={{ width: 32, height: 32 }} aria-hidden="true">{[...(entry.title ?? '')][0] ?? ''}</span>;
}

export default function ImportPanel({ onDone }) {
  useLang();
  const shows = useStore(appStore, (s) => s.shows);
  const browsers = importBrowsers();
  const [browser, setBrowser] = useState('chrome');
  const [entries, setEntries] = useState(null);
  const [picked, setPicked] = useState(new Set());
  const [loading, setLoading] = useState(null);
  const [error, setError] = useState('');
  const [needsAccess, setNeedsAccess] = useState(false);
  const [progress, setProgress] = useState(null);
  const fileRef = useRef(null);

  const found = (list) => {
    setPicked(new Set(list.filter((e) => !isSubscribed(e.input, appStore.getState().shows)).map((e) => e.input)));
    if (list.length === 0) {
      setError(text('文件里没有找到订阅'));
      setEntries(null);
    } else setEntries(list);
  };

  const fromBrowser = async () => {
    setEntries(null);
    setError('');
    setNeedsAccess(false);
    setLoading(browser);
    try {
      const list = await invoke('youtube_subscriptions', { browser });
      found(
        (Array.isArray(list) ? list : []).map((c) => ({
          input: channelPage(c.id),
          title: c.title || c.id,
          ...(c.thumbnail ? { thumb: c.thumbnail } : {}),
        })),
      );
    } catch (e) {
      if (isMacPermissionError(errorMessage(e)) || isMacPermissionError(e)) setNeedsAccess(true);
      else setError(errorMessage(e));
    } finally {
      setLoading(null);
    }
  };

  const fromFile = async (e) => {
    const input = e.target;
    const file = input.files?.[0];
    if (!file) return;
    setEntries(null);
    setError('');
    setLoading('file');
    try {
      found(parseSubscriptionFile(file.name, await file.text()));
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      input.value = '';
      setLoading(null);
    }
  };

  const run = async () => {
    const queue = entries.filter((e) => picked.has(e.input));
    const p = { done: 0, total: queue.length, failed: 0 };
    setProgress({ ...p });
    await runPool(queue, 3, async (e) => {
      try {
        await api.addSubscription(e.input);
      } catch {
        p.failed += 1;
      }
      p.done += 1;
      setProgress({ ...p });
    });
    const store = appStore.getState();
    await store.reloadShows().catch(() => {});
    const n = p.done - p.failed;
    store.notify(p.failed ? text('已导入 {n} 个，{f} 个没有成功', { n, f: p.failed }) : text('已导入 {n} 个订阅', { n }));
    setProgress(null);
    setEntries(null);
    onDone?.();
  };

  if (entries) {
    const open = entries.filter((e) => !isSubscribed(e.input, shows));
    const allPicked = open.length > 0 && open.every((e) => picked.has(e.input));
    const busy = progress !== null;
    return (
      <div className="import-list">
        <div className="import-head">
          <span>{text('找到 {n} 个，其中 {m} 个还没订阅', { n: entries.length, m: open.length })}</span>
          <button
            type="button"
            className="link-btn"
            disabled={busy}
            onClick={() => setPicked(allPicked ? new Set() : new Set(open.map((e) => e.input)))}
          >
            {allPicked ? text('全不选') : text('全选')}
          </button>
        </div>
        <div className="import-rows">
          {entries.map((e) => {
            const sub = isSubscribed(e.input, shows);
            return (
              <label key={e.input} className={`import-row${sub ? ' subscribed' : ''}`}>
                <input
                  type="checkbox"
                  checked={sub || picked.has(e.input)}
                  disabled={sub || busy}
                  onChange={(ev) => {
                    const next = new Set(picked);
                    if (ev.target.checked) next.add(e.input);
                    else next.delete(e.input);
                    setPicked(next);
                  }}
                />
                <Thumb entry={e} />
                <span className="import-title">{e.title}</span>
                {sub && (
                  <span className="muted small">
                    <Check size={13} />
                    {text('已订阅')}
                  </span>
                )}
              </label>
            );
          })}
        </div>
        <div className="dialog-foot">
          {busy && (
            <span className="import-progress">
              <Loader2 size={14} className="spin" />
              {text('正在订阅 {done} / {total}', { done: progress.done, total: progress.total })}
            </span>
          )}
          <button type="button" className="btn" disabled={busy} onClick={() => setEntries(null)}>
            {text('返回')}
          </button>
          <button type="button" className="btn primary" disabled={picked.size === 0 || busy} onClick={run}>
            {text('订阅 {n} 个', { n: picked.size })}
          </button>
        </div>
      </div>
    );
  }

  const name = browserDisplayName(browser);
  return (
    <div className="import-sources">
      <div className="import-card">
        <div className="import-card-head">
          <YouTubeMark size={20} />
          <b>{text('YouTube 订阅')}</b>
        </div>
        <p className="muted">{text('读取你在浏览器里登录的 YouTube，一次导入所有订阅的频道。')}</p>
        <div className="set-inline">
          <label className="sr-only" htmlFor="import-browser">
            {text('浏览器')}
          </label>
          <select
            id="import-browser"
            className="select"
            aria-label={text('浏览器')}
            value={browser}
            onChange={(e) => {
              setBrowser(e.target.value);
              setError('');
              setNeedsAccess(false);
            }}
          >
            {browsers.map((b) => (
              <option key={b} value={b}>
                {browserDisplayName(b)}
              </option>
            ))}
          </select>
          <button type="button" className="btn primary" disabled={loading !== null} onClick={fromBrowser}>
            {loading === browser ? (
              <>
                <Loader2 size={14} className="spin" />
                {text('正在读取…')}
              </>
            ) : (
              text('从浏览器导入')
            )}
          </button>
        </div>
        <p className="muted small">
          {browser === 'safari'
            ? `${text('Safari 需要先在 系统设置 › 隐私与安全性 › 完全磁盘访问权限 里允许 Vernair。')} `
            : isMac()
              ? `${text('系统会问是否允许 Vernair 读取 {name} 的数据，选「允许」。', { name })} `
              : ''}
          {text('登录信息只在本机读取，读完就删除，不会上传。')}
        </p>
        {needsAccess && <BrowserAccessPanel browser={browser} onRetry={fromBrowser} />}
      </div>
      <div className="import-card">
        <div className="import-card-head">
          <FileText size={20} />
          <b>{text('小宇宙和其他播客 App')}</b>
        </div>
        <p className="muted">{text('导入订阅文件：OPML（小宇宙、Pocket Casts、Overcast 等），或 Google Takeout、NewPipe、FreeTube 的导出。')}</p>
        <input
          ref={fileRef}
          type="file"
          hidden
          accept=".opml,.xml,.csv,.json,.db,.txt"
          data-testid="import-file"
          onChange={fromFile}
        />
        <button type="button" className="btn" disabled={loading !== null} onClick={() => fileRef.current?.click()}>
          {loading === 'file' && <Loader2 size={14} className="spin" />}
          {text('选择文件')}
        </button>
        <details className="import-how">
          <summary>{text('小宇宙怎么导出？')}</summary>
          <ol>
            <li>{text('打开小宇宙 App，进入「我的」→「订阅」')}</li>
            <li>{text('点右上角的分享按钮，选「导出 OPML」')}</li>
            <li>{text('把文件存到电脑上，在这里选择它')}</li>
          </ol>
        </details>
      </div>
      {error && <div className="error-line" role="alert">{error}</div>}
    </div>
  );
}
