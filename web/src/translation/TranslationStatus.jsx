// The translation side of the subtitle panel: what its status line says and offers, the
// episode menu and the glossary dialog.
import { useEffect, useRef, useState } from 'react';
import { MoreHorizontal, Trash2 } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { api } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { localizeMessage, markText, text, useLang } from '../shared/i18n.js';
import { providerFor } from '../shared/settings.js';
import { UNREADABLE_STOP, loadTranslation, maybeAutoTranslate, modelReadyFor, needsTranslation, runTranslation, stopTranslation } from './translation.js';
import { transcriptStore } from '../transcripts/transcripts.js';
import { glossaryToSave, readStoredContext } from './translationContext.js';
import { Dialog } from '../shared/pieces.jsx';
import './translation.css';

// Kept here so the text tables carry the pipeline's own messages.
export const PIPELINE_MESSAGES = [markText('模型没有返回 JSON'), markText('译文不完整'), markText('回复连续 3 次读不出译文，翻译已停下，免得白白耗费额度')];

export function engineLabel(engine, settings) {
  if (engine === 'shared') return text('共享译文');
  if (engine === 'youtube') return text('节目方中文字幕');
  if (engine === 'google') return text('谷歌翻译');
  const p = providerFor(settings ?? {}, 'translate');
  return p ? text('{name}翻译', { name: text(p.name) }) : text('模型');
}

export function translationCounts(transcript, translation) {
  const total = (transcript?.segments ?? []).length;
  const items = translation?.items ?? [];
  const done = Math.min(total, items.slice(0, total).filter((x) => x !== null && x !== undefined).length);
  const needs = needsTranslation(transcript);
  const pending = needs && !!translation && (translation.running || (!translation.error && done < total));
  return { total, done, pending, needs };
}

// The answer of `modelReadyFor('translate')`, asked again when the choice of model changes.
export function useModelReady() {
  const provider = useStore(appStore, (s) => s.settings?.translateProvider);
  const mode = useStore(appStore, (s) => s.settings?.translateMode);
  const providers = useStore(appStore, (s) => s.settings?.providers);
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let live = true;
    modelReadyFor('translate').then(
      (v) => live && setReady(v),
      () => live && setReady(false),
    );
    return () => {
      live = false;
    };
  }, [provider, mode, providers]);
  return ready;
}

// Status line contents for a transcript that needs translation. `start(engine, opts)`
// begins a run; `label` is the source label.
export function statusFor({ translation, counts, error, engineText, label, modelReady, start, now = Date.now() }) {
  const { done, total } = counts;
  const running = !!translation?.running;
  const err = translation?.error ?? error;
  if (running && translation.retryAt > now) {
    const seconds = Math.max(1, Math.ceil((translation.retryAt - now) / 1000));
    // The side panel is narrow: the wait comes first, the rest is in the line's title.
    return {
      spinner: true,
      text: text('服务限流，{n} 秒后重试', { n: seconds }),
      title: text('{engine} · 已翻译 {done}/{total}', { engine: engineText, done, total }),
      action: { label: text('停止'), run: 'stop' },
    };
  }
  if (running) {
    return {
      spinner: true,
      text: text('{engine} · 正在翻译 {done}/{total}', { engine: engineText, done, total }),
      progress: total ? done / total : 0,
      action: { label: text('停止'), run: 'stop' },
    };
  }
  if (err && /设置|API Key|模型/.test(err)) {
    return { text: localizeMessage(err), action: { label: text('去设置'), run: 'settings' } };
  }
  if (err === UNREADABLE_STOP) {
    const head = text('已翻译 {done}/{total}', { done, total });
    return {
      text: `${text('回复读不出译文，已停下')} · ${head}`,
      title: `${head} · ${localizeMessage(err)}`,
      action: { label: text('重试'), run: () => start() },
    };
  }
  if (done < total && (err || translation?.failed > 0)) {
    const head = text('已翻译 {done}/{total}', { done, total });
    // Our own texts are shown whole; anything else is cut to keep the line short.
    const why = err && (PIPELINE_MESSAGES.includes(err) ? localizeMessage(err) : localizeMessage(err).slice(0, 40));
    return { text: why ? `${head} · ${why}` : head, action: { label: text('重试'), run: () => start() } };
  }
  if (done < total) {
    return done > 0
      ? { text: text('已翻译 {done}/{total}', { done, total }), action: { label: text('继续翻译'), run: () => start() } }
      : { text: label, action: { label: text('翻译成中文'), run: () => start() } };
  }
  return {
    text: '',
    title: `${label} · ${engineText}`,
    action: translation?.engine === 'google' && modelReady ? { label: text('用模型重译'), run: () => start('llm') } : null,
  };
}

