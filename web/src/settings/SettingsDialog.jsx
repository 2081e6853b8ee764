// The settings dialog: tab column and the General tab.
import { useEffect, useState } from 'react';
import { ChevronRight } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { api, errorMessage, revealPath } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { LANGUAGES, isMac, markText, systemLanguage, text, textFor, useLang } from '../shared/i18n.js';
import { formatBytes } from '../shared/format.js';
import { Dialog, Switch } from '../shared/pieces.jsx';
import AboutTab from '../updates/AboutTab.jsx';
import ShortcutEditor from '../shortcuts/ShortcutEditor.jsx';
import SubtitlesTab from '../subtitles/SubtitleSettings.jsx';
import AiSettings from '../ai/AiSettings.jsx';
import { AgentsSection } from '../ai/AgentsSection.jsx';
import { StorageSection } from '../listening/DownloadsView.jsx';

export const TABS = [
  { id: 'subtitles', label: markText('字幕') },
  { id: 'ai', label: markText('AI') },
  { id: 'general', label: markText('通用') },
  { id: 'about', label: markText('关于') },
];

export function tabForSection(section) {
  switch (section) {
    case 'model':
    case 'ai':
      return 'ai';
    case 'tts':
    case 'shortcuts':
    case 'storage':
    case 'general':
      return 'general';
    case 'about':
      return 'about';
    default:
      return 'subtitles';
  }
}

