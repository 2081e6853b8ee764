// The listening statistics view, loaded as its own chunk the first time it opens.
import { useEffect, useMemo, useState } from 'react';
import { Sparkles } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { api, chatCall, errorMessage } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { currentLanguage, isChineseUi, text, textFor, useLang } from '../shared/i18n.js';
import { providerFor } from '../shared/settings.js';
import { modelReadyFor } from '../translation/translation.js';
import { MarkdownView } from '../ai/MarkdownView.jsx';
import { showDisplayName } from '../shared/catalogue/discover.js';
import { Cover, EmptyState } from '../shared/pieces.jsx';
import {
  RANGES, addDays, comparison, computeFigures, dayKey, durationText, heatCells, parseDay,
} from './figures.js';
import { topicOf } from './topics.js';
import './stats.css';

const dur = (s) => {
  const d = durationText(s);
  return text(d.key, d.vars);
};

export function dayText(key) {
  const d = parseDay(key);
  if (isChineseUi()) return `${d.getMonth() + 1} 月 ${d.getDate()} 日`;
  return d.toLocaleDateString(currentLanguage(), { month: 'short', day: 'numeric' });
}

const SYSTEM_PROMPT =
  '你是一位细腻又严谨的播客编辑。请只根据下面的收听数据，用中文写一段收听画像，不要编造节目或事实。格式：第一行是一个 4–8 个字的加粗标题；第二行是 3 个兴趣标签，用“·”分隔；然后是一段 80–140 字的文字，文学一些，但每句话都要有数据支撑；最后一行以“下一步：”开头，建议一个新的收听方向。不要使用标题符号。';

export function portraitMessage(rows, range) {
  const first = addDays(dayKey(new Date()), -(range.days - 1));
  const inRange = rows.filter((r) => r.day >= first);
  const sum = (keyOf, titleOf) => {
    const m = new Map();
    for (const r of inRange) {
      const k = keyOf(r);
      const e = m.get(k) ?? { title: titleOf(r), seconds: 0 };
      e.seconds += r.seconds;
      m.set(k, e);
    }
    return [...m.values()].sort((a, b) => b.seconds - a.seconds);
  };
  const fmt = (list, n) => list.slice(0, n).map((e) => `${e.title}（${Math.round(e.seconds / 60)} 分钟）`).join('；');
  // An episode gone from the library has no title left: its time counts, its name is not made up.
  const shows = sum((r) => (r.showTitle ? r.showId : 'single'), (r) => r.showTitle || '单集');
  const eps = sum((r) => r.episodeId, (r) => r.episodeTitle).filter((e) => e.title);
  const hours = Array(24).fill(0);
  for (const r of inRange) hours[r.hour] += r.seconds;
  return [
    `时间范围：${range.label}`,
    `节目：${fmt(shows, 8)}`,
    `单集标题：${fmt(eps, 25)}`,
    `每小时收听分钟：${hours.map((s) => Math.round(s / 60)).join(',')}`,
  ].join('\n');
}

