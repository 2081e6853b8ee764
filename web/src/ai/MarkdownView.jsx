import { memo, useMemo } from 'react';
import { text, useLang } from '../shared/i18n.js';
import { parseMarkdown } from './markdown.js';

function Inline({ pieces, onSeek }) {
  return pieces.map((p, i) => {
    if (p.t === 'text') return p.v;
    if (p.t === 'bold')
      return (
        <strong key={i}>
          <Inline pieces={p.v} onSeek={onSeek} />
        </strong>
      );
    if (p.t === 'code') return <code key={i}>{p.v}</code>;
    // Without a player to seek, a time stays plain text.
    if (!onSeek) return <span key={i} className="stamp inert">{p.label}</span>;
    return (
      <button
        key={i}
        type="button"
        className="stamp"
        title={text('跳到这里播放')}
        onClick={() => onSeek?.(p.seconds)}
      >
        {p.label}
      </button>
    );
  });
}

function Block({ b, onSeek }) {
  const inl = (c) => <Inline pieces={c} onSeek={onSeek} />;
  switch (b.type) {
    case 'table':
      return (
        <div className="md-table">
          <table>
            <thead>
              <tr>
                {b.head.map((c, i) => (
                  <th key={i}>{inl(c)}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {b.rows.map((r, i) => (
                <tr key={i}>
                  {r.map((c, j) => (
                    <td key={j}>{inl(c)}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case 'list': {
      const Tag = b.ordered ? 'ol' : 'ul';
      return (
        <Tag className={b.timeline ? 'timeline' : undefined}>
          {b.items.map((it, i) => (
            <li key={i} className={it.ts ? 'ts-item' : undefined}>
              {inl(it.content)}
            </li>
          ))}
        </Tag>
      );
    }
    case 'quote':
      return <blockquote>{inl(b.content)}</blockquote>;
    case 'h3':
      return <h3>{inl(b.content)}</h3>;
    case 'h4':
      return <h4>{inl(b.content)}</h4>;
    case 'hr':
      return <hr />;
    default:
      return <p>{inl(b.content)}</p>;
  }
}

// Rebuilt only when the text or the interface language changes.
export const MarkdownView = memo(function MarkdownView({ source, onSeek, className }) {
  const lang = useLang();
  const blocks = useMemo(() => parseMarkdown(source), [source, lang]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div className={className ? `md ${className}` : 'md'}>
      {blocks.map((b, i) => (
        <Block key={i} b={b} onSeek={onSeek} />
      ))}
    </div>
  );
});
