// Theater mode: the video fills the window, which goes full screen.
import { appStore } from '../shared/appStore.js';
import { currentWindow } from '../shared/bridge.js';
import { dockStore } from './dockStore.js';

const videoOnPage = () => {
  const { slot, floating } = dockStore.getState();
  return !!(slot || floating);
};

export function toggleTheater(on) {
  const next = on === undefined ? !appStore.getState().theater : !!on;
  if (next && !videoOnPage()) return false;
  appStore.setState({ theater: next });
  try {
    Promise.resolve(currentWindow().setFullscreen(next)).catch(() => {});
  } catch {
    // No window to resize (tests without a shell); the page still fills itself.
  }
  return true;
}
