// The 导读 tab: a shared guide when someone shared one, else one generated on request.
import './ai.css';
import { useEffect } from 'react';
import { currentLanguage, text } from '../shared/i18n.js';
import { appStore } from '../shared/appStore.js';
import { useStore } from '../shared/store.js';
import { providerFor } from '../shared/settings.js';
import { PageDrawing } from '../shared/pieces.jsx';
import { MarkdownView } from './MarkdownView.jsx';
import { ModelMissingCard, ReadAloudButton } from './pieces.jsx';
import { useModelReady } from './ModelPicker.jsx';
import { generateGuide, guideOf, guideState, chatStore, loadGuide, stopGuide } from './chatStore.js';
import { guideSpeechText } from './readAloud.js';
import { useState } from 'react';

export function GuidePanel({ episode, transcript, onSeek }) {
  const id = episode.id;
  const g = useStore(chatStore, (s) => s.guides[id]) ?? guideOf(id);
  const settings = useStore(appStore, (s) => s.settings);
  const settingsOpen = useStore(appStore, (s) => s.settingsOpen);
  const ready = useModelReady(settings, settingsOpen) || g.streaming !== null;
  const [hideCard, setHideCard] = useState(false);
  const hasTranscript = (transcript?.segments?.length ?? 0) > 0;
  // Looked up again for a new transcript, not for every new translation line.
  const segments = transcript?.segments;
  useEffect(() => {
    loadGuide(id);
  }, [id, segments]);
  const generating = g.streaming !== null;
  const generate = () => generateGuide({ episode, settings: appStore.getState().settings, transcript, lang: currentLanguage() });
  const state = guideState(g, ready);
  const shownText = generating ? g.streaming : g.summary;
  const provider = providerFor(settings, 'chat');

  if (state === 'connect') return hideCard ? null : <ModelMissingCard what="导读" onLater={() => setHideCard(true)} />;
  if (state === 'writing')
    return (
      <div className="guide-wait">
        <PageDrawing writing />
        <p>{text('正在通读整期文字稿')}</p>
        <ol className="steps" aria-hidden="true">
          <li>{text('先划出重点')}</li>
          <li>{text('再理一条时间线')}</li>
          <li>{text('挑几句值得记住的原话')}</li>
        </ol>
        <span className="sr-only">{text('正在生成…')}</span>
        <button type="button" className="btn ghost" onClick={() => stopGuide(id)}>
          {text('停止生成')}
        </button>
      </div>
    );
  if (state === 'checking')
    return (
      <div className="guide-wait">
        <PageDrawing />
        <p><span className="spinner" aria-hidden="true" /> {text('正在查找别人分享的导读…')}</p>
      </div>
    );
  if (state === 'guide')
    return (
      <div className="guide">
        <MarkdownView className="summary" source={shownText} onSeek={onSeek} />
        {generating ? (
          <div className="guide-foot">
            <button type="button" className="btn ghost" onClick={() => stopGuide(id)}>
              {text('停止生成')}
            </button>
          </div>
        ) : (
          <div className="guide-foot">
            <span className="muted">
              {g.shared ? text('来自共享导读，没有花你的额度') : `${text(provider?.name ?? '')} · ${provider?.model ?? ''}`}
            </span>
            <ReadAloudButton source={() => guideSpeechText(g.summary)} />
            <button type="button" className="btn ghost" onClick={generate}>
              {text('重新生成')}
            </button>
          </div>
        )}
        {g.error && <p className="error">{g.error}</p>}
      </div>
    );
  return (
    <div className="guide-empty">
      <PageDrawing />
      <h3>{text('一键中文导读')}</h3>
      <p>{text('一句话总结、时间线、核心观点、原话和推荐片段，都带时间戳。')}</p>
      {g.error && <p className="error">{g.error}</p>}
      {g.error && g.needsSetup && (
        <button type="button" className="btn link" onClick={() => appStore.getState().openSettings('model')}>
          {text('去设置')}
        </button>
      )}
      <button type="button" className="btn primary" disabled={!hasTranscript || generating} onClick={generate}>
        {generating ? text('正在生成…') : text('生成导读')}
      </button>
      {!hasTranscript && <p className="muted">{text('字幕准备好后可以生成。')}</p>}
    </div>
  );
}
