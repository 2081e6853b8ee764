// Browser tests of bilingual subtitles on the fake core: the display modes with a stored
// translation (pictures in light and dark), and a run whose lines fill in as they arrive.
// Registered by run.mjs, which owns the browser and the page server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

const SOURCE = [
  'So the first thing I noticed was how quiet the harbour gets at night.',
  'You hear the ropes, the water, and sometimes a radio from one of the boats.',
  'Is that why you started recording there?',
  'Partly. I wanted a place where the background tells its own story.',
  'And the fishermen never minded the microphones?',
  'They asked a lot of questions at first, then they forgot about us.',
  'That is the best thing that can happen to anyone who records people.',
  'Exactly, people only sound like themselves once they stop performing.',
  'How long did it take before that happened?',
  'About three weeks, and a lot of coffee.',
];
const CHINESE = [
  '我最先注意到的是，夜里的港口有多安静。',
  '你能听到缆绳声、水声，有时还有某条船上的收音机。',
  '这就是你开始在那里录音的原因吗？',
  '一部分是。我想找一个背景自己会讲故事的地方。',
  '渔民们从来不介意那些麦克风吗？',
  '一开始他们问了很多问题，后来就把我们忘了。',
  '对录人的人来说，这是最好的事。',
  '没错，人只有在不再表演的时候，听起来才像他们自己。',
  '过了多久才变成那样？',
  '大约三个星期，还有很多咖啡。',
];
const segments = SOURCE.map((text, i) => ({ start: i * 6, end: i * 6 + 5.8, text }));

const episode = {
  id: 'e1',
  showId: 'show-1',
  guid: 'e1',
  title: 'Night Harbour Recordings',
  published: 1766000000000,
  duration: 60,
  audioUrl: null,
  videoId: null,
  link: null,
  cover: null,
  notes: null,
  transcriptUrl: null,
  transcriptType: null,
  progress: 0,
  hasTranscript: true,
  showTitle: 'The Long Signal',
  deep: null,
};

export default function translationTests({ openPage, shotsDir, baseUrl }) {
  async function open({ colorScheme = 'light', blobs = {}, mode = 'bilingual', extra = {} } = {}) {
    const fake = {
      settings: { uiLang: 'zh-CN', subtitleMode: mode, translateMode: 'google', ...extra },
      episodes: [episode],
      transcripts: { e1: { language: 'en', source: 'rss', segments } },
      blobs,
    };
    const { context, page, errors } = await openPage(fake, { delays: {}, colorScheme });
    await page.goto(baseUrl());
    await page.locator('.app').waitFor();
    await page.waitForFunction(() => !!window.__vernairTest);
    await page.evaluate(() => window.__vernairTest.appStore.getState().go({ kind: 'episode', id: 'e1' }));
    await page.locator('.lines .line').first().waitFor();
    return { context, page, errors };
  }
  const stored = { 'e1/zh': JSON.stringify(CHINESE), 'e1/zh-engine': 'google' };

  test('display modes with a stored translation, light and dark', async () => {
    for (const scheme of ['light', 'dark']) {
      const { context, page, errors } = await open({ colorScheme: scheme, blobs: stored });
      await page.locator('.lines .line .zh', { hasText: CHINESE[0] }).waitFor();
      for (const [label, name, zh, orig] of [
        ['双语', 'bilingual', true, true],
        ['中文', 'chinese', true, false],
        ['原文', 'original', false, true],
      ]) {
        await page.getByRole('radio', { name: label }).click();
        await page.waitForTimeout(150);
        assert.equal((await page.locator('.lines .line .zh').count()) > 0, zh, `${label}: Chinese lines`);
        assert.equal((await page.locator('.lines .line .orig').count()) > 0, orig, `${label}: source lines`);
        if (shotsDir) await page.locator('.episode-page').screenshot({ path: join(shotsDir, `translation-${name}-${scheme}.png`) });
      }
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test('the free web translation fills the lines and stores them with their engine', async () => {
    const { context, page, errors } = await open({});
    await page.waitForFunction(() => window.__vernair.__fake.state.blobs.get('e1/zh-engine') === 'google');
    const zh = await page.evaluate(() => JSON.parse(window.__vernair.__fake.state.blobs.get('e1/zh')));
    assert.equal(zh.length, SOURCE.length);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
