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
