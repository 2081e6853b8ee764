import { afterEach, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { freshPage } from './helpers.js';

afterEach(cleanup);

// What the first-run card says about the shows it subscribed: none (offline), one, several.
it.each([
  ['zh-CN', 0, '精选节目这次没能订阅上（可能没有联网），可以稍后在「发现」里添加。'],
  ['zh-CN', 3, '已经为你订阅了 3 档精选节目，点任意一集就有双语字幕。'],
  ['en', 0, 'The hand-picked shows could not be subscribed this time (you may be offline); you can add them later from Discover.'],
  ['en', 1, 'We subscribed you to 1 hand-picked show; open any episode for bilingual subtitles.'],
  ['en', 2, 'We subscribed you to 2 hand-picked shows; open any episode for bilingual subtitles.'],
  ['ja', 0, '厳選した番組を今回は登録できませんでした（オフラインの可能性があります）。あとで「見つける」から追加できます。'],
])('%s with %i shows', async (lang, n, want) => {
  const { app, i18n } = await freshPage();
  i18n.setLanguage(lang);
  app.appStore.setState({ settingUp: false, shows: Array.from({ length: n }, (_, i) => ({ id: `s${i}`, title: `Show ${i}` })) });
  const { WelcomeCard } = await import('../src/library/Promo.jsx');
  const { container } = render(<WelcomeCard />);
  expect(container.querySelector('p').textContent).toContain(want);
});
