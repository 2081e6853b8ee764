// The subtitle panel of an episode: its lines with search, or, while there is no
// transcript, the card that finds, generates or shows the recognition of one.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Check, ChevronDown, LoaderCircle, Search, X } from 'lucide-react';
import { appStore, seekTo } from '../shared/appStore.js';
import { api, errorMessage } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { LANGUAGES, localizeMessage, markText, text, useLang } from '../shared/i18n.js';
import { formatBytes, formatClock } from '../shared/format.js';
import {
  autoStart,
  captionTracks,
  chosenLocalModel,
  cloudChoices,
  cloudFor,
  cutUrls,
  formatModelSize,
  listenAsrEvents,
  loadEpisodeTranscript,
  localModelChoices,
  panelState,
  removeAsr,
  startTranscription,
  cancelTranscription,
  switchMethod,
  trackOf,
  transcriptStore,
} from '../transcripts/transcripts.js';
import { needsTranslation, switchCaptionTrack } from '../translation/translation.js';
import { downloadFraction, useAsrModels, useModelDownload } from '../transcripts/asrModels.js';
import { currentLineIndex, searchHits, sourceLabel } from './subtitleLines.js';
import { EpisodeMenu, GlossaryDialog, useTranslationStatus } from '../translation/TranslationStatus.jsx';
import SubtitleList from './SubtitleList.jsx';
import { MoonDrawing, SubtitlePlaceholder, TrayDrawing, W2tDrawing } from '../shared/pieces.jsx';
import './subtitles.css';

// A row: left slot, text (with optional spinner), optional progress, spacer, action, right slot.
// The text's tooltip holds the whole text (its ellipsis may cut it) and the row's own detail,
// which a tooltip of the text alone would hide while the pointer is on it.
const textTitle = (whole, detail) =>
  typeof whole !== 'string' || !whole ? undefined : !detail ? whole : detail.includes(whole) ? detail : `${whole}\n${detail}`;

export function StatusLine({ left, spinner, children, progress, action, right, title }) {
  return (
    <div className="status-line" title={title}>
      {left}
      <span className="status-text" title={textTitle(children, title)}>
        {spinner && <LoaderCircle size={14} className="spin" aria-hidden="true" />}
        {children}
      </span>
      {progress !== undefined && progress !== null && (
        <span className="status-bar" aria-hidden="true">
          <span style={{ width: `${Math.max(2, Math.min(100, progress * 100))}%` }} />
        </span>
      )}
      <span className="status-spacer" />
      {action}
      {right}
    </div>
  );
}

const pct = (f) => `${Math.round(Math.max(0, Math.min(1, Number(f) || 0)) * 100)}%`;

// Whether the chosen cloud service has the key it needs. Checked when the choice changes
// and when the settings dialog closes; null while unknown.
export function useCloudKey(settings) {
  const cloud = cloudFor(settings);
  const settingsOpen = useStore(appStore, (s) => s.settingsOpen);
  const [present, setPresent] = useState(null);
  const id = cloud?.id;
  const needs = cloud?.needsKey !== false;
  const protocol = cloud?.protocol;
  useEffect(() => {
    if (!id || settingsOpen) return undefined;
    if (!needs) {
      setPresent(true);
      return undefined;
    }
    let live = true;
    const ask = (name) => api.hasApiKey(name).then((v) => !!v, () => false);
    Promise.all([ask(`asr.${id}`), protocol === 'deepseek' ? ask('deepseek') : false]).then(([a, b]) => {
      if (live) setPresent(a || b);
    });
    return () => {
      live = false;
    };
  }, [id, needs, protocol, settingsOpen]);
  return cloud ? present : true;
}

const modelLabel = (m) =>
  m.installed ? localizeMessage(m.name) : `${localizeMessage(m.name)} · ${formatModelSize(m.sizeMb)}`;

