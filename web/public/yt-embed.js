// Runs in the frame that hosts YouTube's player, on an origin of its own. It holds no
// command bridge; it only answers the interface that framed it, over a fixed set of
// messages, and only when they come from that interface's origin.
(function () {
  'use strict';
  var me = document.currentScript;
  var PARENT = me.dataset.parent;
  var API = me.dataset.api;
  var TAG = 'vernair-yt';
  var LOAD_FAILED = '无法加载 YouTube 播放器，请检查网络或代理';
  var player = null;
  var poll = 0;
  var pending = null;

  function send(op, extra) {
    var msg = { tag: TAG, op: op };
    for (var k in extra) msg[k] = extra[k];
    window.parent.postMessage(msg, PARENT);
  }

  // One shared load; a failure forgets it so that a later call tries again.
  function loadYouTubeApi() {
    if (window.YT && window.YT.Player) return Promise.resolve(window.YT);
    if (pending) return pending;
    pending = new Promise(function (resolve, reject) {
      var script = document.createElement('script');
      var earlier = window.onYouTubeIframeAPIReady;
      var timer = setTimeout(function () { fail(); }, 12000);
      function fail() {
        clearTimeout(timer);
        script.remove();
        pending = null;
        reject(new Error(LOAD_FAILED));
      }
      window.onYouTubeIframeAPIReady = function () {
        if (typeof earlier === 'function') try { earlier(); } catch (e) { /* theirs */ }
        clearTimeout(timer);
        resolve(window.YT);
      };
      script.onerror = fail;
      script.src = API;
      document.head.appendChild(script);
    });
    return pending;
  }

  function captionsOff() {
    try { player.setOption('captions', 'track', {}); } catch (e) { /* not offered */ }
    try { player.unloadModule('captions'); } catch (e) { /* not loaded */ }
    try { player.unloadModule('cc'); } catch (e) { /* not loaded */ }
  }

  function num(v, lo, hi) {
    return typeof v === 'number' && isFinite(v) && v >= lo && v <= hi;
  }

  function create(videoId, start) {
    if (player || typeof videoId !== 'string' || !/^[A-Za-z0-9_-]{1,64}$/.test(videoId)) return;
    loadYouTubeApi().then(function (YT) {
      player = new YT.Player('player', {
        videoId: videoId,
        width: '100%',
        height: '100%',
        host: new URL(API).origin,
        playerVars: {
          controls: 0, disablekb: 1, fs: 0, playsinline: 1, rel: 0, modestbranding: 1,
          cc_load_policy: 0, iv_load_policy: 3, start: num(start, 0, 1e7) ? Math.floor(start) : 0,
          origin: location.origin,
        },
        events: {
          onReady: function () {
            captionsOff();
            send('ready', { duration: Number(player.getDuration && player.getDuration()) || 0 });
            poll = setInterval(function () {
              var t = Number(player.getCurrentTime && player.getCurrentTime()) || 0;
              var d = Number(player.getDuration && player.getDuration()) || 0;
              send('time', { time: t, duration: d });
            }, 250);
          },
          onStateChange: function (e) {
            if (e.data === 1) captionsOff();
            send('state', { state: Number(e.data) });
          },
          onError: function (e) {
            send('error', { code: Number(e.data) });
          },
        },
      });
    }, function (e) {
      send('apiFailed', { message: e.message });
    });
  }

  window.addEventListener('message', function (e) {
    if (e.origin !== PARENT || e.source !== window.parent) return;
    var m = e.data;
    if (!m || m.tag !== TAG || typeof m.op !== 'string') return;
    if (m.op === 'create') return create(m.videoId, m.start);
    if (!player || !player.playVideo) return;
    switch (m.op) {
      case 'play': player.playVideo(); break;
      case 'pause': player.pauseVideo(); break;
      case 'seek': if (num(m.seconds, 0, 1e7)) player.seekTo(m.seconds, true); break;
      case 'rate': if (num(m.rate, 0.25, 4)) player.setPlaybackRate(m.rate); break;
      case 'volume':
        if (num(m.volume, 0, 100)) player.setVolume(m.volume);
        if (m.muted === true) player.mute(); else if (m.muted === false) player.unMute();
        break;
      case 'destroy':
        clearInterval(poll);
        try { player.destroy(); } catch (err) { /* gone */ }
        player = null;
        break;
    }
  });

  send('hello', {});
})();
