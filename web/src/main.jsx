import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './frame/App.jsx';
import { api, isAbortError } from './shared/bridge.js';
import { appStore } from './shared/appStore.js';
import { transcriptStore } from './transcripts/transcripts.js';
import { isMac, setDisplayTranslator } from './shared/i18n.js';
import { youtubeImages, youtubeWeb } from './video/youtubeLinks.js';
import './shared/styles.css';

export function showFatalError(message) {
  const pre = document.createElement('pre');
  pre.className = 'fatal-error';
  pre.style.cssText =
    'position:fixed;left:0;right:0;bottom:0;margin:0;padding:12px;background:#b42318;color:#fff;' +
    'font:12px/1.4 ui-monospace,monospace;white-space:pre-wrap;word-break:break-word;z-index:99';
  pre.textContent = message;
  document.body.appendChild(pre);
}

if (isMac()) document.documentElement.classList.add('is-mac');

// Video embeds and covers start sooner with their hosts already connected; the hosts are
// the ones the shell hands over (tests put them on loopback).
for (const href of [youtubeWeb(), youtubeImages()]) {
  const link = document.createElement('link');
  link.rel = 'preconnect';
  link.href = href;
  document.head.appendChild(link);
}

window.addEventListener('error', (e) => {
  const err = e.error;
  const stack = err?.stack ? String(err.stack).split('\n').slice(0, 4).join('\n') : '';
  showFatalError(`${err?.message ?? e.message}\n${stack}`);
});

window.addEventListener('unhandledrejection', (e) => {
  const r = e.reason;
  if (isAbortError(r)) return;
  showFatalError(r?.stack ? String(r.stack) : typeof r === 'string' ? r : JSON.stringify(r) ?? String(r));
});

setDisplayTranslator((texts, target) => api.translateTexts(texts, target));

// Tests steer the page through its stores: the browser tests on the in-memory core, and
// the real-window walks, whose web view is under WebDriver and says so in
// navigator.webdriver. A window that no test drives has no such handle.
if (window.__vernair?.__fake || navigator.webdriver === true) window.__vernairTest = { appStore, transcriptStore };

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