// The options of a method selector; `withoutCurrent` for the switch while recognising.
export function MethodOptions({ settings, models, withoutCurrent }) {
  useLang();
  const engine = settings.asrEngine ?? 'local';
  const localCurrent = engine === 'local' ? settings.asrModel : undefined;
  const locals = localModelChoices(models, settings.asrModel).filter((m) => !(withoutCurrent && m.id === localCurrent));
  const clouds = cloudChoices(settings, { withoutCurrent });
  return (
    <>
      <optgroup label={text('本机模型 · 音频不出本机')}>
        {locals.map((m) => (
          <option key={m.id} value={`local:${m.id}`}>
            {modelLabel(m)}
          </option>
        ))}
      </optgroup>
      <optgroup label={text('云端服务 · 更快，需要 Key')}>
        {clouds.map((c) => (
          <option key={c.id} value={`cloud:${c.id}`}>
            {text(c.name)}
          </option>
        ))}
      </optgroup>
      <option value="more">{`${text('更多')}…`}</option>
    </>
  );
}

export const methodValue = (settings) =>
  (settings.asrEngine ?? 'local') === 'local' ? `local:${settings.asrModel}` : `cloud:${settings.asrEngine}`;

function LiveLines({ live, stage, model, onSeek }) {
  useLang();
  if (!live.length) {
    const note =
      stage === 'download'
        ? text('先把音频取回来，马上开始听写')
        : model === 'qwen3-asr'
          ? text('识别完成后会一次性显示全部文字')
          : text('识别出的文字会实时出现在这里');
    return (
      <div className="live-empty">
        <TrayDrawing busy />
        <div className="muted">{note}</div>
      </div>
    );
  }
  return (
    <div className="lines live">
      {live.map((s, i) => (
        <div className="line live-line" key={i} role="button" tabIndex={0} onClick={() => onSeek?.(s.start)}>
          <span className="line-time">{formatClock(s.start)}</span>
          <div className="line-text">
            <div className="orig">
              {s.text}
              {i === live.length - 1 && <span className="caret" aria-hidden="true" />}
            </div>
          </div>
        </div>
      ))}
    </div>
  );
}

function Recognising({ episode, entry, settings, models, download, onSeek }) {
  useLang();
  let status;
  if (entry.message) status = localizeMessage(entry.message);
  else if (entry.stage === 'download') status = text('正在获取音频');
  else if (episode.duration > 0)
    status = text('正在识别 · {elapsed} / {total}', {
      elapsed: formatClock(entry.progress * episode.duration),
      total: formatClock(episode.duration),
    });
  else status = text('正在识别');
  status = `${status} · ${pct(entry.progress)}`;
  const onSwitch = (e) => {
    const v = e.target.value;
    e.target.value = '';
    if (v) switchMethod(episode, v, { models, download: download.start });
  };
  const chosen = chosenLocalModel(models, settings.asrModel);
  return (
    <div className="recognising">
      <StatusLine
        spinner
        progress={entry.progress}
        action={
          <>
            <select
              className="select small method-switch"
              title={text('换一种识别方式（从头开始）')}
              aria-label={text('换一种识别方式（从头开始）')}
              value=""
              onChange={onSwitch}
            >
              <option value="" disabled>
                {text('换一种方式…')}
              </option>
              <MethodOptions settings={settings} models={models} withoutCurrent />
            </select>
            <button type="button" className="btn small ghost" onClick={() => cancelTranscription(episode.id)}>
              {text('取消')}
            </button>
          </>
        }
      >
        {status}
      </StatusLine>
      <LiveLines live={entry.live ?? []} stage={entry.stage} model={(settings.asrEngine ?? 'local') === 'local' ? chosen?.id : null} onSeek={onSeek} />
    </div>
  );
}

// The frame of the cards shown while there are no lines: a drawing, a title, a note, an
// optional warning (its full text as the tooltip), then what the card offers.
function GenCard({ drawing, title, note, warn, warnTitle, children }) {
  return (
    <div className="gen-card">
      {drawing}
      <div className="gen-title">{title}</div>
      <div className="gen-note">{note}</div>
      {warn && (
        <div className="gen-warn" title={warnTitle}>
          {warn}
        </div>
      )}
      {children}
    </div>
  );
}

