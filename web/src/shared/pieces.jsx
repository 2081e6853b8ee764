// Pieces many views share: dialog frame, empty state, placeholders, notices, splitter.
import { Component, useEffect, useRef, useState } from 'react';
import { X } from 'lucide-react';
import { appStore, answerConfirm, confirmStore } from './appStore.js';
import { errorMessage } from './bridge.js';
import { useStore } from './store.js';
import { text, useDisplayTranslation, useLang } from './i18n.js';
import { catalogueTitleKey, titleWithChinese } from './catalogue/discover.js';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => !el.closest('[inert], [hidden]'));
}

// A modal dialog: the page behind it is inert (neither Tab, clicks nor Enter reach it),
// focus moves into the dialog when it opens, Tab and Shift+Tab cycle inside it, and the
// element that had focus gets it back when the dialog closes. `backdropRef` is the
// dialog's outermost element, a child of the application frame; `focusRef` the element
// that takes focus first (else the dialog box itself).
export function useModal(backdropRef, boxRef, focusRef) {
  useEffect(() => {
    const backdrop = backdropRef.current;
    const box = boxRef.current;
    if (!backdrop || !box) return undefined;
    const opener = document.activeElement;
    // Everything beside the dialog, up to the body, becomes inert (the notices' live region
    // excepted, so notices are still announced); what already was inert (a dialog below
    // this one made it so) stays that way when this one closes.
    const madeInert = [];
    for (let node = backdrop; node && node !== document.body && node.parentElement; node = node.parentElement) {
      for (const sib of node.parentElement.children) {
        if (sib === node || sib.hasAttribute('inert') || sib.hasAttribute('data-stays-live')) continue;
        sib.setAttribute('inert', '');
        madeInert.push(sib);
      }
    }
    const first = focusRef?.current ?? box;
    if (!box.contains(document.activeElement)) first.focus({ preventScroll: true });
    const onKey = (e) => {
      if (e.key !== 'Tab' || !box.isConnected) return;
      const items = focusables(box);
      if (items.length === 0) {
        e.preventDefault();
        box.focus({ preventScroll: true });
        return;
      }
      const at = items.indexOf(document.activeElement);
      const last = items.length - 1;
      if (e.shiftKey && at <= 0) {
        e.preventDefault();
        items[last].focus();
      } else if (!e.shiftKey && (at === -1 || at === last)) {
        e.preventDefault();
        items[0].focus();
      }
    };
    box.addEventListener('keydown', onKey);
    return () => {
      box.removeEventListener('keydown', onKey);
      for (const el of madeInert) el.removeAttribute('inert');
      if (opener && opener instanceof HTMLElement && opener.isConnected && !opener.closest('[inert]')) {
        opener.focus({ preventScroll: true });
      }
    };
  }, [backdropRef, boxRef, focusRef]);
}

