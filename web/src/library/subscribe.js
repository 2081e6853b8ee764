// The one way every place adds a subscription, and the first-run subscriptions.
import { api } from '../shared/bridge.js';
import { appStore } from '../shared/appStore.js';
import { DISCOVER_CATALOGUE } from '../shared/catalogue/discover.js';
import { text } from '../shared/i18n.js';

// `name` names the show in the notice (else the answered show's title); `alwaysReload`
// reloads the shows after any success, not only when a show was answered.
export async function subscribe(input, { name, alwaysReload = false } = {}) {
  const answer = await api.addSubscription(input);
  const store = appStore.getState();
  if (answer?.show || alwaysReload) await store.reloadShows().catch(() => {});
  if (answer?.show) store.notify(text('已订阅「{name}」', { name: name ?? answer.show.title }));
  return answer ?? {};
}

// Runs `work` over the items with at most `limit` of them under way at once.
export async function runPool(items, limit, work) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      await work(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
}

// The maker's podcast and four close-reading shows: two in English, two in Chinese.
export const FIRST_RUN = ['tidalquay', 'deep-hardfork', 'deep-dwarkesh', 'deep-sv101', 'deep-latetalk'];

export async function runOnboarding() {
  const store = appStore.getState();
  if (store.settings.onboarded === true || store.shows.length > 0) return;
  // Saved first, so an interrupted first run is not repeated.
  await store.saveSettings({ onboarded: true }).catch(() => {});
  appStore.getState().set({ welcome: true, settingUp: true });
  const entries = DISCOVER_CATALOGUE.filter((e) => FIRST_RUN.includes(e.id));
  try {
    await runPool(entries, 3, async (e) => {
      try {
        await api.addSubscription(e.input);
        await appStore.getState().reloadShows();
      } catch {
        // The welcome card counts what exists at the end.
      }
    });
  } finally {
    appStore.getState().set({ settingUp: false });
  }
}
