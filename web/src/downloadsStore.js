// Episodes saved for offline listening and downloads in progress.
import { createStore } from './store.js';

export const downloadsStore = createStore({ saved: {}, active: {} });

export const hasAnyDownload = (s) =>
  Object.keys(s.saved).length > 0 || Object.keys(s.active).length > 0;