export function Dialog({ title, onClose, children, wide, head }) {
  const backdrop = useRef(null);
  const box = useRef(null);
  useModal(backdrop, box);
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div
      ref={backdrop}
      className="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={box}
        className={`dialog${wide ? ' wide' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
      >
        <div className="dialog-head">
          {head ?? <h2>{title}</h2>}
          <button className="icon-btn" type="button" aria-label={text('关闭')} title={text('关闭')} onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

export function EmptyState({ drawing, title, note, children, className }) {
  return (
    <div className={`empty${className ? ` ${className}` : ''}`}>
      {drawing}
      {title && <div className="empty-title">{title}</div>}
      {note && <div className="empty-note">{note}</div>}
      {children}
    </div>
  );
}

export const PLACEHOLDER_WIDTHS = [92, 78, 85, 64, 88, 71, 80, 58];
const W = (i) => PLACEHOLDER_WIDTHS[i % 8];
const delay = (i) => ({ animationDelay: `${i * 90}ms` });

export function ListPlaceholder({ rows = 6, thumbs = true }) {
  useLang();
  return (
    <div className="ph-list" aria-busy="true" aria-label={text('正在加载')}>
      <div className="ph-bar ph-label" />
      {Array.from({ length: rows }, (_, i) => (
        <div className="ph-row" key={i} style={delay(i)}>
          {thumbs && <div className="ph-thumb" />}
          <div className="ph-lines">
            <div className="ph-bar" style={{ width: '34%' }} />
            <div className="ph-bar" style={{ width: `${W(i)}%` }} />
            <div className="ph-bar" style={{ width: `${W(i + 3) - 20}%` }} />
          </div>
        </div>
      ))}
    </div>
  );
}

export function LateNightNote({ now = new Date() }) {
  useLang();
  if (now.getHours() > 4) return null;
  return (
    <div className="late-night">
      <MoonDrawing />
      {text('夜深了，听完这期早点休息')}
    </div>
  );
}

export function MoonDrawing() {
  return (
    <svg className="ia ia-moon" viewBox="0 0 12 12" width="12" height="12" aria-hidden="true">
      <path d="M8.5 1.5a4.8 4.8 0 1 0 2 7.6A4 4 0 0 1 8.5 1.5z" fill="currentColor" />
    </svg>
  );
}

export function BarsDrawing() {
  return (
    <svg className="ia ia-bars" viewBox="0 0 44 28" width="44" height="28" aria-hidden="true">
      {[0, 1, 2, 3, 4].map((i) => (
        <rect key={i} className={`bar b${i}`} x={2 + i * 8.5} y="4" width="5" height="20" rx="2.5" />
      ))}
    </svg>
  );
}

export function FlatDrawing() {
  return (
    <svg className="ia ia-flat" viewBox="0 0 140 36" width="140" height="36" aria-hidden="true">
      <path d="M4 18h40l6-8 8 16 6-8h72" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}

export function TrayDrawing({ busy }) {
  return (
    <svg className={`ia ia-tray${busy ? ' is-busy' : ''}`} viewBox="0 0 96 64" width="96" height="64" aria-hidden="true">
      <path d="M10 34l10-22h56l10 22v20H10z" fill="none" stroke="currentColor" strokeWidth="2" strokeLinejoin="round" />
      <path d="M10 34h22l4 8h24l4-8h22" fill="none" stroke="currentColor" strokeWidth="2" />
    </svg>
  );
}

export function NoticeLine() {
  const toast = useStore(appStore, (s) => s.toast);
  // The live region is there before its first text, so the first notice is announced too.
  return (
    <div
      className={`toast-region${toast ? ' toast' : ''}`}
      role="status"
      aria-live="polite"
      aria-atomic="true"
      data-stays-live=""
    >
      {toast}
    </div>
  );
}

function ConfirmBox({ req }) {
  const okRef = useRef(null);
  const backdrop = useRef(null);
  const box = useRef(null);
  useLang();
  useModal(backdrop, box, okRef);
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.stopImmediatePropagation();
        e.preventDefault();
        answerConfirm(false);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
  return (
    <div
      ref={backdrop}
      className="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) answerConfirm(false);
      }}
    >
      <div ref={box} className="dialog confirm" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" tabIndex={-1}>
        <h2 id="confirm-title">{req.title}</h2>
        {req.message && <p className="muted">{req.message}</p>}
        <div className="dialog-foot">
          <button type="button" className="btn" onClick={() => answerConfirm(false)}>
            {text('取消')}
          </button>
          <button
            ref={okRef}
            type="button"
            className={`btn ${req.danger ? 'danger' : 'primary'}`}
            onClick={() => answerConfirm(true)}
          >
            {req.ok}
          </button>
        </div>
      </div>
    </div>
  );
}

export function ConfirmDialog() {
  const req = useStore(confirmStore, (s) => s.req);
  if (!req) return null;
  return <ConfirmBox req={req} />;
}

// A vertical separator that sizes the area beside it.
export function Splitter({ value, min, max, def, snap, edge = 'right', onChange, onCollapse, label }) {
  const drag = useRef(null);
  useLang();
  const clamp = (w) => Math.min(max, Math.max(min, Math.round(w)));
  const onPointerDown = (e) => {
    e.preventDefault();
    drag.current = { x: e.clientX, w: value, last: value };
    document.body.classList.add('resizing');
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const widthAt = (e) => {
    const d = drag.current;
    const travel = e.clientX - d.x;
    return d.w + (edge === 'right' ? travel : -travel);
  };
  const onPointerMove = (e) => {
    if (!drag.current) return;
    const w = widthAt(e);
    drag.current.last = w;
    if (w < snap) return;
    onChange(clamp(w));
  };
  const onPointerUp = (e) => {
    if (!drag.current) return;
    const w = widthAt(e);
    drag.current = null;
    document.body.classList.remove('resizing');
    if (w < snap) onCollapse?.();
  };
  const onKeyDown = (e) => {
    const widen = edge === 'right' ? 'ArrowRight' : 'ArrowLeft';
    const narrow = edge === 'right' ? 'ArrowLeft' : 'ArrowRight';
    if (e.key === widen) onChange(clamp(value + 16));
    else if (e.key === narrow) onChange(clamp(value - 16));
    else if (e.key === 'Enter') onChange(def);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div
      className="splitter"
      role="separator"
      aria-orientation="vertical"
      aria-valuenow={value}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-label={label}
      title={text('拖动调整宽度 · 双击恢复默认')}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onDoubleClick={() => onChange(def)}
      onKeyDown={onKeyDown}
    />
  );
}

export function TranslatedText({ text: t, as: Tag = 'p', className, subClassName, translation }) {
  const looked = useDisplayTranslation(translation ? '' : t);
  const tr = translation ?? looked;
  if (!tr || tr === t) return <Tag className={className}>{t}</Tag>;
  return (
    <Tag className={className}>
      {tr}
      <span className={`orig-line${subClassName ? ` ${subClassName}` : ''}`}>{t}</span>
    </Tag>
  );
}

export function TranslatedInline({ text: t, translation }) {
  const looked = useDisplayTranslation(translation ? '' : t);
  return <>{translation ?? looked ?? t}</>;
}

// `inline`: inside a line of text (an episode's meta line), where only the reader's form shows.
export function ShowName({ title, inline = false }) {
  useLang();
  const looked = useDisplayTranslation(catalogueTitleKey(title ?? ''));
  const { zh, orig } = titleWithChinese(title, () => looked);
  const cls = inline ? 'show-name inline' : 'show-name';
  if (!zh)
    return (
      <span className={cls} title={orig}>
        <span className="show-main">{orig}</span>
      </span>
    );
  return (
    <span className={cls} title={`${zh} · ${orig}`}>
      <span className="show-main">{zh}</span>
      <span className="show-orig">{orig}</span>
    </span>
  );
}

// `variant`: "big" (a page head or banner) or "fill" (as wide as its box).
export function Cover({ show, size = 28, variant }) {
  const [broken, setBroken] = useState(false);
  const style = { width: size, height: size };
  const cls = variant ? `cover ${variant}` : 'cover';
  if (show?.cover && !broken) {
    return <img className={cls} style={style} src={show.cover} alt="" loading="lazy" onError={() => setBroken(true)} />;
  }
  return (
    <span className={`${cls} cover-ph`} style={style} aria-hidden="true">
      {[...(show?.title ?? '')][0] ?? ''}
    </span>
  );
}

export class TabErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { error: null };
  }
  static getDerivedStateFromError(error) {
    return { error };
  }
  render() {
    if (!this.state.error) return this.props.children;
    const message = this.state.error?.message ?? String(this.state.error);
    return (
      <div className="tab-error">
        <div className="tab-error-lead">{text('这里出了点问题')}</div>
        <div className="tab-error-msg">{message}</div>
        <button type="button" className="btn small" onClick={() => this.setState({ error: null })}>
          {text('重试')}
        </button>
      </div>
    );
  }
}

export function SubtitlePlaceholder({ rows = 8 }) {
  useLang();
  return (
    <div className="ph-subs" aria-busy="true" aria-label={text('正在加载字幕')}>
      {Array.from({ length: rows }, (_, i) => (
        <div className="ph-row" key={i} style={delay(i)}>
          <div className="ph-bar ph-time" style={{ width: 34 }} />
          <div className="ph-lines">
            <div className="ph-bar" style={{ width: `${W(i)}%` }} />
            <div className="ph-bar" style={{ width: `${W(i + 2) - 10}%` }} />
          </div>
        </div>
      ))}
    </div>
  );
}

export function ReadingPlaceholder() {
  useLang();
  return (
    <div className="ph-reading" aria-busy="true" aria-label={text('正在加载精读')}>
      <div className="ph-bar ph-badge" style={{ width: 120, height: 22 }} />
      {[0, 1, 2].map((b) => (
        <div className="ph-block" key={b} style={delay(b)}>
          {b > 0 && <div className="ph-bar ph-heading" style={{ width: '46%' }} />}
          {[96, 100, 92, 98, 60].map((w, i) => (
            <div className="ph-bar" key={i} style={{ width: `${w - 3 * b}%` }} />
          ))}
        </div>
      ))}
    </div>
  );
}

export function EpisodePlaceholder() {
  useLang();
  return (
    <div className="ph-episode" aria-busy="true" aria-label={text('正在打开')}>
      <div className="ph-left">
        <div className="ph-topbar" />
        <div className="ph-bar" style={{ width: 140 }} />
        <div className="ph-bar" style={{ width: '72%' }} />
        <div className="ph-bar" style={{ width: '48%' }} />
        <div className="ph-video" />
        <div className="ph-bar ph-rounded" style={{ height: 64 }} />
      </div>
      <div className="ph-right">
        <div className="ph-tabbar" />
        <SubtitlePlaceholder />
      </div>
    </div>
  );
}

// Small drawings; their shapes are art, their classes, sizes and states are what styles use.
function Drawing({ name, w, h, state, children }) {
  return (
    <svg className={`ia ia-${name}${state ? ` ${state}` : ''}`} viewBox={`0 0 ${w} ${h}`} width={w} height={h} aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
      {children}
    </svg>
  );
}

export const PlugDrawing = () => (
  <Drawing name="plug" w={124} h={48}>
    <path d="M6 24h34m44 0h34M40 14h14v20H40zM70 14h14v20H70zM54 19h6m-6 10h6" />
  </Drawing>
);
export const AskDrawing = () => (
  <Drawing name="ask" w={40} h={40}>
    <path d="M6 8h28v18H18l-8 7v-7H6z" />
    <path d="M16 14a4 4 0 1 1 5 4v2" />
  </Drawing>
);
export const PageDrawing = ({ writing }) => (
  <Drawing name="page" w={96} h={64} state={writing ? 'is-writing' : ''}>
    <path d="M28 6h32l10 10v42H28z" />
    <path className="ln" d="M36 26h24M36 34h24M36 42h16" />
  </Drawing>
);
export const W2tDrawing = () => (
  <Drawing name="w2t" w={136} h={56}>
    <path d="M8 28h6l4-12 6 24 6-18 4 6h8" />
    <path d="M62 28h14m-5-5 5 5-5 5" />
    <path d="M88 18h40M88 28h32M88 38h36" />
  </Drawing>
);
export const TapeDrawing = ({ mode = 'idle' }) => {
  const h = mode === 'tangled' ? 84 : 68;
  return (
    <Drawing name="tape" w={112} h={h} state={`is-${mode}`}>
      <rect x="8" y="8" width="96" height="52" rx="6" />
      <circle className="reel" cx="36" cy="32" r="9" />
      <circle className="reel" cx="76" cy="32" r="9" />
      <path d="M30 52h52" />
      {mode === 'tangled' && <path className="spill" d="M60 60c-8 10 14 8 6 16s-16 2-22 6" />}
    </Drawing>
  );
};
export const PhonesDrawing = () => (
  <Drawing name="phones" w={80} h={60}>
    <path d="M14 40V32a26 26 0 0 1 52 0v8" />
    <rect x="8" y="36" width="12" height="18" rx="4" />
    <rect x="60" y="36" width="12" height="18" rx="4" />
  </Drawing>
);
export const SeekDrawing = () => (
  <Drawing name="seek" w={44} h={40}>
    <circle cx="18" cy="17" r="11" />
    <path d="M26 25l11 11" />
  </Drawing>
);
export const BookDrawing = () => (
  <Drawing name="book" w={96} h={62}>
    <path d="M48 14c-8-6-22-6-30-2v40c8-4 22-4 30 2 8-6 22-6 30-2V12c-8-4-22-4-30 2z" />
    <path d="M48 14v40" />
  </Drawing>
);

// An on/off switch with its label, as settings rows show it.
export function Switch({ checked, onChange, label }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      className={`switch${checked ? ' on' : ''}`}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-label">{label}</span>
      <span className="switch-track" aria-hidden="true">
        <span className="switch-thumb" />
      </span>
    </button>
  );
}
