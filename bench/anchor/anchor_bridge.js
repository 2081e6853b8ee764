// The desktop shell's page global as the anchor browser gets it: the same shape, commands
// answered by the core through the anchor server, no events (the application has none at
// idle either).
(function () {
  'use strict';
  function invoke(cmd, args) {
    return fetch('/call', { method: 'POST', body: JSON.stringify({ cmd: String(cmd), args: args || {} }) })
      .then(function (r) { return r.json(); })
      .then(function (a) { return a.ok ? a.value : Promise.reject(a.value); });
  }
  function add() { return Promise.resolve(function () {}); }
  var channel = function () { return Object.freeze({ id: 0, toJSON: function () { return {}; } }); };
  window.__vernair = Object.freeze({
    invoke: invoke,
    listen: add,
    once: add,
    unlisten: function () {},
    channel: channel,
    convertFileSrc: function (path) { return 'asset://localhost/' + encodeURIComponent(String(path)); },
    version: 'anchor',
    services: Object.freeze({ youtube: 'http://127.0.0.1:9', 'youtube-image': 'http://127.0.0.1:9' }),
    window: Object.freeze({
      setFullscreen: function (on) { return invoke('plugin:window|set_fullscreen', { value: !!on }); },
      isFullscreen: function () { return invoke('plugin:window|is_fullscreen', {}); },
      onFocusChanged: add
    }),
    openUrl: function () { return Promise.resolve(); },
    revealPath: function () { return Promise.resolve(); },
    relaunch: function () { return Promise.resolve(); },
    updater: Object.freeze({
      check: function () { return invoke('plugin:updater|check', {}); },
      download: function () { return Promise.reject('offline'); },
      install: function () { return Promise.reject('offline'); },
      downloadAndInstall: function () { return Promise.reject('offline'); }
    })
  });
})();