function Section({ title, children }) {
  return (
    <section className="set-section">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

const capitalise = (s) => s.charAt(0).toUpperCase() + s.slice(1);

function fileName(path) {
  const s = String(path ?? '');
  return s.slice(Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')) + 1);
}

function folderOf(path) {
  const s = String(path ?? '');
  const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return cut > 0 ? s.slice(0, cut) : s.slice(0, cut + 1);
}

function GeneralTab() {
  useLang();
  const settings = useStore(appStore, (s) => s.settings);
  const { saveSettings, notify, set } = appStore.getState();
  const [proxy, setProxy] = useState(settings.proxy ?? '');
  const [proxyError, setProxyError] = useState('');
  const [expanded, setExpanded] = useState(null);
  const [storage, setStorage] = useState(null);

  useEffect(() => {
    let live = true;
    api.storageInfo().then(
      (info) => {
        if (!live || !info) return;
        setStorage(['downloads', 'models', 'library', 'temp'].reduce((n, k) => n + (Number(info[k]) || 0), 0));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const save = (patch) => saveSettings(patch).catch((e) => notify(errorMessage(e)));
  const sysName = LANGUAGES.find((l) => l.code === systemLanguage())?.name ?? 'English';
  const browsers = ['chrome', ...(isMac() ? ['safari'] : []), 'edge', 'firefox', 'brave'];

  const saveProxy = async () => {
    setProxyError('');
    try {
      await saveSettings({ proxy: proxy.trim() });
      notify(text('代理已保存'));
    } catch (e) {
      const msg = errorMessage(e);
      setProxyError(msg);
      notify(msg);
    }
  };

  const exportOpml = async () => {
    let path;
    try {
      path = await api.exportOpml();
    } catch (e) {
      notify(errorMessage(e));
      return;
    }
    // The core writes to the home folder when there is no Downloads folder: the notice
    // names the folder the file is really in.
    const folder = folderOf(path);
    const inDownloads = /^(Downloads|下载|下載|ダウンロード)$/.test(fileName(folder));
    const where = inDownloads
      ? text('已导出到「下载」：{name}', { name: fileName(path) })
      : text('已导出到「{folder}」：{name}', { folder, name: fileName(path) });
    notify(where);
    revealPath(path).catch((e) => notify(text('{done}。没能在文件管理器里显示：{error}', { done: where, error: errorMessage(e) })));
  };

  return (
    <div className="set-tab">
      <Section title={text('界面')}>
        <label className="set-row">
          <span>{text('界面语言')}</span>
          <select
            className="select"
            value={settings.uiLang ?? 'auto'}
            onChange={(e) => save({ uiLang: e.target.value })}
          >
            <option value="auto">{text('跟随系统（{name}）', { name: sysName })}</option>
            {LANGUAGES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.name}
              </option>
            ))}
          </select>
        </label>
        <Switch
          label={text('显示节目的 YouTube 订阅按钮')}
          checked={settings.youtubePromo !== false}
          onChange={(v) => save({ youtubePromo: v })}
        />
        {settings.youtubePromo !== false && (
          <Switch
            label={text('在发现页顶部推荐「澜川夜谈」')}
            checked={!settings.homeBannerHidden}
            onChange={(v) => save({ homeBannerHidden: !v })}
          />
        )}
      </Section>
      <Section title={textFor('sidebar', '订阅')}>
        <div className="set-buttons">
          <button
            type="button"
            className="btn"
            onClick={() => set({ settingsOpen: false, addOpen: true, addTab: 'import' })}
          >
            {text('导入订阅…')}
          </button>
          <button type="button" className="btn" onClick={exportOpml}>
            {text('导出 OPML')}
          </button>
        </div>
      </Section>
      <Section title={text('网络')}>
        <div className="set-row">
          <label htmlFor="proxy-field">{text('代理')}</label>
          <div className="set-inline">
            <input
              id="proxy-field"
              className="input"
              value={proxy}
              placeholder={text('留空就用系统代理')}
              autoCapitalize="off"
              autoCorrect="off"
              spellCheck={false}
              onChange={(e) => setProxy(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') saveProxy();
              }}
            />
            <button type="button" className="btn" onClick={saveProxy}>
              {text('保存')}
            </button>
          </div>
        </div>
        {proxyError && (
          <div className="inline-error" role="alert">
            {proxyError}
          </div>
        )}
        <label className="set-row">
          <span>{text('YouTube 要求验证时')}</span>
          <select
            className="select"
            value={settings.ytCookiesBrowser ?? ''}
            onChange={(e) => save({ ytCookiesBrowser: e.target.value })}
          >
            <option value="">{text('先问我')}</option>
            {browsers.map((b) => (
              <option key={b} value={b}>
                {text('借用 {name} 的 YouTube 登录', { name: capitalise(b) })}
              </option>
            ))}
          </select>
        </label>
      </Section>
      <Section title={text('共享')}>
        <Switch
          label={text('匿名分享我生成的字幕、译文和导读')}
          checked={settings.shareTranscripts !== false}
          onChange={(v) => save({ shareTranscripts: v })}
        />
        <p className="set-note">{text('只分享文字，帮别人省去等待。关掉后照样能用别人分享的。')}</p>
      </Section>
      <div className="expanders">
        <button
          type="button"
          className="expander"
          aria-expanded={expanded === 'shortcuts'}
          onClick={() => setExpanded(expanded === 'shortcuts' ? null : 'shortcuts')}
        >
          <span>{text('快捷键')}</span>
          <span className="muted">{text('{key} 随时查看', { key: '⌘/' })}</span>
          <ChevronRight size={16} className="chev" />
        </button>
        {expanded === 'shortcuts' && <ShortcutEditor />}
        <button
          type="button"
          className="expander"
          aria-expanded={expanded === 'storage'}
          onClick={() => setExpanded(expanded === 'storage' ? null : 'storage')}
        >
          <span>{text('存储')}</span>
          <span className="muted">{storage === null ? '' : text('占用 {size}', { size: formatBytes(storage) })}</span>
          <ChevronRight size={16} className="chev" />
        </button>
        {expanded === 'storage' && <StorageSection onModels={() => appStore.getState().openSettings('asr')} />}
      </div>
    </div>
  );
}

const LATER = {
  about: markText('这里将显示版本信息和更新。'),
};

export default function SettingsDialog() {
  useLang();
  const section = useStore(appStore, (s) => s.settingsSection);
  const [tab, setTab] = useState(() => tabForSection(section));
  useEffect(() => setTab(tabForSection(section)), [section]);
  const unsaved = useStore(appStore, (s) => s.settingsUnsaved?.length > 0);
  const close = () => appStore.getState().set({ settingsOpen: false, speaking: false });
  const retry = () => {
    const { saveSettings, notify } = appStore.getState();
    saveSettings({}).catch((e) => notify(text('设置没有保存：{error}', { error: errorMessage(e) })));
  };
  return (
    <Dialog title={text('设置')} onClose={close} wide>
      {unsaved && (
        <div className="unsaved-note" role="alert">
          <span>{text('有改动还没保存')}</span>
          <button type="button" className="btn small" onClick={retry}>
            {text('重试')}
          </button>
        </div>
      )}
      <div className="settings">
        <nav className="set-nav" role="tablist" aria-orientation="vertical">
          {TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              aria-selected={tab === t.id}
              className={`set-tab-btn${tab === t.id ? ' active' : ''}`}
              onClick={() => setTab(t.id)}
            >
              {text(t.label)}
            </button>
          ))}
        </nav>
        <div className="set-body" role="tabpanel">
          {tab === 'general' ? (
            <GeneralTab />
          ) : tab === 'subtitles' ? (
            <SubtitlesTab />
          ) : tab === 'ai' ? (
            <>
              <AiSettings />
              <AgentsSection />
            </>
          ) : tab === 'about' ? (
            <AboutTab />
          ) : (
            <p className="set-note">{text(LATER[tab])}</p>
          )}
        </div>
      </div>
    </Dialog>
  );
}
