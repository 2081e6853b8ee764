// Texts sent to the chat model about one episode, and the copy forms of its answers.
import { formatClock } from '../shared/format.js';
import { currentLanguage, text } from '../shared/i18n.js';

export const CONTEXT_CAP = 400_000;
export const ARCHIVE_KEEP = 30;
export const CHAT_MAX_TOKENS = 8000;

const ANSWER_LANGUAGE = { 'zh-CN': '简体中文', 'zh-TW': '繁體中文', en: 'English', ja: '日本語' };
export const answerLanguage = (lang = currentLanguage()) => ANSWER_LANGUAGE[lang] ?? '简体中文';

const SEP = ' ｜ ';

export function transcriptContext(segments, translations, cap = CONTEXT_CAP) {
  const lines = (segments ?? []).map((seg, i) => {
    const tr = translations?.[i];
    const t = typeof tr === 'string' ? tr : tr?.text;
    const head = `[${formatClock(seg.start)}] ${seg.text ?? ''}`;
    return t ? `${head}${SEP}${t}` : head;
  });
  const whole = lines.join('\n');
  if (whole.length <= cap) return whole;
  return lines
    .map((l) => {
      const at = l.indexOf(SEP);
      return at < 0 ? l : l.slice(0, at);
    })
    .join('\n')
    .slice(0, cap);
}

export function chatSystemPrompt(title, show, transcript, instruction, lang) {
  const L = answerLanguage(lang);
  const parts = [
    '你是 Vernair 的节目助手，帮助中文用户理解一期海外播客/视频。',
    `节目：${show ?? ''}`,
    `本期：${title ?? ''}`,
    '',
    '下面是本期带时间戳的完整文字稿（可能是自动识别，个别词有误；「｜」后是中文译文）：',
    '<transcript>',
    transcript ?? '',
    '</transcript>',
    '',
    '回答规则：',
    `- 用${L}回答，先给结论，再给依据；适度使用小标题和列表。`,
    '- 只根据文字稿回答；文字稿没有涉及的，明确说「节目里没有提到」，可以补充常识但要标明。',
    '- 引用原话或观点时附上时间戳，格式严格为 [mm:ss] 或 [h:mm:ss]，例如 [12:34]，方便用户点击跳转。',
    '- 涉及人名、公司、术语时，第一次出现给出中文并保留英文原文。',
  ];
  const pref = String(instruction ?? '').trim();
  if (pref) {
    parts.push('', '用户的长期偏好（在不违背以上规则的前提下照做）：', '<user_preferences>', pref, '</user_preferences>');
  }
  return parts.join('\n');
}

export function episodeLength(segments, duration) {
  const last = segments?.length ? segments[segments.length - 1] : null;
  const end = last ? Number(last.end ?? last.start) : NaN;
  if (Number.isFinite(end) && end > 0) return formatClock(end);
  if (duration > 0) return formatClock(duration);
  return '';
}

const GUIDE_SECTIONS = [
  ['一句话总结', '（谁和谁聊了什么，最重要的结论是什么。一句话，不超过 60 字）'],
  [
    '时间线',
    '（按时间顺序覆盖整期，从开头一直到结尾，划分 6–14 个话题段落，段落长短大致反映实际时长。每段一行，格式严格为：\n- [mm:ss] **段落标题**：一两句说清这段的具体内容\n时间戳取这段话题开始的那一句；第一段从节目开头开始；最后一段要落在节目最后 15% 以内；超过一小时用 [h:mm:ss]）',
  ],
  [
    '核心观点',
    '（5–8 条，按信息量和重要性排序，尽量来自不同段落。每条格式：\n- **一句话观点**（说话人）：一两句讲清理由、证据或例子 [mm:ss]）',
  ],
  [
    '值得记住的原话',
    '（3–5 句，挑观点最鲜明或最有画面感的原句，逐字摘自文字稿，不要改写。每句一行，格式：\n> 原句（非中文时在后面给中文翻译）· 说话人 [mm:ss]）',
  ],
  ['先听这几段', '（2–3 段信息密度最高的片段，适合没时间听完整期的人。每段一行，格式：\n- [mm:ss] **片段标题**：为什么值得听，约几分钟）'],
];

