import { vi } from 'vitest';
import { createFakeCore } from '../fake/fakeCore.js';

// A fresh fake core and fresh copies of the page modules, so page-wide state starts clean.
export async function freshPage(options) {
  const core = createFakeCore(options);
  window.__vernair = core;
  vi.resetModules();
  const [bridge, app, settings, i18n, layout] = await Promise.all([
    import('../src/shared/bridge.js'),
    import('../src/shared/appStore.js'),
    import('../src/shared/settings.js'),
    import('../src/shared/i18n.js'),
    import('../src/shared/layoutStore.js'),
  ]);
  return { core, fake: core.__fake, bridge, app, settings, i18n, layout };
}

export const callsOf = (fake, cmd) => fake.calls().filter((c) => c.cmd === cmd);

// The commands a translation run makes against a model: blobs kept in `blobs`, every chat
// request logged in `log`, each answered by `answer(msg, args, count)`.
export function modelCore({ answer, blobs = new Map(), log = [] }) {
  return {
    get_blob: ({ episodeId, kind }) => blobs.get(`${episodeId}/${kind}`) ?? null,
    set_blob: ({ episodeId, kind, data }) => {
      blobs.set(`${episodeId}/${kind}`, data);
      return null;
    },
    has_api_key: () => true,
    full_notes: () => '',
    share_translation: () => 'ok',
    llm_chat: (args) => {
      const msg = JSON.parse(args.messages[0].content);
      log.push({ system: args.system, msg });
      return answer(msg, args, log.length);
    },
  };
}