function PreparingCard({ current, onCancel }) {
  useLang();
  const f = downloadFraction(current);
  return (
    <GenCard drawing={<TrayDrawing busy />} title={text('正在准备识别模型')} note={text('只需下载这一次，完成后自动生成字幕。可以先听着。')}>
      <div className="gen-progress" role="progressbar" aria-valuenow={Math.round(f * 100)} aria-valuemin={0} aria-valuemax={100}>
        <span style={{ width: `${Math.max(2, f * 100)}%` }} />
      </div>
      <div className="gen-figures">
        <span>{pct(f)}</span>
        {current.total ? <span>{`${formatBytes(current.received)} / ${formatBytes(current.total)}`}</span> : null}
      </div>
      <button type="button" className="btn small" onClick={() => onCancel(current.id)}>
        {text('取消')}
      </button>
    </GenCard>
  );
}

function FailedCard({ episode, entry }) {
  useLang();
  const full = localizeMessage(entry.message ?? '');
  return (
    <GenCard
      drawing={<W2tDrawing />}
      title={text('字幕没有生成成功')}
      note={text('可以换一个识别模型，或检查网络后再试。')}
      warn={full && cutUrls(full)}
      warnTitle={full}
    >
      <button type="button" className="btn primary gen-main" onClick={() => removeAsr(episode.id)}>
        {text('重试')}
      </button>
    </GenCard>
  );
}

function GenerateCard({ episode, official, officialError, settings, models, keyPresent, download, now = new Date() }) {
  useLang();
  const [open, setOpen] = useState(false);
  const cloud = cloudFor(settings);
  const missingKey = !!cloud && cloud.needsKey !== false && keyPresent === false;
  const chosen = chosenLocalModel(models, settings.asrModel);
  const { saveSettings, openSettings } = appStore.getState();
  const installedOwn = (models ?? []).find((m) => m.installed && !m.from && m.id !== chosen?.id);
  const installedElse = (models ?? []).find((m) => m.installed && m.from && m.id !== chosen?.id);
  const alternative = installedOwn ?? installedElse;

  const generate = async () => {
    if (!models) return;
    if (missingKey) {
      openSettings('asr');
      return;
    }
    const language = settings.asrLanguage ?? 'auto';
    if (cloud || chosen?.installed) {
      startTranscription(episode, chosen?.id ?? settings.asrModel, language);
      return;
    }
    if (!chosen) return;
    if (await download.start(chosen.id)) startTranscription(episode, chosen.id, language);
  };

  const choose = (v) => {
    if (v === 'more') {
      openSettings('asr');
      return;
    }
    const at = v.indexOf(':');
    const kind = v.slice(0, at);
    const id = v.slice(at + 1);
    saveSettings(kind === 'local' ? { asrEngine: 'local', asrModel: id } : { asrEngine: id }).catch(() => {});
  };

  const unread = official === 'error' && officialError ? localizeMessage(officialError) : '';
  return (
    <GenCard
      drawing={<W2tDrawing />}
      title={text('这集还没有字幕')}
      note={
        cloud
          ? text('用{name}生成，音频会上传到该服务，速度更快。生成后自动翻译成中文。', { name: text(cloud.name) })
          : text('用本机模型生成，音频只在这台电脑上处理。生成后自动翻译成中文。')
      }
      warn={unread && text('节目自带的字幕没读到：{error}', { error: cutUrls(unread) })}
      warnTitle={unread}
    >
      <button type="button" className="btn primary gen-main" disabled={!models} onClick={generate}>
        {missingKey ? text('先填写 API Key') : text('生成字幕')}
      </button>
      {!cloud && chosen && !chosen.installed && (
        <div className="gen-hint">
          {text('第一次会先下载识别模型（约 {size}），之后不用再下载', { size: formatModelSize(chosen.sizeMb) })}
          {alternative && (
            <button
              type="button"
              className="link"
              onClick={() => saveSettings({ asrEngine: 'local', asrModel: alternative.id }).catch(() => {})}
            >
              {alternative.from
                ? text('改用{app}里已有的 {name}，不用下载', { app: localizeMessage(alternative.from), name: localizeMessage(alternative.name) })
                : text('改用已下载的 {name}', { name: localizeMessage(alternative.name) })}
            </button>
          )}
        </div>
      )}
      {missingKey && <div className="gen-hint">{text('用{name}识别需要它的 API Key，填好就能开始', { name: text(cloud.name) })}</div>}
      <button type="button" className="btn small ghost gen-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {text('识别设置')}
        <ChevronDown size={14} />
      </button>
      {open && models && (
        <label className="gen-method">
          <span>{text('识别方式')}</span>
          <select className="select" value={methodValue(settings)} onChange={(e) => choose(e.target.value)}>
            <MethodOptions settings={settings} models={models} />
          </select>
        </label>
      )}
      {!open && now.getHours() < 5 && (
        <div className="late-night">
          <MoonDrawing />
          {text('夜深了，听完这期早点休息')}
        </div>
      )}
    </GenCard>
  );
}