export function guidePrompt(length, lang = currentLanguage()) {
  const opening =
    '请通读整份带时间戳的文字稿' +
    (length ? `（本期总长 ${length}）` : '') +
    '，为这期节目写一份中文导读，帮听众在一分钟内判断这期讲了什么、值不值得听、该听哪几段。';
  const rules = [
    '什么算「要点」：',
    '- 具体、有信息量：带数字、案例、人名、产品、亲身经历或明确的判断，换一期节目就说不出来的内容。',
    '- 不算要点：寒暄、自我介绍、广告和赞助口播、人人都知道的常识、主持人的过渡语。',
    '- 观点写清是谁说的（嘉宾名或「主持人」），不要写成「嘉宾认为 AI 很重要」这种空话。',
    '- 后半段和前半段同样重要。长节目的关键内容常在中后段，不要只总结开头。',
  ].join('\n');
  const sections = GUIDE_SECTIONS.map(([t, i]) => `## ${t}\n${i}`).join('\n\n');
  const blocks = [
    opening,
    rules,
    '用 Markdown，严格按下面的结构输出，不要开场白，不要结尾客套：',
    sections,
    '写完后自查：每个时间戳都必须是文字稿里真实存在的时间，且对应的那几句确实在讲你写的内容；对不上的改正。时间戳格式只用 [mm:ss] 或 [h:mm:ss]，不要写成区间或其他括号。',
  ];
  if (lang !== 'zh-CN') {
    const L = answerLanguage(lang);
    blocks.push(`所有标题和内容都用${L}书写（上面的中文小标题也翻译成${L}）。`);
  }
  return blocks.join('\n\n');
}

// The label stored with an answer: provider name and the last segment of the model id.
export function modelLabel(provider) {
  if (!provider) return '';
  const m = String(provider.model ?? '');
  const short = m.includes('/') ? m.slice(m.lastIndexOf('/') + 1) : m;
  const name = text(provider.name ?? provider.id ?? '');
  return short ? `${name} · ${short}` : name;
}

// Deleting one exchange: the question with its answer, whichever of the two was chosen.
export function deleteRange(messages, i) {
  const at = messages[i];
  if (!at) return [i, i];
  const start = at.role === 'assistant' && messages[i - 1]?.role === 'user' ? i - 1 : i;
  const end = messages[start + 1]?.role === 'assistant' && messages[start].role === 'user' ? start + 2 : start + 1;
  return [start, end];
}

export function deleteExchange(messages, i) {
  const [a, b] = deleteRange(messages, i);
  return [...messages.slice(0, a), ...messages.slice(b)];
}

export function archiveConversation(archive, messages, now = Date.now()) {
  const entry = { id: String(now), at: now, messages };
  return [entry, ...(archive ?? [])].slice(0, ARCHIVE_KEEP);
}

