// The bodies of the episode page's side-panel tabs, one component per tab. Each receives
// { episode } and owns everything inside its tab: the subtitle panel, the close reading
// `DeepTab`, the guide `SummaryTab` and the Q&A `ChatTab`. The page wraps the body in a fresh `TabErrorBoundary` per tab, so a failing
// panel shows its message with "重试" instead of taking the page down.
import { markText, text, useLang } from '../shared/i18n.js';
import { Suspense, lazy } from 'react';
import { AskDrawing, BookDrawing, EmptyState, PageDrawing } from '../shared/pieces.jsx';
import SubtitlePanel from '../subtitles/SubtitlePanel.jsx';
import DeepRead from '../reading/DeepRead.jsx';

export const TABS = [
  { id: 'transcript', label: markText('字幕'), title: markText('字幕') },
  { id: 'deep', label: markText('精读'), title: markText('岚舟精读') },
  { id: 'summary', label: markText('导读'), title: markText('AI 导读') },
  { id: 'chat', label: markText('问答'), title: markText('AI 问答') },
];

function Later({ drawing, note }) {
  useLang();
  return <EmptyState drawing={drawing} title={text('即将上线')} note={text(note)} />;
}

export function TranscriptTab({ episode }) {
  return <SubtitlePanel episode={episode} />;
}

// `onMissing` tells the page that this episode has no close reading after all.
export function DeepTab({ episode, onMissing }) {
  useLang();
  const none = (
    <EmptyState
      drawing={<BookDrawing />}
      title={text('这一集还没有精读')}
      note={text('这期没有精读长文，字幕和 AI 导读依然可以帮你')}
    />
  );
  return <DeepRead episode={episode} fallback={none} onMissing={onMissing} />;
}

export function SummaryTab() {
  return <Later drawing={<PageDrawing />} note={markText('这里将是这一集的 AI 导读。')} />;
}

export function ChatTab() {
  return <Later drawing={<AskDrawing />} note={markText('这里可以就这一集向 AI 提问。')} />;
}

// The guide and the chat load as their own chunk, when one of their tabs first opens.
const aiTabs = () => import('../ai/EpisodeTabs.jsx');
const LazyGuide = lazy(() => aiTabs().then((m) => ({ default: m.SummaryTab })));
const LazyChat = lazy(() => aiTabs().then((m) => ({ default: m.ChatTab })));
const GuideTab = (props) => (
  <Suspense fallback={null}>
    <LazyGuide {...props} />
  </Suspense>
);
const EpisodeChatTab = (props) => (
  <Suspense fallback={null}>
    <LazyChat {...props} />
  </Suspense>
);

export const TAB_BODIES = {
  transcript: TranscriptTab,
  deep: DeepTab,
  summary: GuideTab,
  chat: EpisodeChatTab,
};