// Starts recognition by itself while this episode plays without any transcript (at most
// once per episode and page). The episode page runs it whichever tab is shown.
export function useAutoTranscription(episode) {
  const playing = useStore(appStore, (s) => s.playing);
  const current = useStore(appStore, (s) => s.current);
  const settings = useStore(appStore, (s) => s.settings);
  const official = useStore(transcriptStore, (s) => s.officialChecked[episode.id]);
  const entry = useStore(transcriptStore, (s) => s.asr[episode.id]);
  const { models } = useAsrModels();
  useEffect(() => {
    autoStart({ episode, current, playing, official, asr: entry, settings, models });
  }, [episode, current, playing, official, entry, settings, models]);
}

export function NoTranscriptPanel({ episode, official, officialError, onSeek }) {
  useLang();
  const settings = useStore(appStore, (s) => s.settings);
  const entry = useStore(transcriptStore, (s) => s.asr[episode.id]);
  const { models, refresh } = useAsrModels();
  const download = useModelDownload(refresh);
  const keyPresent = useCloudKey(settings);
  useAutoTranscription(episode);
  const state = panelState({ official, downloading: !!download.current, asr: entry });
  if (state === 'searching') {
    return (
      <div className="no-transcript">
        <StatusLine spinner>{text('正在查找字幕…')}</StatusLine>
        <SubtitlePlaceholder rows={8} />
      </div>
    );
  }
  return (
    <div className="no-transcript">
      {state === 'preparing' && <PreparingCard current={download.current} onCancel={download.cancel} />}
      {state === 'failed' && <FailedCard episode={episode} entry={entry} />}
      {state === 'recognising' && (
        <Recognising episode={episode} entry={entry} settings={settings} models={models} download={download} onSeek={onSeek} />
      )}
      {state === 'idle' && (
        <GenerateCard
          episode={episode}
          official={official}
          officialError={officialError}
          settings={settings}
          models={models}
          keyPresent={keyPresent}
          download={download}
        />
      )}
    </div>
  );
}

function languageName(code) {
  const ui = LANGUAGES.find((l) => l.code === code);
  if (ui) return ui.name;
  try {
    const lang = document.documentElement.lang || 'zh-Hans';
    return new Intl.DisplayNames([lang], { type: 'language' }).of(code) ?? code;
  } catch {
    return code;
  }
}

export const trackLabel = (t) => `${languageName(t.language)}${t.auto ? ` · ${text('自动生成')}` : ''}`;