export function parseJsonArray(raw) {
  if (raw === null || raw === undefined || raw === '') return [];
  try {
    const v = JSON.parse(raw);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

// ---- copy forms ----
const STAMP_RANGE = /\s*\[(\d{1,2}:\d{2}(?::\d{2})?)\](?:\s*[-–~至]\s*\[\d{1,2}:\d{2}(?::\d{2})?\])?/g;

export function plainForm(s) {
  return String(s ?? '')
    .replace(/\*\*(.+?)\*\*/g, '$1')
    .replace(/`([^`]+)`/g, '$1')
    .replace(/^#+\s*/gm, '')
    .replace(/^[-*] /gm, '• ')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

export function stripStamps(s) {
  return plainForm(String(s ?? '').replace(STAMP_RANGE, '')).replace(/[ \t]+([，。；、,.;])/g, '$1');
}

export function shortLink(ep) {
  return ep?.videoId ? `https://youtu.be/${ep.videoId}` : '';
}

function linkStamps(s, ep) {
  const base = shortLink(ep);
  if (!base) return s;
  return String(s).replace(/\[(\d{1,2}:\d{2}(?::\d{2})?)\](?:\s*[-–~至]\s*\[\d{1,2}:\d{2}(?::\d{2})?\])?/g, (m, t) => {
    const secs = t.split(':').reduce((a, p) => a * 60 + Number(p), 0);
    return `[${t}](${base}?t=${secs})`;
  });
}

function sourceFooter(ep, showName) {
  const head = `${text('来源：')}${showName ? `${showName} · ` : ''}${ep?.title ?? ''}`;
  const link = shortLink(ep) || ep?.link || '';
  return link ? `${head}\n${link}` : head;
}

export function copyText(kind, answer, ep, showName) {
  if (kind === 'plain') return stripStamps(answer);
  if (kind === 'markdown') return `${linkStamps(String(answer ?? ''), ep).trim()}\n\n${sourceFooter(ep, showName)}`;
  return plainForm(answer);
}

export function conversationMarkdown(messages, ep, showName) {
  const body = messages.map((m) =>
    m.role === 'user' ? `**${text('问')}：**${m.content}` : linkStamps(String(m.content ?? ''), ep).trim(),
  );
  return [`# ${ep?.title ?? ''}`, ...body, sourceFooter(ep, showName)].join('\n\n');
}

// ---- quick prompts ----
export const QUICK_PROMPT_LIMIT = 30;
export const ANSWER_STYLES = ['先给结论，再展开', '简洁，不说套话', '多用列表和表格', '术语保留英文原文', '讲给外行听，多打比方'];

export const BUILTIN_PROMPTS = [
  ['builtin-brief', 'Clock', '三分钟看懂这期', '用三分钟能读完的篇幅讲清这期节目：主要聊了什么、得出了什么结论、为什么值得关注。最后推荐 3 个最值得听的片段，附时间戳。'],
  ['builtin-insights', 'Lightbulb', '最有价值的观点', '列出这期最有信息量的 5–8 个观点，按重要性排序。每条写：一句加粗的观点、嘉宾给出的理由、原话时间戳。'],
  ['builtin-guest', 'User', '嘉宾是谁', '嘉宾是谁？结合节目内容介绍他的身份、经历和代表作，说明他为什么有资格谈这个话题。节目里没提到、属于常识补充的内容请标出来。'],
  ['builtin-debate', 'Scale', '反直觉和有争议的地方', '这期有哪些反直觉或有争议的观点？逐条说明：通常大家怎么看、嘉宾怎么说、他的理由站不站得住、可能漏掉了什么。'],
  ['builtin-numbers', 'TrendingUp', '数据和预测', '把节目里出现的具体数字、时间表和对未来的预测整理成表格，列：内容、谁说的、时间戳、可信度和理由。'],
  ['builtin-resources', 'BookOpen', '提到的书和资源', '整理节目里提到的书、论文、公司、产品、工具和人物，按类别列出，每项一句话说明，并附时间戳。'],
  ['builtin-action', 'Wrench', '我能用上什么', '站在普通从业者的角度，这期有哪些马上能用到工作或生活里的方法和建议？写成具体可做的动作，每条附出处时间戳。'],
  ['builtin-terms', 'Languages', '术语和黑话', '列出节目里出现的专业术语、缩写和圈内说法，给出英文原文、通俗的中文解释和出现的时间戳。'],
  ['builtin-followup', 'MessageCircleQuestion', '值得追问的问题', '如果我能采访这位嘉宾，最值得追问的 3 个问题是什么？说明为什么要问，以及节目里哪里没讲透。'],
  ['builtin-share', 'Share2', '写一段分享', '把这期的精华写成一段适合发朋友圈的分享，200 字以内，口语化，突出一个最有冲击力的观点。'],
];
export const PROMPT_ICON = Object.fromEntries(BUILTIN_PROMPTS.map(([id, icon]) => [id, icon]));

export function quickPrompts(settings) {
  if (Array.isArray(settings?.quickPrompts)) return settings.quickPrompts;
  return BUILTIN_PROMPTS.map(([id, , title, body]) => ({ id, title: text(title), body: text(body), enabled: true }));
}

export function sortByUse(prompts, counts) {
  return prompts
    .map((p, i) => [p, i])
    .filter(([p]) => p.enabled)
    .sort((a, b) => (counts?.[b[0].id] ?? 0) - (counts?.[a[0].id] ?? 0) || a[1] - b[1])
    .map(([p]) => p);
}

export function appendStyle(instruction, style) {
  const lines = String(instruction ?? '').split('\n');
  if (lines.some((l) => l.trim() === style)) return instruction;
  const base = String(instruction ?? '').replace(/\s+$/, '');
  return base ? `${base}\n${style}` : style;
}

// ---- model picker filter ----
export function filterModels(groups, query) {
  const terms = String(query ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  return groups
    .map((g) => ({
      ...g,
      models: g.models.filter((m) => {
        const hay = `${m} ${g.provider.name ?? ''} ${text(g.provider.name ?? '')}`.toLowerCase();
        return terms.every((t) => hay.includes(t));
      }),
    }))
    .filter((g) => g.models.length > 0);
}