export function useTranslationStatus(episode, transcript, translation, label) {
  useLang();
  const settings = useStore(appStore, (s) => s.settings);
  const modelReady = useModelReady();
  const [escaped, setEscaped] = useState(null);
  const [now, setNow] = useState(() => Date.now());
  const retryAt = translation?.running ? translation.retryAt : undefined;
  // A second's tick while the run waits out the service's limit, for the countdown.
  useEffect(() => {
    if (!retryAt) return undefined;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [retryAt]);
  const needs = needsTranslation(transcript);
  const n = (transcript?.segments ?? []).length;
  useEffect(() => {
    if (needs) loadTranslation(episode.id, n);
  }, [episode.id, n, needs, transcript]);
  const start = (engine, opts) => {
    setEscaped(null);
    runTranslation(episode, transcript, engine, opts).catch((e) => setEscaped(String(e?.message ?? e)));
  };
  const counts = translationCounts(transcript, translation);
  if (!needs) return { needs, counts, modelReady, start };
  const engineText = engineLabel(translation?.engine, settings);
  const s = statusFor({ translation, counts, error: escaped, engineText, label, modelReady, start, now: retryAt ? now : Date.now() });
  const run = s.action?.run;
  const onAction =
    run === 'stop'
      ? () => stopTranslation(episode.id)
      : run === 'settings'
        ? () => appStore.getState().openSettings('model')
        : run;
  return { needs, counts, modelReady, start, status: { ...s, onAction } };
}

// The automatic start, run by the episode page whenever the transcript or the display
// mode changes, whichever tab is shown.
export function useAutoTranslate(episode) {
  const transcript = useStore(transcriptStore, (s) => s.transcripts[episode.id]);
  const mode = useStore(appStore, (s) => s.settings?.subtitleMode);
  useEffect(() => {
    if (transcript) maybeAutoTranslate(episode);
  }, [episode, transcript, mode]);
}

export function EpisodeMenu({ onGlossary, onRetranslate }) {
  useLang();
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const onDown = (e) => {
      if (!box.current?.contains(e.target)) setOpen(false);
    };
    document.addEventListener('pointerdown', onDown);
    return () => document.removeEventListener('pointerdown', onDown);
  }, [open]);
  const pick = (f) => () => {
    setOpen(false);
    f();
  };
  return (
    <div className="episode-menu" ref={box}>
      <button type="button" className="icon-btn small" title={text('更多')} aria-label={text('更多')} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <MoreHorizontal size={15} />
      </button>
      {open && (
        <div className="menu end" role="menu">
          <button type="button" role="menuitem" className="menu-item" onClick={pick(onGlossary)}>
            {text('本集术语表…')}
          </button>
          <button type="button" role="menuitem" className="menu-item" onClick={pick(onRetranslate)}>
            {text('用模型重新翻译')}
          </button>
        </div>
      )}
    </div>
  );
}

export function GlossaryDialog({ episode, onRetranslate, onClose }) {
  useLang();
  const [stored, setStored] = useState(undefined);
  const [rows, setRows] = useState([]);
  useEffect(() => {
    let live = true;
    readStoredContext(episode.id).then((c) => {
      if (!live) return;
      setStored(c);
      setRows((c?.terms ?? []).map((t) => ({ src: t.src ?? '', zh: t.zh ?? '' })));
    });
    return () => {
      live = false;
    };
  }, [episode.id]);
  const edit = (i, patch) => setRows((r) => r.map((x, k) => (k === i ? { ...x, ...patch } : x)));
  const save = async (again) => {
    // A failed write leaves the dialog open; the page's error handler reports it.
    await api.setBlob(episode.id, 'ctx', JSON.stringify(glossaryToSave(stored, rows)));
    onClose();
    if (again) onRetranslate();
  };
  return (
    <Dialog title={text('本集术语表')} onClose={onClose}>
      <div className="glossary">
        <p className="glossary-note">{text('翻译每一句时都会照这里的译法，保证人名和术语前后一致。改动会保留。')}</p>
        {stored?.summary && <p className="glossary-summary">{stored.summary}</p>}
        {stored !== undefined && rows.length === 0 && <p className="set-note">{text('还没有术语。翻译开始时会自动整理，也可以自己添加。')}</p>}
        <div className="glossary-rows">
          {rows.map((r, i) => (
            <div className="glossary-row" key={i}>
              <input className="input" value={r.src} placeholder={text('原文')} aria-label={text('原文')} onChange={(e) => edit(i, { src: e.target.value })} />
              <span aria-hidden="true">→</span>
              <input className="input" value={r.zh} placeholder={text('译为')} aria-label={text('译为')} onChange={(e) => edit(i, { zh: e.target.value })} />
              <button type="button" className="icon-btn small" aria-label={text('删除')} title={text('删除')} onClick={() => setRows((x) => x.filter((_, k) => k !== i))}>
                <Trash2 size={14} />
              </button>
            </div>
          ))}
        </div>
        <div className="glossary-foot">
          <button type="button" className="btn" onClick={() => setRows((r) => [...r, { src: '', zh: '' }])}>
            {text('添加')}
          </button>
          <span className="grow" />
          <button type="button" className="btn" disabled={stored === undefined} onClick={() => save(false)}>
            {text('保存')}
          </button>
          <button type="button" className="btn primary" disabled={stored === undefined} onClick={() => save(true)}>
            {text('保存并重新翻译')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}
