// The speech-model list and model downloads with progress, shared by the subtitle panel
// and the settings dialog.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api, errorMessage, errorText, listen } from '../shared/bridge.js';
import { appStore } from '../shared/appStore.js';
import { createStore, useStore } from '../shared/store.js';
import { text } from '../shared/i18n.js';

export const modelsStore = createStore({ models: null, error: null });

let loading = null;

export function refreshModels() {
  loading = api.asrModels().then(
    (models) => {
      modelsStore.setState({ models: Array.isArray(models) ? models : [], error: null });
      return modelsStore.getState().models;
    },
    (e) => {
      modelsStore.setState({ error: errorText(e) });
      return modelsStore.getState().models;
    },
  );
  return loading;
}

export function ensureModels() {
  return loading ?? refreshModels();
}

// The list (null until the first answer) and an action that asks again.
export function useAsrModels() {
  const models = useStore(modelsStore, (s) => s.models);
  useEffect(() => {
    ensureModels();
  }, []);
  return { models, refresh: refreshModels };
}

// Mirror first, then the model hub; a cancelled download is not tried again. Answers
// true when the model is there.
export async function downloadModelWithRetry(id, { onStart, refresh, notify } = {}) {
  onStart?.({ id, received: 0 });
  try {
    await api.downloadModel(id, true);
  } catch (first) {
    if (errorText(first).includes('取消')) return false;
    onStart?.({ id, received: 0 });
    try {
      await api.downloadModel(id, false);
    } catch (e) {
      if (!errorText(e).includes('取消')) notify?.(text('模型下载失败：{error}', { error: errorMessage(e) }));
      return false;
    }
  }
  await refresh?.();
  return true;
}

// The current download (or null), start(id) and cancel(id). Every `model-download` event
// replaces the current download while the component is shown.
export function useModelDownload(refresh) {
  const [current, setCurrent] = useState(null);
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  useEffect(() => {
    let live = true;
    let un = null;
    listen('model-download', (ev) => {
      if (!live || !ev || !ev.id) return;
      // A finished download (perhaps started elsewhere) leaves nothing to wait for.
      if (ev.total && ev.received >= ev.total) setCurrent(null);
      else setCurrent({ id: ev.id, received: ev.received ?? 0, total: ev.total ?? null });
    }).then((u) => {
      if (live) un = u;
      else u?.();
    });
    return () => {
      live = false;
      un?.();
    };
  }, []);
  const start = useCallback(async (id) => {
    try {
      return await downloadModelWithRetry(id, {
        onStart: setCurrent,
        refresh: () => (refreshRef.current ?? refreshModels)(),
        notify: (m) => appStore.getState().notify(m),
      });
    } finally {
      setCurrent(null);
    }
  }, []);
  const cancel = useCallback((id) => api.cancelJob(`model:${id}`).catch(() => {}), []);
  return { current, start, cancel };
}

export const downloadFraction = (d) => (d && d.total ? Math.min(1, d.received / d.total) : 0);