export function CaptionTrackPicker({ episode, language, auto }) {
  useLang();
  const [tracks, setTracks] = useState([]);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const box = useRef(null);
  useEffect(() => {
    let live = true;
    captionTracks(episode.id).then((l) => live && setTracks(l));
    return () => {
      live = false;
    };
  }, [episode.id]);
  useEffect(() => {
    if (!open) return undefined;
    const onDown = (e) => {
      if (!box.current?.contains(e.target)) setOpen(false);
    };
    const onKey = (e) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('pointerdown', onDown);
    window.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onDown);
      window.removeEventListener('keydown', onKey);
    };
  }, [open]);
  if (tracks.length < 2) return null;
  const isCurrent = (t) => t.language === language && !!t.auto === !!auto;
  const current = tracks.find(isCurrent) ?? { language, auto };
  const pick = async (t) => {
    setOpen(false);
    if (isCurrent(t)) return;
    setBusy(true);
    try {
      await switchCaptionTrack(episode, t.language, t.auto);
    } catch (e) {
      appStore.getState().notify(text('切换字幕失败：{error}', { error: errorMessage(e) }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="track-picker" ref={box}>
      <button type="button" className="btn small ghost" disabled={busy} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {busy && <LoaderCircle size={14} className="spin" aria-hidden="true" />}
        {trackLabel(current)}
        <ChevronDown size={14} />
      </button>
      {open && (
        <div className="menu end" role="menu">
          {tracks.map((t) => (
            <button
              key={`${t.language}/${t.auto}`}
              type="button"
              role="menuitemradio"
              aria-checked={isCurrent(t)}
              className="menu-item"
              onClick={() => pick(t)}
            >
              <span className="menu-check">{isCurrent(t) && <Check size={14} />}</span>
              {trackLabel(t)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

const MODES = [
  ['bilingual', markText('双语')],
  ['translation', markText('中文')],
  ['original', markText('原文')],
];

function ModeSwitch({ mode }) {
  useLang();
  return (
    <div className="segmented" role="radiogroup" aria-label={text('字幕显示（快捷键 C）')} title={text('字幕显示（快捷键 C）')}>
      {MODES.map(([value, label]) => (
        <button
          key={value}
          type="button"
          role="radio"
          aria-checked={mode === value}
          className={mode === value ? 'on' : ''}
          onClick={() => appStore.getState().saveSettings({ subtitleMode: value }).catch(() => {})}
        >
          {text(label)}
        </button>
      ))}
    </div>
  );
}

// The panel with a transcript: status line, search row and lines. `time` and `onSeek` come
// from the player when this episode is the current one.
export function TranscriptView({ episode, transcript, translation, mode: modeSetting, active, onSeek }) {
  useLang();
  const segments = transcript.segments ?? [];
  const needs = needsTranslation(transcript);
  const mode = needs ? modeSetting ?? 'bilingual' : 'original';
  const items = needs ? translation?.items : null;
  const label = sourceLabel(transcript.source);
  const tr = useTranslationStatus(episode, transcript, translation, label);
  const pending = tr.counts.pending;
  const [glossaryOpen, setGlossaryOpen] = useState(false);
  // A run with the model: lines another engine translated are done anew, the model's own
  // stay, so a complete model translation is only offered for sharing again.
  const retranslate = () => tr.start('llm');
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [hitAt, setHitAt] = useState(0);
  const input = useRef(null);

  const openSearch = useCallback(() => {
    setSearchOpen(true);
    requestAnimationFrame(() => input.current?.focus());
  }, []);
  const closeSearch = () => {
    setQuery('');
    setSearchOpen(false);
  };
  useEffect(() => {
    const onKey = (e) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        openSearch();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [openSearch]);

  const hits = useMemo(() => searchHits(segments, items, query), [segments, items, query]);
  useEffect(() => setHitAt(0), [query]);
  const hit = hits.length ? hits[Math.min(hitAt, hits.length - 1)] : -1;

  const youtube = String(transcript.source ?? '').startsWith('youtube');
  const track = trackOf(transcript);
  const tools = (
    <span className="status-tools">
      {youtube && <CaptionTrackPicker episode={episode} language={track.language} auto={track.auto} />}
      <button type="button" className="icon-btn small" title={text('搜索文稿（⌘F）')} aria-label={text('搜索文稿（⌘F）')} onClick={openSearch}>
        <Search size={15} />
      </button>
      {needs && tr.modelReady && <EpisodeMenu onGlossary={() => setGlossaryOpen(true)} onRetranslate={retranslate} />}
    </span>
  );
  const st = tr.status;
  return (
    <div className="subtitle-panel">
      <StatusLine
        left={needs ? <ModeSwitch mode={mode} /> : <span className="tag">{label}</span>}
        right={tools}
        title={st?.title}
        spinner={st?.spinner}
        progress={st?.spinner ? st.progress : undefined}
        action={
          st?.action ? (
            <button type="button" className="btn small" onClick={st.onAction}>
              {st.action.label}
            </button>
          ) : undefined
        }
      >
        {st?.text}
      </StatusLine>
      {glossaryOpen && <GlossaryDialog episode={episode} onRetranslate={retranslate} onClose={() => setGlossaryOpen(false)} />}
      {searchOpen && (
        <div className="search-row">
          <Search size={15} aria-hidden="true" />
          <input
            ref={input}
            className="input"
            value={query}
            placeholder={text('搜索中文或原文')}
            aria-label={text('搜索中文或原文')}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.preventDefault();
                e.stopPropagation();
                closeSearch();
              } else if (e.key === 'Enter' && hits.length) {
                e.preventDefault();
                const n = hits.length;
                setHitAt((i) => (e.shiftKey ? (i - 1 + n) % n : (i + 1) % n));
              }
            }}
          />
          <span className="search-count" aria-live="polite">
            {query ? (hits.length ? `${Math.min(hitAt, hits.length - 1) + 1}/${hits.length}` : text('无结果')) : ''}
          </span>
          <button type="button" className="icon-btn small" title={text('关闭搜索')} aria-label={text('关闭搜索')} onClick={closeSearch}>
            <X size={15} />
          </button>
        </div>
      )}
      <SubtitleList
        segments={segments}
        translations={items}
        pending={pending}
        mode={mode}
        active={active}
        onSeek={onSeek}
        query={query}
        hits={hits}
        hit={hit}
      />
    </div>
  );
}

// The 字幕 tab of an episode page.
export default function SubtitlePanel({ episode }) {
  useLang();
  const id = episode.id;
  const transcript = useStore(transcriptStore, (s) => s.transcripts[id]);
  const official = useStore(transcriptStore, (s) => s.officialChecked[id]);
  const officialError = useStore(transcriptStore, (s) => s.officialError[id]);
  const translation = useStore(transcriptStore, (s) => s.translations[id]);
  const mode = useStore(appStore, (s) => s.settings.subtitleMode);
  const isCurrent = useStore(appStore, (s) => s.current?.id === id);
  const segments = transcript?.segments;
  const active = useStore(appStore, (s) => (segments && s.current?.id === id ? currentLineIndex(segments, s.time) : -1));
  useEffect(() => {
    listenAsrEvents();
    // The page's loader starts the chain; a panel shown without it starts it here, once.
    const s = transcriptStore.getState();
    if (!s.transcripts[episode.id] && s.officialChecked[episode.id] === undefined) loadEpisodeTranscript(episode);
  }, [episode]);
  const onSeek = useCallback((t) => {
    if (appStore.getState().current?.id === id) seekTo(t);
  }, [id]);
  if (!transcript) {
    return <NoTranscriptPanel episode={episode} official={official} officialError={officialError} onSeek={isCurrent ? onSeek : undefined} />;
  }
  return (
    <TranscriptView episode={episode} transcript={transcript} translation={translation} mode={mode} active={active} onSeek={onSeek} />
  );
}
