// The rows of the discover catalogue after the maker's own podcast. Inputs are what
// add_subscription and preview_show take: the maker's RSS sources and close-reading sites,
// YouTube channel handles, pages of the Chinese podcast platform and plain feed addresses.
import { markText } from '../i18n.js';

export const MAKER_RSS = 'https://rss.morvel.ai';
export const MAKER_SITE = (label) => `https://${label}.morvel.ai`;
export const MAKER_COVER = (key) => `https://www.morvel.ai/covers/${key}.jpg`;
export const YOUTUBE_HANDLE = (handle) => `https://www.youtube.com/@${handle}`;
export const PLATFORM_PAGE = (id) => `https://www.xiaoyuzhoufm.com/podcast/${id}`;

const DEEP = '岚舟精读';

const source = (key) => ({ input: `${MAKER_RSS}/sources/${key}`, cover: MAKER_COVER(key), deep: true });
const site = (label) => ({ input: MAKER_SITE(label), cover: MAKER_COVER(label), deep: true });
const yt = (handle) => ({ input: YOUTUBE_HANDLE(handle), cover: '', video: true });
const page = (id) => ({ input: PLATFORM_PAGE(id), cover: '' });
const feed = (url) => ({ input: url, cover: '' });

export const CATALOGUE_ROWS = [
  {
    id: 'tidalquay',
    title: 'Tidal Quay｜澜川夜谈',
    zh: markText('澜川夜谈'),
    by: 'Tidal Quay',
    intro: markText('听岸自己的播客：聊 AI、创业和好好生活。'),
    ...source('tidalquay'),
    topics: [DEEP, '中文播客', 'AI 前沿'],
    video: true,
  },
  // The maker's mirrored sources of outside podcasts.
  { id: 'deep-planet-money', title: 'Planet Money', zh: markText('金钱星球'), by: 'NPR', intro: markText('用一个个小故事讲清楚经济是怎么运转的。'), ...source('quillnest-planet-money'), topics: [DEEP, '人文社科'] },
  { id: 'deep-lex', title: 'Lex Fridman Podcast', zh: markText('莱克斯·弗里德曼播客'), by: 'Lex Fridman', intro: markText('与科学家、创业者和思想者的长篇深度对谈。'), ...source('quillnest-lex-fridman'), topics: [DEEP, 'AI 前沿', '科技评论'], video: true },
  { id: 'deep-huberman', title: 'Huberman Lab', zh: markText('胡伯曼实验室'), by: 'Andrew Huberman', intro: markText('斯坦福神经科学家讲睡眠、专注和健康的实用方法。'), ...source('quillnest-huberman-lab'), topics: [DEEP, '个人成长'] },
  { id: 'deep-daily', title: 'The Daily', zh: markText('每日新闻'), by: 'The New York Times', intro: markText('《纽约时报》每天二十分钟，讲透一条大新闻。'), ...source('quillnest-the-daily'), topics: [DEEP, '人文社科'] },
  { id: 'deep-acquired', title: 'Acquired', zh: markText('收购'), by: 'Ben Gilbert and David Rosenthal', intro: markText('几个小时讲完一家伟大公司的来龙去脉。'), ...source('quillnest-acquired'), topics: [DEEP, '创业投资'] },
  // The maker's close-reading channel sites.
  { id: 'deep-hardfork', title: 'Hard Fork', zh: markText('硬分叉'), by: 'The New York Times', intro: markText('两位科技记者每周聊 AI 和科技圈的新鲜事。'), ...site('hardfork'), topics: [DEEP, '科技评论', 'AI 前沿'] },
  { id: 'deep-freakonomics', title: 'Freakonomics Radio', zh: markText('魔鬼经济学'), by: 'Stephen J. Dubner', intro: markText('用经济学的眼光看日常生活里的怪事。'), ...site('freakonomics'), topics: [DEEP, '人文社科'] },
  { id: 'deep-invisible', title: '99% Invisible', zh: markText('99% 看不见'), by: 'Roman Mars', intro: markText('讲身边那些没人注意到的设计。'), ...site('invisible'), topics: [DEEP, '人文社科'] },
  { id: 'deep-radiolab', title: 'Radiolab', zh: markText('广播实验室'), by: 'WNYC Studios', intro: markText('用声音把科学和哲学问题讲成好故事。'), ...site('radiolab'), topics: [DEEP, '科技评论'] },
  { id: 'deep-tal', title: 'This American Life', zh: markText('美国生活'), by: 'Ira Glass', intro: markText('每周一个主题，几段普通人的真实故事。'), ...site('tal'), topics: [DEEP, '人文社科'] },
  { id: 'deep-ted', title: 'TED Talks Daily', zh: markText('TED 每日演讲'), by: 'TED', intro: markText('每天一场 TED 演讲，十几分钟听完一个好想法。'), ...site('ted'), topics: [DEEP, '个人成长'] },
  { id: 'deep-hbr', title: 'HBR IdeaCast', zh: markText('哈佛商业评论'), by: 'Harvard Business Review', intro: markText('《哈佛商业评论》与管理者聊领导力和工作方法。'), ...site('hbr'), topics: [DEEP, '产品与增长', '个人成长'] },
  { id: 'deep-a16z', title: 'a16z Podcast', zh: markText('a16z 播客'), by: 'Andreessen Horowitz', intro: markText('硅谷头部风投聊技术趋势和创业。'), ...site('a16z'), topics: [DEEP, '创业投资', 'AI 前沿'] },
  { id: 'deep-dwarkesh', title: 'Dwarkesh Podcast', zh: markText('德瓦克什播客'), by: 'Dwarkesh Patel', intro: markText('准备最充分的 AI 与历史长访谈。'), ...site('dwarkesh'), topics: [DEEP, 'AI 前沿'] },
  { id: 'deep-latent', title: 'Latent Space', zh: markText('潜空间'), by: 'swyx & Alessio', intro: markText('写给 AI 工程师的播客：模型、工具和一线实践。'), ...site('latent'), topics: [DEEP, 'AI 工程', 'AI 前沿'] },
  { id: 'deep-allin', title: 'All-In', zh: markText('All-In 播客'), by: 'Chamath, Jason, Sacks & Friedberg', intro: markText('四位投资人每周吵科技、经济和政治。'), ...site('allin'), topics: [DEEP, '创业投资', '科技评论'] },
  { id: 'deep-sv101', title: '硅谷101', zh: markText('硅谷101'), by: '泓君', intro: markText('从硅谷出发，聊科技、创业和投资。'), ...site('sv101'), topics: [DEEP, '中文播客', '科技评论'] },
  { id: 'deep-latetalk', title: '晚点聊 LateTalk', zh: markText('晚点聊'), by: '晚点 LatePost', intro: markText('《晚点 LatePost》与创业者和投资人的对话。'), ...site('latetalk'), topics: [DEEP, '中文播客', '创业投资'] },
  { id: 'deep-zhangxiaojun', title: '张小珺Jùn｜商业访谈录', zh: markText('张小珺商业访谈录'), by: '张小珺', intro: markText('与 AI 和科技公司创始人的长篇访谈。'), ...site('zhangxiaojun'), topics: [DEEP, '中文播客', '创业投资'] },
  { id: 'deep-shengdong', title: '声东击西', zh: markText('声东击西'), by: '徐涛', intro: markText('从一个新闻出发，聊背后的文化和科技。'), ...site('shengdong'), topics: [DEEP, '中文播客', '个人成长'] },
  { id: 'deep-gushi', title: '故事FM', zh: markText('故事FM'), by: '寇爱哲', intro: markText('普通人亲口讲述自己的真实故事。'), ...site('gushi'), topics: [DEEP, '中文播客', '个人成长'] },
  // YouTube channels.
  { id: 'yt-ycombinator', title: 'Y Combinator', zh: markText('Y Combinator 创业营'), by: 'Y Combinator', intro: markText('硅谷最有名的孵化器讲怎么做出好公司。'), ...yt('ycombinator'), topics: ['创业投资', 'AI 前沿'] },
  { id: 'yt-lenny', title: "Lenny's Podcast", zh: markText('莱尼播客'), by: 'Lenny Rachitsky', intro: markText('顶尖产品经理和增长负责人的实战经验。'), ...yt('LennysPodcast'), topics: ['产品与增长', '创业投资'] },
  { id: 'yt-nopriors', title: 'No Priors', zh: markText('无先验'), by: 'Sarah Guo & Elad Gil', channel: 'No Priors: AI, Machine Learning, Tech, & Startups', intro: markText('两位投资人与 AI 公司创始人聊前沿进展。'), ...yt('NoPriorsPodcast'), topics: ['AI 前沿', '创业投资'] },
  { id: 'yt-20vc', title: 'The Twenty Minute VC', zh: markText('二十分钟风投'), by: 'Harry Stebbings', channel: '20VC with Harry Stebbings', intro: markText('与全球顶级投资人和创始人的快节奏访谈。'), ...yt('20VC'), topics: ['创业投资'] },
  { id: 'yt-bg2', title: 'BG2Pod', zh: markText('BG2 播客'), by: 'Brad Gerstner & Bill Gurley', channel: 'Bg2 Pod', intro: markText('两位资深投资人聊科技、市场和 AI。'), ...yt('Bg2Pod'), topics: ['创业投资', '科技评论'] },
  { id: 'yt-diary', title: 'The Diary Of A CEO', zh: markText('CEO 日记'), by: 'Steven Bartlett', intro: markText('与各行各业的人聊成功、失败和人生。'), ...yt('TheDiaryOfACEO'), topics: ['个人成长', '创业投资'] },
  { id: 'yt-karpathy', title: 'Andrej Karpathy', zh: markText('卡帕西讲 AI'), by: 'Andrej Karpathy', intro: markText('从零讲清楚大模型是怎么做出来的。'), ...yt('AndrejKarpathy'), topics: ['AI 工程', 'AI 前沿'] },
  { id: 'yt-mlst', title: 'Machine Learning Street Talk', zh: markText('机器学习街谈'), by: 'Tim Scarfe', intro: markText('与研究者深入讨论机器学习的前沿问题。'), ...yt('MachineLearningStreetTalk'), topics: ['AI 前沿', 'AI 工程'] },
  { id: 'yt-aiexplained', title: 'AI Explained', zh: markText('AI 解读'), by: 'AI Explained', intro: markText('把每一篇重要的 AI 论文和新模型讲明白。'), ...yt('aiexplained-official'), topics: ['AI 前沿', '科技评论'] },
  { id: 'yt-deepmind', title: 'Google DeepMind', zh: markText('谷歌 DeepMind'), by: 'Google DeepMind', intro: markText('DeepMind 的研究者讲他们在做的 AI 研究。'), ...yt('googledeepmind'), topics: ['AI 前沿'] },
  { id: 'yt-mkbhd', title: 'MKBHD', zh: markText('MKBHD 数码评测'), by: 'Marques Brownlee', channel: 'Marques Brownlee', intro: markText('画面精良的手机和数码产品评测。'), ...yt('mkbhd'), topics: ['科技评论'] },
  { id: 'yt-stanfordgsb', title: 'Stanford Graduate School of Business', zh: markText('斯坦福商学院'), by: 'Stanford GSB', intro: markText('斯坦福商学院的讲座和企业家分享。'), ...yt('stanfordgsb'), topics: ['创业投资', '个人成长'] },
  { id: 'yt-veritasium', title: 'Veritasium', zh: markText('真理元素'), by: 'Derek Muller', intro: markText('用实验和故事讲科学里的反直觉问题。'), ...yt('veritasium'), topics: ['科技评论'] },
  { id: 'yt-3b1b', title: '3Blue1Brown', zh: markText('3Blue1Brown 数学动画'), by: 'Grant Sanderson', intro: markText('用动画讲数学，也讲神经网络的原理。'), ...yt('3blue1brown'), topics: ['AI 工程', '科技评论'] },
  { id: 'yt-sequoia', title: 'Sequoia Capital', zh: markText('红杉资本'), by: 'Sequoia Capital', intro: markText('红杉与 AI 创始人的对话和创业课。'), ...yt('sequoiacapital'), topics: ['创业投资', 'AI 前沿'] },
  // Podcast feeds.
  { id: 'feed-practicalai', title: 'Practical AI', zh: markText('实用 AI'), by: 'Changelog Media', intro: markText('把 AI 用到实际工作中的方法和工具。'), ...feed('https://changelog.com/practicalai/feed'), topics: ['AI 前沿', '科技评论'] },
  { id: 'feed-changelog', title: 'The Changelog', zh: markText('Changelog 开源播客'), by: 'Changelog Media', intro: markText('与开源软件和开发者社区的人聊天。'), ...feed('https://changelog.com/podcast/feed'), topics: ['科技评论'] },
  { id: 'feed-sedaily', title: 'Software Engineering Daily', zh: markText('软件工程日报'), by: 'Software Engineering Daily', intro: markText('每期一个软件工程话题的技术访谈。'), ...feed('https://softwareengineeringdaily.com/feed/podcast/'), topics: ['科技评论'] },
  { id: 'feed-timferriss', title: 'The Tim Ferriss Show', zh: markText('蒂姆·费里斯秀'), by: 'Tim Ferriss', intro: markText('拆解各领域高手的习惯和方法。'), ...feed('https://rss.art19.com/tim-ferriss-show'), topics: ['个人成长', '创业投资'] },
  { id: 'feed-vergecast', title: 'The Vergecast', zh: markText('The Verge 科技周报'), by: 'The Verge', intro: markText('The Verge 编辑部每周聊科技新闻和新产品。'), ...feed('https://feeds.megaphone.fm/vergecast'), topics: ['科技评论'] },
  { id: 'feed-decoder', title: 'Decoder with Nilay Patel', zh: markText('解码者'), by: 'The Verge', channel: 'Decoder', intro: markText('与公司掌舵人聊他们怎么做决定。'), ...feed('https://feeds.megaphone.fm/recodedecode'), topics: ['科技评论', '产品与增长'] },
  { id: 'feed-kernelpanic', title: '内核恐慌', zh: markText('内核恐慌'), by: 'IPN', intro: markText('两个程序员漫谈技术和互联网。'), ...feed('https://ipn.li/kernelpanic/feed'), topics: ['中文播客', '科技评论'] },
  { id: 'feed-itgonglun', title: 'IT 公论', zh: markText('IT 公论'), by: 'IPN', intro: markText('点评科技行业的公司和产品。'), ...feed('https://ipn.li/itgonglun/feed'), topics: ['中文播客', '科技评论'] },
  { id: 'feed-teahour', title: 'Teahour', zh: markText('Teahour 程序员茶话会'), by: 'Teahour.fm', intro: markText('中文程序员播客，聊编程、创业和技术人生。'), ...feed('https://teahour.fm/feed.xml'), topics: ['中文播客', '科技评论'] },
  // Pages of the Chinese podcast platform.
  { id: 'zh-zhixing', title: '知行小酒馆', zh: markText('知行小酒馆'), by: '有知有行', intro: markText('聊投资理财，也聊怎样过好这一生。'), ...page('6013f9f58e2f7ee375cf4216'), topics: ['中文播客', '个人成长', '创业投资'] },
  { id: 'zh-onboard', title: 'OnBoard!', zh: markText('OnBoard!'), by: 'Monica & GN', intro: markText('硅谷一线投资人和创业者聊 AI 与软件。'), ...page('61cbaac48bb4cd867fcabe22'), topics: ['中文播客', 'AI 前沿', '创业投资'] },
  { id: 'zh-luanfanshu', title: '乱翻书', zh: markText('乱翻书'), by: '潘乱', intro: markText('互联网产品和商业的深度讨论。'), ...page('61358d971c5d56efe5bcb5d2'), topics: ['中文播客', '科技评论', '产品与增长'] },
  { id: 'zh-crossing', title: '十字路口Crossing', zh: markText('十字路口'), by: 'Koji & Ronghui', intro: markText('站在 AI 的十字路口，聊新产品和新机会。'), ...page('60502e253c92d4f62c2a9577'), topics: ['中文播客', 'AI 前沿', '产品与增长'] },
  { id: 'zh-kejizao', title: '科技早知道', zh: markText('科技早知道'), by: '声动活泼', intro: markText('科技行业的新闻、趋势和背后的人。'), ...page('5e2c6e8f418a84a046c5e4d3'), topics: ['中文播客', '科技评论'] },
  { id: 'zh-fengtou', title: '疯投圈', zh: markText('疯投圈'), by: '黄海 & Rio', intro: markText('消费和投资圈的行业观察。'), ...page('5e280fa8418a84a0461f8669'), topics: ['中文播客', '创业投资'] },
  { id: 'zh-shangye', title: '商业就是这样', zh: markText('商业就是这样'), by: '第一财经', intro: markText('用轻松的方式讲商业世界的新闻。'), ...page('5e2864f5418a84a04652d1d2'), topics: ['中文播客', '创业投资'] },
  { id: 'zh-huzuo', title: '忽左忽右', zh: markText('忽左忽右'), by: '程衍樑 & 杨一', intro: markText('文化沙龙式的闲谈，历史、社会和书。'), ...page('5e280fb0418a84a0461fc251'), topics: ['中文播客', '人文社科'] },
  { id: 'zh-suiji', title: '随机波动StochasticVolatility', zh: markText('随机波动'), by: '傅适野、张之琪、冷建国', intro: markText('三位媒体人聊文化、社会和女性。'), ...page('5e74a4e6418a84a0466c42d1'), topics: ['中文播客', '人文社科'] },
  { id: 'zh-banlatie', title: '半拿铁 | 商业沉浮录', zh: markText('半拿铁'), by: '刘飞 & 潇磊', intro: markText('讲商业史上的公司兴衰故事。'), ...page('62382c1103bea1ebfffa1c00'), topics: ['中文播客', '创业投资'] },
  { id: 'zh-sanwuhuan', title: '三五环', zh: markText('三五环'), by: '刘飞', intro: markText('一个产品经理眼里的互联网和生活。'), ...page('5e280fab418a84a0461faa09'), topics: ['中文播客', '产品与增长'] },
  { id: 'zh-42zhang', title: '42章经', zh: markText('42章经'), by: '曲凯', intro: markText('投资人视角聊创业和 AI 的机会。'), ...page('5e5c52c9418a84a04625e6cc'), topics: ['中文播客', '创业投资', 'AI 前沿'] },
  { id: 'zh-tulong', title: '屠龙之术', zh: markText('屠龙之术'), by: '任鑫', intro: markText('创业者之间聊商业模式和生意经。'), ...page('5e4ee557418a84a046e3f6d6'), topics: ['中文播客', '创业投资'] },
  { id: 'zh-pianjian', title: '保持偏见', zh: markText('保持偏见'), by: '保持偏见', intro: markText('科技和数码爱好者的轻松闲聊。'), ...page('5e280fae418a84a0461fbc79'), topics: ['中文播客', '科技评论'] },
  { id: 'zh-buheshiyi', title: '不合时宜', zh: markText('不合时宜'), by: '王磬', intro: markText('关注那些被忽略的社会议题和声音。'), ...page('5e2ad0bd418a84a046c6d8df'), topics: ['中文播客', '人文社科'] },
  { id: 'zh-zongheng', title: '纵横四海', zh: markText('纵横四海'), by: '纵横四海', intro: markText('在世界各地生活的人讲他们的经历。'), ...page('5e280faa418a84a0461f9d35'), topics: ['中文播客', '个人成长'] },
];
