// The 问答 tab: a chat about one episode, answered from its whole transcript.
import './ai.css';
import { useEffect, useRef, useState } from 'react';
import {
  ArrowDown,
  BookOpen,
  ChevronDown,
  Clock,
  History,
  Languages,
  Lightbulb,
  MessageCircleQuestion,
  MessageSquareText,
  Pencil,
  Plus,
  RotateCcw,
  Scale,
  Send,
  Share2,
  Square,
  Trash2,
  TrendingUp,
  User,
  Wrench,
} from 'lucide-react';
import { text } from '../shared/i18n.js';
import { appStore, storage } from '../shared/appStore.js';
import { formatRelativeDate } from '../shared/format.js';
import { useStore } from '../shared/store.js';
import { AskDrawing, LateNightNote } from '../shared/pieces.jsx';
import { MarkdownView } from './MarkdownView.jsx';
import { CopyButton, ModelMissingCard } from './pieces.jsx';
import { PROMPT_ICON, conversationMarkdown, copyText, quickPrompts, sortByUse } from './chatPrompts.js';
import {
  chatOf,
  chatStore,
  cutBefore,
  deleteArchived,
  loadArchive,
  loadChat,
  newChat,
  removeExchange,
  restoreArchived,
  sendHistory,
  stopChat,
} from './chatStore.js';
import { warmChatAgent } from './agents.js';
import { ModelPicker, useModelReady } from './ModelPicker.jsx';
import { providerFor } from '../shared/settings.js';
import { PromptSettings } from './PromptSettings.jsx';

const ICONS = { Clock, Lightbulb, User, Scale, TrendingUp, BookOpen, Wrench, Languages, MessageCircleQuestion, Share2 };
const USE_KEY = 'vernair-prompt-use';
const STICK_PX = 60;

function PromptIcon({ id }) {
  const Icon = ICONS[PROMPT_ICON[id]] ?? MessageSquareText;
  return <Icon size={16} aria-hidden="true" />;
}

function useOutside(open, close, ref) {
  useEffect(() => {
    if (!open) return undefined;
    const down = (e) => ref.current && !ref.current.contains(e.target) && close();
    const key = (e) => e.key === 'Escape' && close();
    document.addEventListener('pointerdown', down);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('pointerdown', down);
      document.removeEventListener('keydown', key);
    };
  }, [open, close, ref]);
}

// A button with its menu. `up` opens it above the button (the composer's menus sit at the
// panel's foot); `head` and `note` are shown above the items, outside the menu's own role.
function Menu({ icon, title, disabled, up, head, note, children }) {
  const [open, setOpen] = useState(false);
  const ref = useRef(null);
  useOutside(open, () => setOpen(false), ref);
  return (
    <div className="menu-wrap" ref={ref}>
      <button type="button" className="icon-btn" title={title} aria-label={title} disabled={disabled} onClick={() => setOpen((v) => !v)}>
        {icon}
      </button>
      {open && (
        <div className={`menu${up ? ' up' : ''}`} onClick={(e) => e.target.closest('[data-close]') && setOpen(false)}>
          {head && <p className="menu-head">{head}</p>}
          {note && <p className="menu-note">{note}</p>}
          <div className="menu-items" role="menu" aria-label={title}>
            {children}
          </div>
        </div>
      )}
    </div>
  );
}