function Portrait({ rows, range }) {
  const settings = useStore(appStore, (s) => s.settings);
  const provider = providerFor(settings, 'chat');
  const [ready, setReady] = useState(false);
  const { chatProvider, chatModel, providers } = settings ?? {};
  const [textOut, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    let alive = true;
    setReady(false);
    modelReadyFor('chat').then(
      (yes) => alive && setReady(yes),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [chatProvider, chatModel, providers]);
  useEffect(() => {
    let alive = true;
    setText('');
    setError('');
    api.getBlob('stats', `portrait-${range.id}`).then(
      (t) => alive && typeof t === 'string' && setText(t),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [range.id]);
  const generate = async () => {
    setBusy(true);
    setError('');
    const before = textOut;
    try {
      const out = await chatCall({
        provider,
        system: SYSTEM_PROMPT,
        messages: [{ role: 'user', content: portraitMessage(rows, range) }],
        maxTokens: 4000,
        onDelta: (t) => setText(t),
      });
      const full = typeof out === 'string' ? out : out?.text ?? '';
      if (!full.trim()) throw new Error('模型没有返回内容，请重试或换一个模型');
      setText(full);
      await api.setBlob('stats', `portrait-${range.id}`, full);
    } catch (e) {
      setText(before);
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="st-card st-portrait">
      <div className="st-card-head">
        <h3>{text('收听画像')}</h3>
        {ready && textOut && !busy && (
          <button type="button" className="btn small" onClick={generate}>
            {text('重新生成')}
          </button>
        )}
      </div>
      {!ready ? (
        <>
          <p className="st-note">{text('在设置里配好模型后，可以让 AI 读一读你的收听，写一段只属于你的画像。')}</p>
          <button type="button" className="btn" onClick={() => appStore.getState().openSettings('model')}>
            {text('去设置')}
          </button>
        </>
      ) : textOut ? (
        <MarkdownView source={textOut} className="st-portrait-text" />
      ) : (
        <>
          <p className="st-note">{text('会把节目名、单集标题和收听时段发给 {name}，生成一段画像。只在你点下面的按钮时发送。', { name: provider?.name ?? provider?.id ?? '' })}</p>
          <button type="button" className="btn primary" disabled={busy} onClick={generate}>
            <Sparkles size={15} /> {busy ? text('正在读你的收听…') : text('生成我的收听画像')}
          </button>
        </>
      )}
      {error && <p className="st-error" role="alert">{error}</p>}
    </section>
  );
}

function Clock({ hours, peak }) {
  const max = Math.max(...hours, 1);
  const peakSet = new Set([peak, (peak + 1) % 24, (peak + 2) % 24]);
  return (
    <svg className="st-clock" viewBox="0 0 220 220" width="220" height="220" role="img" aria-label={text('你的收听生物钟')}>
      <circle cx="110" cy="110" r="40" className="face" />
      {hours.map((s, h) => {
        const a = ((h + 0.5) / 24) * 2 * Math.PI;
        const len = s > 0 ? 6 + 48 * Math.sqrt(s / max) : 3;
        const x1 = 110 + 46 * Math.sin(a);
        const y1 = 110 - 46 * Math.cos(a);
        const x2 = 110 + (46 + len) * Math.sin(a);
        const y2 = 110 - (46 + len) * Math.cos(a);
        const cls = s <= 0 ? 'bar empty' : peakSet.has(h) ? 'bar peak' : 'bar';
        return (
          <line key={h} x1={x1} y1={y1} x2={x2} y2={y2} className={cls}>
            <title>{`${h}:00 · ${s > 0 ? dur(s) : text('没有收听')}`}</title>
          </line>
        );
      })}
      {[0, 6, 12, 18].map((h) => {
        const a = (h / 24) * 2 * Math.PI;
        return (
          <text key={h} x={110 + 30 * Math.sin(a)} y={114 - 30 * Math.cos(a)} className="lbl" textAnchor="middle">
            {h}
          </text>
        );
      })}
    </svg>
  );
}

function Heat({ perDay, today }) {
  const cells = heatCells(perDay, today);
  const cols = [];
  for (let i = 0; i < cells.length; i += 7) cols.push(cells.slice(i, i + 7));
  return (
    <section className="st-card">
      <div className="st-card-head">
        <h3>{text('一年的样子')}</h3>
        <span className="st-sub">{text('每一格是一天')}</span>
      </div>
      <div className="st-heat" role="img" aria-label={text('一年的样子')}>
        {cols.map((col) => {
          const monday = parseDay(col[0].day);
          const label =
            monday.getDate() <= 7
              ? isChineseUi()
                ? `${monday.getMonth() + 1}月`
                : monday.toLocaleDateString(currentLanguage(), { month: 'short' })
              : null;
          return (
            <div key={col[0].day} className="st-heat-col">
              <span className="st-month">{label}</span>
              {col.map((c) => (
                <span
                  key={c.day}
                  className={`cell l${c.level}${c.future ? ' future' : ''}`}
                  title={c.future ? undefined : `${dayText(c.day)} · ${c.seconds > 0 ? dur(c.seconds) : text('没有收听')}`}
                />
              ))}
            </div>
          );
        })}
      </div>
      <div className="st-legend">
        {text('少')}
        {[0, 1, 2, 3, 4].map((l) => (
          <span key={l} className={`cell l${l}`} />
        ))}
        {text('多')}
      </div>
    </section>
  );
}

function factView(f) {
  switch (f.id) {
    case 'bestDay':
      return [dur(f.seconds), text('{day}是你听得最久的一天。', { day: dayText(f.day) })];
    case 'lateNight':
      return [`${String(f.hour).padStart(2, '0')}:00`, text('{day}凌晨，你还在听《{title}》。', { day: dayText(f.day), title: f.title })];
    case 'reheard':
      return [text('{n} 遍', { n: f.ratio.toFixed(1) }), text('《{title}》你听了不止一遍。值得反复听的，往往是真的打动了你。', { title: f.title })];
    case 'early':
      return [text('{n} 集', { n: f.count }), text('新一期一出来，你两天内就听完了。你是这些节目最早的听众之一。')];
    case 'longest':
      return [dur(f.seconds), text('你完整听完了《{title}》，这是这段时间里最长的一集。', { title: f.title })];
    default:
      return [text('{n} 天', { n: f.days }), text('你最长连续 {n} 天每天都听了至少 5 分钟。', { n: f.days })];
  }
}

const TOPIC_COLOURS = 6;

export default function StatsView() {
  useLang();
  const shows = useStore(appStore, (s) => s.shows);
  const [rows, setRows] = useState(null);
  const [rangeId, setRange] = useState('month');
  useEffect(() => {
    let alive = true;
    api.listeningStats(addDays(dayKey(new Date()), -3650)).then(
      (r) => alive && setRows(Array.isArray(r) ? r : []),
      () => alive && setRows([]),
    );
    return () => {
      alive = false;
    };
  }, []);
  const range = RANGES.find((r) => r.id === rangeId);
  const f = useMemo(() => (rows ? computeFigures(rows, range.days, new Date(), topicOf) : null), [rows, range.days]);
  const go = appStore.getState().go;
  if (!rows) return <div className="stats" />;
  const head = (
    <div className="st-head">
      <h1>{text('收听统计')}</h1>
      {rows.length > 0 && (
        <div className="st-seg" role="radiogroup" aria-label={text('时间范围')}>
          {RANGES.map((r) => (
            <button key={r.id} type="button" role="radio" aria-checked={r.id === rangeId} className={r.id === rangeId ? 'on' : ''} onClick={() => setRange(r.id)}>
              {text(r.label)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
  if (rows.length === 0) {
    return (
      <div className="stats">
        {head}
        <EmptyState title={text('还没有收听记录')} note={text('从这一版开始，听过的每一分钟都会记在这里，只存在你的电脑上。')}>
          <button type="button" className="btn primary" onClick={() => go({ kind: 'latest' })}>
            {text('去听一集')}
          </button>
        </EmptyState>
      </div>
    );
  }
  const rangeName = text(range.label);
  // Sentences and figures run together in Chinese and Japanese, and are spaced elsewhere.
  const gap = isChineseUi() || currentLanguage() === 'ja' ? '' : ' ';
  const cmp = comparison(f.total);
  const topMax = f.top[0]?.seconds || 1;
  const foreignShare = f.total ? Math.round((f.foreign / f.total) * 100) : 0;
  const tiles = [
    [text('听过的单集'), text('{n} 集', { n: f.heard }), f.finished ? text('听完 {n} 集', { n: f.finished }) : ''],
    [text('借助字幕'), `${Math.round((f.translated / Math.max(1, f.total)) * 100)}%`, text('开着中文或双语字幕')],
    [text('连续收听'), text('{n} 天', { n: f.streak }), f.bestStreak > f.streak ? text('最长 {n} 天', { n: f.bestStreak }) : text('每天至少 5 分钟')],
    [text('外语时间'), dur(f.foreign), text('占 {n}%', { n: foreignShare })],
  ];
  const weeksOk = f.weeks.filter((w) => w.seconds > 300);
  const share = (w) => (w.seconds > 0 ? w.plain / w.seconds : 0);
  const gain = weeksOk.length >= 2 ? [Math.round(share(weeksOk[0]) * 100), Math.round(share(weeksOk[weeksOk.length - 1]) * 100)] : null;
  const topicTotal = f.topics.reduce((n, t) => n + t.seconds, 0) || 1;
  const rhythm = (() => {
    const { weekdayAvg: a, weekendAvg: b } = f;
    if (!(a > 0 && b > 0)) return '';
    if (b > 1.15 * a) return text('周末平均每天比工作日多听 {n}%。', { n: Math.round((b / a - 1) * 100) });
    if (a > 1.15 * b) return text('工作日平均每天比周末多听 {n}%，节目是你日常的一部分。', { n: Math.round((a / b - 1) * 100) });
    return text('工作日和周末听得差不多多。');
  })();
  return (
    <div className="stats">
      {head}
      {f.total < 60 ? (
        <p className="st-lead-empty">{text('{range}还没有收听。挑一集，从这里开始。', { range: rangeName })}</p>
      ) : (
        <>
          <section className="st-card st-lead">
            <p className="st-big">
              {text('{range}，你听了', { range: rangeName })}
              <strong>{dur(f.total)}</strong>
              {text('，相当于')}
              <strong title={text(cmp.basis)}>{text(cmp.text, { n: cmp.n })}</strong>
              {textFor('stats', '。')}
            </p>
            {f.foreignWords >= 1000 && (
              <p className="st-words" title={text('按对谈每分钟约 150 个英文单词估算')}>
                {text('你的耳朵大约接住了 {n} 个外语单词。', { n: f.foreignWords.toLocaleString(currentLanguage()) })}
              </p>
            )}
            <div className="st-tiles">
              {tiles.map(([label, value, sub]) => (
                <div key={label} className="st-tile">
                  <span className="st-tile-label">{label}</span>
                  <span className="st-tile-value">{value}</span>
                  {sub && <span className="st-tile-sub">{sub}</span>}
                </div>
              ))}
            </div>
          </section>
          <section className="st-card">
            <h3>{text('你把时间给了谁')}</h3>
            <ol className="st-top">
              {f.top.map((t, i) => {
                const cover = t.cover || shows.find((s) => s.id === t.showId)?.cover || '';
                const title = t.single ? t.title : isChineseUi() ? showDisplayName(t.title) : t.title;
                const badge = t.single
                  ? text('单集')
                  : t.months.size >= 3
                    ? text('老朋友')
                    : t.firstDay && parseDay(t.firstDay) > parseDay(addDays(f.today, -14))
                      ? text('新欢')
                      : '';
                return (
                  <li key={t.key}>
                    <button type="button" className="st-top-row" onClick={() => !t.single && go({ kind: 'show', id: t.showId })}>
                      <span className="st-rank">{i + 1}</span>
                      <Cover show={{ cover, title }} size={40} />
                      <span className="st-top-main">
                        <span className="st-top-title">
                          {title}
                          {badge && <span className="st-badge">{badge}</span>}
                        </span>
                        <span className="st-bar" style={{ width: `${(t.seconds / topMax) * 100}%` }} />
                        <span className="st-top-sub">
                          {text('{n} 集', { n: t.episodes.size })}
                          {t.finished > 0 && ` · ${text('听完 {n}', { n: t.finished })}`}
                        </span>
                      </span>
                      <span className="st-top-dur">{dur(t.seconds)}</span>
                    </button>
                  </li>
                );
              })}
            </ol>
          </section>
          <section className="st-card st-clock-card">
            <h3>{text('你的收听生物钟')}</h3>
            <div className="st-clock-row">
              <Clock hours={f.hours} peak={f.peak} />
              <div>
                <p className="st-persona">
                  <strong>{text(f.persona.name)}</strong>
                </p>
                <p>
                  {text(f.persona.line)}
                  {gap}
                  {text('最常在 {from}–{to} 之间听。', { from: `${f.peak}:00`, to: `${(f.peak + 3) % 24}:00` })}
                </p>
                {rhythm && <p>{rhythm}</p>}
              </div>
            </div>
          </section>
          {f.facts.length > 0 && (
            <section className="st-facts">
              {f.facts.map((x) => {
                const [big, line] = factView(x);
                return (
                  <div key={x.id} className="st-card st-fact">
                    <span className="st-fact-big">{big}</span>
                    <span>{line}</span>
                  </div>
                );
              })}
            </section>
          )}
          <section className="st-card">
            <div className="st-card-head">
              <h3>{text('话题版图')}</h3>
              <span className="st-sub">{text('按节目归类')}</span>
            </div>
            <div className="st-topics">
              {f.topics.map((t, i) => (
                <div
                  key={t.name}
                  className={`st-topic c${Math.min(i, TOPIC_COLOURS - 1)}`}
                  style={{ flexGrow: t.seconds }}
                  title={`${text(t.name)} · ${dur(t.seconds)}`}
                >
                  <span>{text(t.name)}</span>
                  <span>{Math.round((t.seconds / topicTotal) * 100)}%</span>
                </div>
              ))}
            </div>
          </section>
          <section className="st-card">
            <div className="st-card-head">
              <h3>{text('耳朵的成长')}</h3>
              <span className="st-sub">{text('近 12 周')}</span>
            </div>
            {weeksOk.length < 2 ? (
              <p className="st-note">{text('多听几周，这里会画出你不靠字幕的时间怎么变化。')}</p>
            ) : (
              <>
                <div className="st-weeks">
                  {f.weeks.map((w, i) => {
                    const p = share(w);
                    return (
                      <div key={w.monday} className="st-week" title={`${w.label} · ${w.seconds > 0 ? `${Math.round(p * 100)}%` : text('没有收听')}`}>
                        <span className="st-week-bar" style={{ height: `${w.seconds > 0 ? Math.max(4, p * 100) : 0}%` }} />
                        <span className="st-week-label">{i % 3 === 0 ? w.label : ''}</span>
                      </div>
                    );
                  })}
                </div>
                <p className="st-note">
                  {gain && gain[1] - gain[0] > 5
                    ? text('不开中文字幕听的比例，从 {a}% 升到了 {b}%。耳朵在悄悄变好。', { a: gain[0], b: gain[1] })
                    : text('柱子是每周不开中文字幕听外语节目的比例。字幕是拐杖，也是梯子。')}
                </p>
              </>
            )}
          </section>
          <Portrait rows={rows} range={range} />
        </>
      )}
      <Heat perDay={f.perDay} today={f.today} />
      <p className="st-foot">{text('只统计真正在播放的时间，拖动进度条不算。数据只保存在这台电脑上。')}</p>
    </div>
  );
}
