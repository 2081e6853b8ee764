import { afterEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setLanguage } from '../src/shared/i18n.js';
import { looksLikeLink, directoryCountry } from '../src/library/links.js';
import { dateGroupLabel, isFinished, isInProgress, minutesLeft, shownProgress } from '../src/library/episodes.js';
import { inMonth, monthCells, monthCounts, showsMonthFilter, shownYear } from '../src/library/months.js';
import { needsFreshPreview } from '../src/library/channel.js';
import { channelPage, isSubscribed, parseSubscriptionFile } from '../src/library/importFile.js';
import { matchCatalogue, recommendShows } from '../src/library/recommend.js';
import { DISCOVER_CATALOGUE, DISCOVER_TOPICS } from '../src/shared/catalogue/discover.js';
import { FIRST_RUN } from '../src/library/subscribe.js';

const fixture = (name) => readFileSync(join(__dirname, 'fixtures', 'subs', name), 'utf8');
// Real exports kept with the core's fixtures (see core/tests/fixtures/SOURCES.md).
const shared = (name) => readFileSync(join(__dirname, '..', '..', 'core', 'tests', 'fixtures', 'opml', name), 'utf8');

afterEach(() => setLanguage('zh-CN'));

it.each([
  ['https://example.test/feed', true],
  ['  http://example.test  ', true],
  ['@lexfridman', true],
  ['www.youtube.com/@veritasium', true],
  ['youtu.be/dQw4w9WgXcQ', true],
  ['xiaoyuzhoufm.com/podcast/abc', true],
  ['feed.xyzfm.space/abcdef', true],
  ['podcasts.apple.com/us/podcast/id123', true],
  ['example.test/podcast.XML', true],
  ['feeds.example.test/show.rss?x=1', true],
  ['Hard Fork', false],
  ['硅谷101', false],
  ['notes about .rss files', false],
  ['', false],
  ['   ', false],
])('looksLikeLink(%j) is %s', (t, want) => expect(looksLikeLink(t)).toBe(want));

it.each([
  ['Hard Fork', 'US'],
  ['硅谷101', 'CN'],
  ['Lex 访谈', 'CN'],
  ['ひらがな', 'US'],
  ['Ωmega', 'US'],
])('the directory of %j is %s', (t, want) => expect(directoryCountry(t)).toBe(want));

describe('episode states', () => {
  it.each([
    ['96 % is in progress', { progress: 960, duration: 1000 }, true, false, 96, 1],
    ['97 % is finished', { progress: 970, duration: 1000 }, false, true, 97, 1],
    ['over the end stays at 100', { progress: 1200, duration: 1000 }, false, true, 100, 1],
    ['no duration and 10 s', { progress: 10, duration: 0 }, true, false, 0, 1],
    ['5 s is not started', { progress: 5, duration: 3600 }, false, false, 0, 60],
    ['half way', { progress: 1800, duration: 3600 }, true, false, 50, 30],
  ])('%s', (_, ep, inProgress, finished, pct, left) => {
    expect(isInProgress(ep)).toBe(inProgress);
    expect(isFinished(ep)).toBe(finished);
    expect(shownProgress(ep)).toBeCloseTo(pct);
    expect(minutesLeft(ep)).toBe(left);
  });
});