export function ChatPanel({ episode, transcript, showName, onSeek }) {
  const [promptsOpen, setPromptsOpen] = useState(false);
  const openPromptSettings = () => setPromptsOpen(true);
  const id = episode.id;
  const chat = useStore(chatStore, (s) => s.chats[id]) ?? chatOf(id);
  const settings = useStore(appStore, (s) => s.settings);
  const settingsOpen = useStore(appStore, (s) => s.settingsOpen);
  const { messages, streaming } = chat;
  const [archive, setArchive] = useState([]);
  const [draft, setDraft] = useState('');
  const [note, setNote] = useState(null);
  const [hideCard, setHideCard] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [stick, setStick] = useState(true);
  const scroll = useRef(null);
  const input = useRef(null);
  const ready = useModelReady(settings, settingsOpen) || streaming !== null;
  const hasTranscript = (transcript?.segments?.length ?? 0) > 0;
  const disabled = !hasTranscript || !ready;

  useEffect(() => {
    setArchive([]);
    loadChat(id);
    loadArchive(id).then(setArchive);
  }, [id]);
  useEffect(() => warmChatAgent(providerFor(settings, 'chat')), [settings.chatProvider]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const el = scroll.current;
    if (stick && el) el.scrollTop = el.scrollHeight;
  }, [messages, streaming, stick]);
  const onScroll = () => {
    const el = scroll.current;
    if (el) setStick(el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX);
  };

  const send = async (history) => {
    setNote(null);
    setStick(true);
    const r = await sendHistory({ episode, settings: appStore.getState().settings, transcript, history });
    if (r) setNote(r);
  };
  const ask = (q) => {
    const t = String(q ?? '').trim();
    if (!t || streaming !== null) return;
    setDraft('');
    send([...messages, { role: 'user', content: t }]);
  };
  const prompts = quickPrompts(settings);
  const counts = storage.get(USE_KEY) ?? {};
  const sorted = sortByUse(prompts, typeof counts === 'object' ? counts : {});
  const shown = expanded ? sorted : sorted.slice(0, 4);
  const useOne = (p) => {
    const c = storage.get(USE_KEY);
    const next = c && typeof c === 'object' ? { ...c } : {};
    next[p.id] = (next[p.id] ?? 0) + 1;
    storage.set(USE_KEY, next);
    ask(p.body);
  };
  const busy = streaming !== null;
  const lastIsAnswer = messages.at(-1)?.role === 'assistant';
  const ep = episode;
  const late = new Date().getHours() < 5;
  const placeholder = !ready ? text('连接模型后可以提问') : hasTranscript ? text('问点什么，Enter 发送，Shift+Enter 换行') : text('字幕准备好后可以提问');

  return (
    <div className="chat" style={{ '--chat-scale': settings.chatSize === 'l' ? 1.12 : 1 }}>
      <div className="chat-scroll" ref={scroll} onScroll={onScroll}>
        {messages.length === 0 && streaming === null && (!ready ? (
          !hideCard && <ModelMissingCard what="问答" onLater={() => setHideCard(true)} />
        ) : (
          <div className="chat-intro">
            <AskDrawing />
            <h3>{text('问问这期节目')}</h3>
            <p>{text('回答依据整期文字稿，引用处带时间戳，点一下就跳过去听。')}</p>
            {!hasTranscript && (
              <p className="waiting">
                <span className="dots" aria-hidden="true"><i /><i /><i /></span>
                {text('字幕准备好后就可以提问。')}
              </p>
            )}
            <ul className="quick-prompts">
              {shown.map((p) => (
                <li key={p.id}>
                  <button type="button" disabled={disabled} title={p.body} onClick={() => useOne(p)}>
                    <PromptIcon id={p.id} />
                    <b>{p.title}</b>
                    <span>{p.body}</span>
                  </button>
                </li>
              ))}
            </ul>
            <div className="intro-foot">
              {sorted.length > 4 && (
                <button type="button" className="btn link" onClick={() => setExpanded((v) => !v)}>
                  {expanded ? text('收起') : text('更多 {n} 个', { n: sorted.length - 4 })}
                </button>
              )}
              <button type="button" className="btn link" onClick={openPromptSettings}>
                {text('自定义提示词和回答偏好')}
              </button>
            </div>
            {late && <LateNightNote />}
          </div>
        ))}
        {messages.map((m, i) =>
          m.role === 'user' ? (
            <div key={i} className="msg user">
              <div className="bubble">{m.content}</div>
              {!busy && (
                <div className="actions">
                  <CopyButton value={() => m.content} />
                  <button type="button" className="icon-btn" title={text('编辑后重新提问')} aria-label={text('编辑后重新提问')} onClick={() => { setDraft(m.content); cutBefore(id, i); input.current?.focus(); }}>
                    <Pencil size={14} />
                  </button>
                  <button type="button" className="icon-btn" title={text('删除这一问一答')} aria-label={text('删除这一问一答')} onClick={() => removeExchange(id, i)}>
                    <Trash2 size={14} />
                  </button>
                </div>
              )}
            </div>
          ) : (
            <div key={i} className="msg assistant">
              <MarkdownView source={m.content} onSeek={onSeek} />
              {!busy && (
                <div className="actions">
                  <CopyButton title={text('复制（带时间戳）')} value={() => copyText('stamps', m.content, ep, showName)} />
                  <Menu icon={<ChevronDown size={14} />} title={text('更多复制方式')}>
                    <CopyItem label={text('复制，保留时间戳')} value={() => copyText('stamps', m.content, ep, showName)} />
                    <CopyItem label={text('复制，去掉时间戳')} value={() => copyText('plain', m.content, ep, showName)} />
                    <CopyItem
                      label={ep.videoId ? text('复制为 Markdown，时间戳链到 YouTube') : text('复制为 Markdown，附出处')}
                      value={() => copyText('markdown', m.content, ep, showName)}
                    />
                  </Menu>
                  {i === messages.length - 1 && lastIsAnswer && !disabled && (
                    <button type="button" className="icon-btn" title={text('重新回答')} aria-label={text('重新回答')} onClick={() => send(messages.slice(0, -1))}>
                      <RotateCcw size={14} />
                    </button>
                  )}
                  <button type="button" className="icon-btn" title={text('删除这一问一答')} aria-label={text('删除这一问一答')} onClick={() => removeExchange(id, i)}>
                    <Trash2 size={14} />
                  </button>
                  {m.model && <span className="model-label">{m.model}</span>}
                </div>
              )}
            </div>
          ),
        )}
        {streaming !== null && (
          <div className="msg assistant streaming">
            {streaming ? (
              <MarkdownView source={streaming} onSeek={onSeek} />
            ) : (
              <p className="reading"><span className="spinner" aria-hidden="true" /> {text('正在阅读文字稿…')}</p>
            )}
          </div>
        )}
        {note && (
          <div className="setup-note">
            <span>{note.note}</span>
            {note.setup && (
              <button type="button" className="btn link" onClick={() => appStore.getState().openSettings('model')}>
                {text('去设置')}
              </button>
            )}
          </div>
        )}
      </div>
      {!stick && (messages.length > 0 || busy) && (
        <button type="button" className="to-bottom" onClick={() => { scroll.current?.scrollTo({ top: scroll.current.scrollHeight, behavior: 'smooth' }); setStick(true); }}>
          <ArrowDown size={14} /> {text('回到底部')}
        </button>
      )}
      <div className="composer" onClick={(e) => e.target === e.currentTarget && input.current?.focus()}>
        <textarea
          ref={input}
          rows={1}
          value={draft}
          disabled={disabled}
          placeholder={placeholder}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              ask(draft);
            }
          }}
        />
        <div className="composer-bar">
          <ModelPicker settings={settings} ready={ready} />
          <Menu
            icon={<MessageSquareText size={16} />}
            title={text('快捷提示词')}
            disabled={disabled || busy}
            up
            note={prompts.filter((p) => p.enabled).length === 0 ? text('还没有快捷提示词') : null}
          >
            {prompts.filter((p) => p.enabled).map((p) => (
              <button key={p.id} type="button" role="menuitem" data-close onClick={() => ask(p.body)}>
                <PromptIcon id={p.id} /> {p.title}
              </button>
            ))}
            <button type="button" role="menuitem" data-close onClick={openPromptSettings}>
              {text('管理提示词')}
            </button>
          </Menu>
          {(archive.length > 0 || messages.length > 0) && (
            <Menu
              icon={<History size={16} />}
              title={text('对话历史')}
              up
              head={text('这一集的对话')}
              note={archive.length === 0 ? text('点「新对话」后，之前的对话会保存在这里') : null}
            >
              {archive.map((a) => {
                const qs = (a.messages ?? []).filter((m) => m.role === 'user');
                return (
                  <div key={a.id} className="archive-row" role="group">
                    <button type="button" role="menuitem" className="menu-item" data-close disabled={busy} onClick={() => setArchive(restoreArchived(id, archive, a.id))}>
                      <b>{qs[0] ? [...qs[0].content].slice(0, 40).join('') : text('空对话')}</b>
                      <span>{text('{n} 问', { n: qs.length })} · {formatRelativeDate(a.at)}</span>
                    </button>
                    <button type="button" role="menuitem" className="icon-btn" title={text('删除这段对话')} aria-label={text('删除这段对话')} onClick={() => setArchive(deleteArchived(id, archive, a.id))}>
                      <Trash2 size={14} />
                    </button>
                  </div>
                );
              })}
              {messages.length > 0 && (
                <CopyItem label={text('复制当前对话为 Markdown')} value={() => conversationMarkdown(messages, ep, showName)} />
              )}
            </Menu>
          )}
          {messages.length > 0 && !busy && (
            <button type="button" className="btn ghost" title={text('开始新对话，当前对话存进历史')} onClick={async () => { setArchive(await newChat(id, archive)); setDraft(''); input.current?.focus(); }}>
              <Plus size={14} /> {text('新对话')}
            </button>
          )}
          {busy ? (
            <button type="button" className="send stop" title={text('停止')} aria-label={text('停止')} onClick={() => stopChat(id)}>
              <Square size={14} />
            </button>
          ) : (
            <button type="button" className="send" title={text('发送')} aria-label={text('发送')} disabled={disabled || !draft.trim()} onClick={() => ask(draft)}>
              <Send size={14} />
            </button>
          )}
        </div>
      </div>
      {promptsOpen && <PromptSettings onClose={() => setPromptsOpen(false)} />}
      <p className="chat-foot">{text('回答由 AI 生成，可能有误，重要信息请回到原文核对')}</p>
    </div>
  );
}

function CopyItem({ label, value }) {
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(value());
      appStore.getState().notify(text('已复制'));
    } catch {
      appStore.getState().notify(text('复制失败，请重试'));
    }
  };
  return (
    <button type="button" role="menuitem" data-close onClick={copy}>
      {label}
    </button>
  );
}
