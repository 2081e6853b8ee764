// Widths and open states of the sidebar and the episode page's side panel, kept across starts.
import { createStore } from './store.js';

export const LAYOUT_KEY = 'vernair-layout';
export const SIDEBAR = { min: 180, max: 320, def: 220, snap: 130, rail: 72 };
export const PANEL = { min: 340, max: 760, def: 460, snap: 260 };
const DEFAULTS = { sidebar: SIDEBAR.def, sideOpen: true, panel: PANEL.def, panelOpen: true };
const WRITE_DELAY_MS = 300;

export function readLayout() {
  try {
    const raw = localStorage.getItem(LAYOUT_KEY);
    const v = raw ? JSON.parse(raw) : null;
    if (!v || typeof v !== 'object' || Array.isArray(v)) return { ...DEFAULTS };
    const out = { ...DEFAULTS };
    for (const k of Object.keys(DEFAULTS)) if (k in v) out[k] = v[k];
    return out;
  } catch {
    return { ...DEFAULTS };
  }
}

let writeTimer = null;

export function createLayoutStore() {
  const store = createStore(() => ({
    ...readLayout(),
    put(partial) {
      store.setState(partial);
      if (writeTimer !== null) clearTimeout(writeTimer);
      writeTimer = setTimeout(() => {
        writeTimer = null;
        const { sidebar, sideOpen, panel, panelOpen } = store.getState();
        try {
          localStorage.setItem(LAYOUT_KEY, JSON.stringify({ sidebar, sideOpen, panel, panelOpen }));
        } catch {
          // Losing a width is not worth a message.
        }
      }, WRITE_DELAY_MS);
    },
  }));
  return store;
}

export const layoutStore = createLayoutStore();

export const sidebarWidth = (s) => (s.sideOpen ? s.sidebar : SIDEBAR.rail);