describe('dateGroupLabel', () => {
  const zone = process.env.TZ;
  afterEach(() => {
    process.env.TZ = zone;
  });
  const at = (y, m, d, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();

  it('labels days, weeks and months in Shanghai time', () => {
    process.env.TZ = 'Asia/Shanghai';
    const now = at(2026, 3, 18, 0, 5);
    const cases = [
      [at(2026, 3, 18, 0, 1), '今天'],
      [at(2026, 3, 19, 9), '今天'],
      [at(2026, 3, 17, 23, 59), '昨天'],
      [at(2026, 3, 15), '本周'],
      [at(2026, 3, 12, 8), '本周'],
      [at(2026, 3, 11, 23), '本月'],
      [at(2026, 3, 2), '本月'],
      [at(2026, 2, 10), '2 月'],
      [at(2025, 12, 31), '2025 年 12 月'],
      [null, '更早'],
      [undefined, '更早'],
    ];
    expect(cases.map(([t]) => dateGroupLabel(t, now))).toEqual(cases.map(([, w]) => w));
    setLanguage('en');
    expect(dateGroupLabel(at(2025, 12, 31), now)).toBe('December 2025');
    expect(dateGroupLabel(at(2026, 3, 17, 23, 59), now)).toBe('Yesterday');
  });

  it('counts a day shortened by the clock change as one day', () => {
    process.env.TZ = 'America/New_York';
    // Clocks moved forward on 8 March 2026; that day had 23 hours.
    expect(dateGroupLabel(at(2026, 3, 8, 0, 30), at(2026, 3, 9, 0, 10))).toBe('昨天');
    expect(dateGroupLabel(at(2026, 3, 3, 0, 30), at(2026, 3, 9, 0, 10))).toBe('本周');
  });
});

describe('month filter', () => {
  const ep = (y, m, d = 1) => ({ published: new Date(y, m - 1, d, 12).getTime() });
  const list = [ep(2026, 3), ep(2026, 3, 5), ep(2026, 3, 9), ep(2026, 3, 20), ep(2026, 1), ep(2025, 11), ep(2025, 11, 3), { published: null }];

  it('is hidden for a single month and shows the newest year first', () => {
    expect(showsMonthFilter(monthCounts([ep(2026, 3), ep(2026, 3, 20)]))).toBe(false);
    expect(showsMonthFilter(monthCounts([]))).toBe(false);
    const counts = monthCounts(list);
    expect(showsMonthFilter(counts)).toBe(true);
    expect([...counts]).toEqual([['2026-03', 4], ['2026-01', 1], ['2025-11', 2]]);
    expect(shownYear(counts, null, null)).toBe(2026);
    expect(shownYear(counts, null, '2025-11')).toBe(2025);
    expect(shownYear(counts, 2025, '2026-03')).toBe(2025);
    expect(shownYear(new Map(), null, null, new Date(2030, 0, 1))).toBe(2030);
  });

  it('marks months hot above 0.6 of the busiest month of all years', () => {
    const cells = monthCells(monthCounts(list), 2025);
    const nov = cells[10];
    expect(nov).toMatchObject({ key: '2025-11', count: 2, hot: false });
    expect(nov.heat).toBeCloseTo(0.18 + 0.6 * 0.5);
    expect(cells[0]).toMatchObject({ count: 0, hot: false, heat: 0 });
    const c2026 = monthCells(monthCounts(list), 2026);
    expect(c2026[2]).toMatchObject({ count: 4, hot: true });
    expect(c2026[2].heat).toBeCloseTo(0.78);
    expect(monthCells(monthCounts([ep(2026, 1), ep(2026, 1), ep(2026, 1), ep(2026, 2), ep(2026, 2)]), 2026)[1].hot).toBe(true);
  });

  it('keeps the episodes of the selected month, all without a selection', () => {
    expect(inMonth(list, '2025-11')).toHaveLength(2);
    expect(inMonth(list, null)).toBe(list);
  });
});

it.each([
  ['nothing cached', null, true],
  ['29 minutes old', { fetchedAt: 1_000_000_000 - 29 * 60_000 }, false],
  ['30 minutes old', { fetchedAt: 1_000_000_000 - 30 * 60_000 }, true],
  ['no time', { fetchedAt: 0 }, true],
])('a channel page with %s asks for a fresh preview: %s', (_, cached, want) => {
  expect(needsFreshPreview(cached, 1_000_000_000)).toBe(want);
});

describe('parseSubscriptionFile', () => {
  const V = channelPage('UCHnyfMqiRRG1u-2MsSQLbXA');
  const B = channelPage('UCYO_jab_esuFRV4b17AJtAw');
  const K = channelPage('UCsXVk37bltHxD1rDPwtNM8Q');
  it.each([
    ['OPML with a YouTube channel and a feed', 'subs.opml', fixture('youtube-and-feed.opml'), [
      { input: V, title: 'Veritasium' },
      { input: 'https://feeds.simplecast.com/l2i9YnTd', title: 'Hard Fork' },
      { input: 'https://example.test/untitled.xml', title: 'https://example.test/untitled.xml' },
    ]],
    ['Google Takeout CSV with its header', 'subscriptions.csv', fixture('subscriptions.csv'), [
      { input: V, title: 'Veritasium' },
      { input: B, title: '3Blue1Brown, with a comma' },
      { input: K, title: 'UCsXVk37bltHxD1rDPwtNM8Q' },
    ]],
    ['Google Takeout JSON', 'subscriptions.json', fixture('takeout.json'), [
      { input: V, title: 'Veritasium' },
      { input: B, title: 'UCYO_jab_esuFRV4b17AJtAw' },
    ]],
    ['FreeTube database, one JSON object a line', 'profiles.db', fixture('freetube-profiles.db'), [
      { input: V, title: 'Veritasium', thumb: 'https://yt3.example.test/v.jpg' },
      { input: B, title: '3Blue1Brown' },
      { input: K, title: 'UCsXVk37bltHxD1rDPwtNM8Q' },
    ]],
    ['FreeTube export with profiles', 'freetube.json', fixture('freetube-export.json'), [
      { input: V, title: 'Veritasium', thumb: 'https://yt3.example.test/v.jpg' },
      { input: B, title: 'UCYO_jab_esuFRV4b17AJtAw' },
    ]],
    ['a text file of no known form', 'notes.txt', fixture('notes.txt'), []],
    ['JSON that does not parse', 'broken.json', '{"subscriptions": [', []],
    ['XML that does not parse', 'broken.opml', '<opml><body><outline xmlUrl="x"', []],
  ])('%s', (_, name, body, want) => {
    expect(parseSubscriptionFile(name, body)).toEqual(want);
  });

  it('reads a NewPipe export and keeps the first of a channel listed several times', () => {
    const got = parseSubscriptionFile('newpipe_subscriptions.json', shared('newpipe-subscriptions.json'));
    expect(got.map((e) => e.title)).toEqual(['Kurzgesagt – In a Nutshell', 'CaptainDisillusion', 'TED', 'Gorillaz', 'ElectroBOOM']);
    expect(got[0].input).toBe(K);
  });

  it('reads nested outlines and Chinese titles of real OPML exports', () => {
    const nested = parseSubscriptionFile('podcasts.opml', shared('pymotw-nested.opml'));
    expect(nested.map((e) => e.title)).toEqual(['99% Invisible', 'Talk Python to Me', 'Podcast.__init__']);
    const pc = parseSubscriptionFile('pocketcasts.opml', shared('pocketcasts-export.opml'));
    expect(pc).toContainEqual({ input: 'http://yitianshijie.net/rss', title: '一天世界' });
    expect(pc).toContainEqual({ input: 'HTTP://Feeds.gimletmedia.com/mysteryshow', title: 'Mystery Show' });
    expect(parseSubscriptionFile('overcast.opml', shared('overcast-export.opml')).length).toBeGreaterThan(0);
  });
});

it.each([
  ['the same feed in another form', 'http://FEEDS.simplecast.com/l2i9YnTd', true],
  ['a channel through its uploads playlist feed', channelPage('UCHnyfMqiRRG1u-2MsSQLbXA'), true],
  ['another channel', channelPage('UCYO_jab_esuFRV4b17AJtAw'), false],
  ['another feed', 'https://changelog.com/podcast/feed', false],
])('isSubscribed: %s', (_, input, want) => {
  const shows = [
    { feedUrl: 'https://feeds.simplecast.com/l2i9YnTd/' },
    { feedUrl: 'https://www.youtube.com/feeds/videos.xml?playlist_id=UUHnyfMqiRRG1u-2MsSQLbXA' },
  ];
  expect(isSubscribed(input, shows)).toBe(want);
});

describe('recommendations', () => {
  const CAT = [
    { id: 'a', title: 'Alpha Show', by: 'Alpha Media', input: 'https://a.test/feed', topics: ['T1', 'T2'] },
    { id: 'b', title: 'Beta', by: 'Bee', input: 'https://b.test/feed', topics: ['T1'] },
    { id: 'c', title: 'Gamma', by: 'Gee', input: 'https://c.test/feed', topics: ['T1'], deep: true },
    { id: 'd', title: 'Delta', by: 'Dee', channel: 'Delta Channel', input: 'https://d.test/feed', topics: ['T3'] },
    { id: 'e', title: 'Epsilon', by: 'Eee', input: 'https://e.test/feed', topics: ['T2'] },
  ];

  it.each([
    ['a feed address inside the input', 'Whatever', 'HTTPS://A.test/feed', 'a'],
    ['the same title', 'Beta', undefined, 'b'],
    ['the same match key', 'alpha show | extra words', undefined, 'a'],
    ['the publisher line', 'Gee', undefined, 'c'],
    ['the channel name', 'Delta Channel', undefined, 'd'],
    ['nothing alike', 'Omega', 'https://z.test/feed', null],
  ])('matchCatalogue by %s', (_, title, feed, want) => {
    expect(matchCatalogue(title, feed, CAT)?.id ?? null).toBe(want);
  });

  it('matches a real show title to its catalogue entry', () => {
    expect(matchCatalogue('Lex Fridman Podcast: #400 Someone')?.id).toBe('deep-lex');
  });

  it('scores by shared topics, adds half a point for close reading, and spreads the reasons', () => {
    const shows = [{ title: 'Alpha Show', feedUrl: 'https://a.test/feed' }];
    const favourites = [{ showTitle: 'Beta' }];
    const recent = [{ showTitle: 'Delta', progress: 30 }, { showTitle: 'Unknown', progress: 900 }];
    const got = recommendShows(shows, recent, favourites, [], 8, CAT);
    expect(got.map((r) => [r.pick.id, r.because])).toEqual([
      ['c', 'Beta'],
      ['b', 'Alpha Show'],
      ['e', 'Alpha Show'],
    ]);
    expect(recommendShows(shows, recent, favourites, [], 2, CAT)).toHaveLength(2);
  });

  it.each([
    ['nothing listened to', [], []],
    ['only shows outside the catalogue', [{ title: 'Some Local Show', feedUrl: 'https://local.test/feed' }], [{ showTitle: 'Some Local Show', progress: 600 }]],
  ])('falls back to the first close-reading entries with %s', (_, shows, recent) => {
    const got = recommendShows(shows, recent, [], [], 6);
    expect(got.map((r) => r.pick.id)).toEqual(DISCOVER_CATALOGUE.filter((e) => e.deep).slice(0, 6).map((e) => e.id));
    expect(got.every((r) => r.because === undefined)).toBe(true);
  });

  it('leaves out what is subscribed', () => {
    const first = DISCOVER_CATALOGUE.find((e) => e.deep);
    const got = recommendShows([{ title: 'x', feedUrl: first.input }], [], [], [], 6);
    expect(got.map((r) => r.pick.id)).not.toContain(first.id);
  });
});

describe('discover catalogue', () => {
  const kind = (e) => {
    if (e.input.startsWith('https://rss.morvel.ai/sources/')) return 'maker-source';
    if (/^https:\/\/[a-z0-9-]+\.morvel\.ai$/.test(e.input)) return 'maker-site';
    if (/^https:\/\/www\.youtube\.com\/@[\w.-]+$/.test(e.input)) return 'youtube';
    if (/^https:\/\/www\.xiaoyuzhoufm\.com\/podcast\/[0-9a-f]{24}$/.test(e.input)) return 'platform';
    if (/^https:\/\//.test(e.input)) return 'feed';
    return 'unknown';
  };

  it('holds 62 entries of each kind, the maker first', () => {
    const counts = {};
    for (const e of DISCOVER_CATALOGUE) counts[kind(e)] = (counts[kind(e)] ?? 0) + 1;
    expect(counts).toEqual({ 'maker-source': 6, 'maker-site': 16, youtube: 15, platform: 16, feed: 9 });
    expect(DISCOVER_CATALOGUE).toHaveLength(62);
    expect(DISCOVER_CATALOGUE[0]).toMatchObject({ id: 'tidalquay', title: 'Tidal Quay｜澜川夜谈', zh: '澜川夜谈', by: 'Tidal Quay', input: 'https://rss.morvel.ai/sources/tidalquay', deep: true });
    expect(DISCOVER_CATALOGUE[0].topics).toEqual(['岚舟精读', '中文播客', 'AI 前沿']);
  });

  it('has unique ids and inputs, close reading exactly for the maker sources, and known topics', () => {
    expect(new Set(DISCOVER_CATALOGUE.map((e) => e.id)).size).toBe(62);
    expect(new Set(DISCOVER_CATALOGUE.map((e) => e.input.toLowerCase())).size).toBe(62);
    for (const e of DISCOVER_CATALOGUE) {
      expect([e.id, !!e.deep]).toEqual([e.id, kind(e).startsWith('maker')]);
      if (e.deep) expect(e.topics).toContain('岚舟精读');
      expect(e.topics.length).toBeGreaterThanOrEqual(1);
      expect(e.topics.length).toBeLessThanOrEqual(3);
      expect(e.topics.every((t) => DISCOVER_TOPICS.includes(t))).toBe(true);
      expect(typeof e.intro === 'string' && e.intro.length > 0 && typeof e.by === 'string').toBe(true);
    }
    expect(DISCOVER_CATALOGUE.filter((e) => e.deep)).toHaveLength(22);
    expect(DISCOVER_CATALOGUE.filter((e) => e.video)).toHaveLength(17);
    expect(DISCOVER_CATALOGUE.filter((e) => e.video && e.deep)).toHaveLength(2);
  });

  it('subscribes the first run to the maker and four close-reading shows', () => {
    const entries = FIRST_RUN.map((id) => DISCOVER_CATALOGUE.find((e) => e.id === id));
    expect(entries.every((e) => e?.deep)).toBe(true);
    expect(entries[0].id).toBe('tidalquay');
    expect(entries.slice(1).filter((e) => /[\u4e00-\u9fff]/.test(e.title))).toHaveLength(2);
  });
});
