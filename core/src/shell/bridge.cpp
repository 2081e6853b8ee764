/*
 * Connects the page's script to the core's commands. bridge_script builds the script that defines
 * window.__vernair with a token; its invoke posts that token, a random page id and a call number
 * as JSON. parse_page_call admits a message only with the same token, route_call decides by
 * command, window and origin whether it may run, and deliver_script wraps answers for __deliver,
 * which matches them by page and call number. Separate helpers check links to open, locate
 * downloaded files and read Range headers. Apart from the cached origin list, the functions keep
 * no state between calls.
 */
#include "shell/bridge.h"

#include "app/dispatch.h"
#include "base/services.h"
#include "shell/ota.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

namespace vernair {

namespace fs = std::filesystem;

const std::vector<std::string>& capability_origins() {
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> o;
    for (int i = 0; i < kUiPortCount; ++i) o.push_back(fmt("http://localhost:{}", kUiFirstPort + i));
    return o;
  }();
  return origins;
}

// Turns an address into the form route_call compares: a host part of u@LocalHost:80 under http
// becomes localhost, without user, capitals or default port. Without :// or a host the result is
// the word null, which is not among the capability origins and so is refused.
std::string origin_of(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return "null";
  std::string scheme = to_lower_ascii(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // Cut at the path, query or fragment first: an @ further on would otherwise be taken for the end
  // of the user part and yield a false host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return "null";
  std::string host_port = to_lower_ascii(rest);
  // The colon is part of the match, so localhost:8080 keeps its port. The length tests leave a
  // bare :80 with no host alone.
  if ((scheme == "http" && host_port.size() > 3 && host_port.ends_with(":80")) ||
      (scheme == "https" && host_port.size() > 4 && host_port.ends_with(":443")))
    host_port.erase(host_port.rfind(':'));
  return scheme + "://" + host_port;
}

namespace {

// Shell operations the page of window `main` is granted, and ones it is not.
const std::vector<std::string_view> kGrantedShell = {
    "plugin:window|set_fullscreen", "plugin:window|is_fullscreen", "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir", "plugin:process|restart", "plugin:updater|check",
    "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install",
};
// Listing a name here grants nothing; it only turns the answer for it from Unknown into Refused.
const std::vector<std::string_view> kDeniedShell = {
    "plugin:process|exit",
    "plugin:opener|open_path",
};

bool contains(const std::vector<std::string_view>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool is_app_command(const std::string& name) {
  const auto& t = command_table();
  return std::any_of(t.begin(), t.end(), [&](const CommandInfo& c) { return c.name == name; });
}

}  // namespace

// An origin on the list is not enough: when the second listed port is the bound one, a page on the
// first port is refused, as some other program may serve it. While no port is bound, known
// commands are refused everywhere. A command in none of the lists is Unknown before the origin is
// looked at.
Route route_call(const std::string& command, const std::string& origin, const std::string& window_label,
                 std::optional<uint16_t> bound_port) {
  bool app = is_app_command(command);
  bool shell = contains(kGrantedShell, command);
  if (!app && !shell) return contains(kDeniedShell, command) ? Route::Refused : Route::Unknown;
  const auto& origins = capability_origins();
  bool named = std::find(origins.begin(), origins.end(), origin) != origins.end();
  // Only what this shell serves: the loopback port it bound (no custom scheme serves pages).
  bool ours = bound_port && origin == fmt("http://localhost:{}", *bound_port);
  if (window_label != kMainWindowLabel || !named || !ours) return Route::Refused;
  return app ? Route::App : Route::Shell;
}

std::string refusal_message(const std::string& command, const std::string& origin) {
  return fmt("Command {} not allowed on window \"{}\" from {}", command, kMainWindowLabel, origin);
}

namespace {

int hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (char c : s.substr(0, 4)) {
    int d = hex_digit(c);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The JSON text with each escaped lone half of a UTF-16 pair written as U+FFFD; nullopt
// when there is none. The page's own text cutters can leave such halves, and the reader
// refuses the whole message for one.
std::optional<std::string> mend_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Escapes matter only inside strings, so the scan tracks quotes. `mended` stays false for a text
  // with no lone half, which saves the caller a second parse.
  bool in_string = false, mended = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    // Two-character escapes are copied as a unit: otherwise an escaped quote would end the string,
    // and the second half of an escaped backslash could start a false u escape.
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    int u = hex4(text.substr(i + 2));
    // A valid `u` proves that six characters are present, so substr(i + 6) stays in range. D83D
    // followed by DE00 is a whole pair: 12 characters are copied and i moves by 11, the loop
    // adding the last one. D83D followed by a plain letter falls through and is replaced.
    if (u >= 0xD800 && u <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      int low = hex4(text.substr(i + 8));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += "\\ufffd";
      mended = true;
    } else {
      out.append(text.substr(i, 6));
    }
    i += 5;
  }
  if (!mended) return std::nullopt;
  return out;
}

}  // namespace

// Returns nullopt for text that is no JSON object, a wrong token or a missing page, cmd or integer
// id. A message that parses only after mending keeps its page and id but carries a text in
// `unreadable`, so that it can be answered with an error rather than run with altered arguments.
std::optional<PageCall> parse_page_call(std::string_view text, std::string_view token) {
  Json v = parse_outside_json_or_discarded(text);
  bool unreadable = false;
  if (v.is_discarded()) {
    if (auto mended = mend_lone_surrogates(text)) {
      v = parse_outside_json_or_discarded(*mended);
      unreadable = true;
    }
  }
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto str = [&](const char* k) -> const std::string* {
    auto it = v.find(k);
    return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* t = str("token");
  // An empty expected token matches nothing, so no call is accepted before a token exists, even if
  // the page sends an empty one.
  if (!t || token.empty() || *t != token) return std::nullopt;
  const std::string* page = str("page");
  const std::string* cmd = str("cmd");
  auto id = v.find("id");
  if (!page || !cmd || id == v.end() || !id->is_number_integer()) return std::nullopt;
  PageCall c;
  c.page = *page;
  c.id = id->get<long long>();
  c.cmd = *cmd;
  auto args = v.find("args");
  c.args = args == v.end() || args->is_null() ? Json::object() : *args;
  if (unreadable) c.unreadable = "这次调用带的文字里有残缺的字符（例如被截断的表情），无法读取";
  return c;
}

// The leading test makes the script do nothing in a document where the bridge is not installed.
// `batch` has to be an array, since __deliver walks it by length.
std::string deliver_script(const Json& batch) {
  return "window.__vernair&&window.__vernair.__deliver(" + dump_json(batch) + ");";
}

// Schemes compare without regard to case, and text without a colon is refused. The click handler
// in the bridge script lists the same four, so a change belongs in both places.
bool opener_url_allowed(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = to_lower_ascii(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// The page encodes the whole absolute path, so /%2Fdata%2Fa.mp3 loses its first slash and decodes
// to /data/a.mp3. Both sides then go through canonical, which resolves .. and links, before they
// are compared; comparing the raw path would let either lead out of `downloads`. A missing file or
// folder gives nullopt.
std::optional<fs::path> asset_file(const fs::path& downloads, std::string_view url_path) {
  std::string_view p = url_path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string decoded = percent_decode(p);
  // A path with a NUL would be cut there by the system calls, so the file opened could differ from
  // the one named.
  if (decoded.empty() || decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path file(decoded);
  if (!file.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(downloads, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  auto r = root.begin();
  auto f = real.begin();
  // Walks components, so /data/downloads2/x does not pass for /data/downloads; the whole root has
  // to match.
  for (; r != root.end(); ++r, ++f)
    if (f == real.end() || *r != *f) return std::nullopt;
  return real;
}

// Both ends are inclusive. For a size of 1000, bytes=0-499 gives 0 to 499, bytes=-200 gives 800 to
// 999, bytes=900-5000 gives 900 to 999, and bytes=1000- is unsatisfiable. An empty header or
// another unit returns the default value, not a refusal. For an empty file each bytes range is
// unsatisfiable, which keeps size - 1 from wrapping.
ByteRange parse_range(std::string_view header, uint64_t size) {
  ByteRange out;
  std::string h = trim(header);
  if (h.empty()) return out;
  ByteRange bad{ByteRange::Unsatisfiable, 0, 0};
  if (!h.starts_with("bytes=")) return out;  // other units: send the whole file
  std::string ranges = trim(h.substr(6));
  if (ranges.find(',') != std::string::npos) ranges = trim(ranges.substr(0, ranges.find(',')));  // first range only
  auto dash = ranges.find('-');
  if (dash == std::string::npos) return bad;
  auto num = [](std::string_view s, uint64_t& v) {
    if (s.empty()) return false;
    // from_chars accepts no sign for an unsigned value and reports overflow; the pointer test
    // refuses trailing characters, so 12x is no number.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  std::string a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, y) || y == 0 || size == 0) return bad;
    out.start = y >= size ? 0 : size - y;
    out.end = size - 1;
  } else {
    if (!num(a, x) || x >= size) return bad;
    out.start = x;
    if (b.empty()) out.end = size - 1;
    else if (!num(b, y) || y < x) return bad;
    else out.end = std::min(y, size - 1);
  }
  out.kind = ByteRange::Part;
  return out;
}

// Sixteen random bytes become 32 hex digits. It throws when RAND_bytes fails, since a token made
// from unfilled bytes could be predicted.
std::string random_token() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for the page bridge");
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

namespace {

// The page global. `token` and `version` come in as JSON-encoded arguments.
const char* kBridgeJs = R"JS((function (token, version, mediaSecret, services, storedPage) {
  'use strict';
  if (window.__vernair || !window.webkit || !window.webkit.messageHandlers) return;
  var handler = window.webkit.messageHandlers.vernair;
  var bytes = new Uint32Array(4);
  crypto.getRandomValues(bytes);
  var page = Array.prototype.map.call(bytes, function (x) { return x.toString(16); }).join('-');
  var calls = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var nextListener = 1;
  var channels = new Map();
  var nextChannel = 1;

  function later(e) { setTimeout(function () { throw e; }, 0); }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var text;
      try {
        text = JSON.stringify({ token: token, page: page, id: id, cmd: String(cmd),
                                args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e && e.message || e));
        return;
      }
      calls.set(id, { resolve: resolve, reject: reject });
      handler.postMessage(text);
    });
  }

  function unlisten(event, id) {
    var m = listeners.get(event);
    if (m) { m.delete(id); if (m.size === 0) listeners.delete(event); }
  }

  function add(event, fn, once) {
    if (typeof fn !== 'function') return Promise.reject('handler is not a function');
    var id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, { fn: fn, once: once });
    return Promise.resolve(function () { unlisten(event, id); });
  }

  function channel(onMessage) {
    var id = nextChannel++;
    var c = { fn: onMessage, next: 0, held: new Map(), endAt: -1 };
    channels.set(id, c);
    return Object.freeze({ id: id, toJSON: function () { return { __vernairChannel: id, page: page }; } });
  }

  function channelStep(m) {
    var c = channels.get(m.id);
    if (!c) return;
    if (m.end) c.endAt = m.index; else c.held.set(m.index, m.message);
    while (c.held.has(c.next)) {
      var msg = c.held.get(c.next);
      c.held.delete(c.next);
      c.next++;
      try { if (typeof c.fn === 'function') c.fn(msg); } catch (e) { later(e); }
    }
    if (c.endAt === c.next) channels.delete(m.id);
  }

  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var m = batch[i];
      if (m.k === 'event') {
        var ls = listeners.get(m.event);
        if (!ls) continue;
        Array.from(ls.entries()).forEach(function (entry) {
          if (entry[1].once) unlisten(m.event, entry[0]);
          try { entry[1].fn({ event: m.event, id: entry[0], payload: m.payload }); } catch (e) { later(e); }
        });
      } else if (m.page === page && m.k === 'answer') {
        var call = calls.get(m.id);
        if (!call) continue;
        calls.delete(m.id);
        if (m.ok) call.resolve(m.value); else call.reject(m.value);
      } else if (m.page === page && m.k === 'channel') {
        channelStep(m);
      }
    }
  }

  var api = {
    invoke: invoke,
    listen: function (event, fn) { return add(String(event), fn, false); },
    once: function (event, fn) { return add(String(event), fn, true); },
    unlisten: function (event, id) { unlisten(String(event), id); },
    channel: channel,
    // Downloaded files play from the interface server: the web view's media player does
    // not stream from a custom scheme.
    convertFileSrc: function (path) {
      var p = encodeURIComponent(String(path));
      if (mediaSecret && /^https?:$/.test(location.protocol)) return location.origin + '/media/' + mediaSecret + '/' + p;
      return 'asset://localhost/' + p;
    },
    version: version,
    services: Object.freeze(services || {}),
    window: Object.freeze({
      setFullscreen: function (on) { return invoke('plugin:window|set_fullscreen', { value: !!on }); },
      isFullscreen: function () { return invoke('plugin:window|is_fullscreen', {}); },
      onFocusChanged: function (fn) { return add('shell:focus-changed', fn, false); }
    }),
    openUrl: function (url) { return invoke('plugin:opener|open_url', { url: String(url) }); },
    revealPath: function (path) { return invoke('plugin:opener|reveal_item_in_dir', { path: String(path) }); },
    // Playing media is paused first: the players store where they stopped, and those calls
    // reach the core before the restart does.
    relaunch: function () {
      Array.prototype.forEach.call(document.querySelectorAll('audio, video'), function (m) {
        try { if (!m.paused) m.pause(); } catch (e) {}
      });
      return new Promise(function (res) { setTimeout(res, 300); })
        .then(function () { return invoke('plugin:process|restart', {}); });
    },
    updater: Object.freeze({
      check: function () { return invoke('plugin:updater|check', {}); },
      download: function (update, onEvent) {
        return invoke('plugin:updater|download', { rid: update && update.rid, onEvent: channel(onEvent) });
      },
      install: function (update) {
        return invoke('plugin:updater|install', { rid: update && update.rid });
      },
      downloadAndInstall: function (onEvent) {
        return invoke('plugin:updater|download_and_install', { onEvent: channel(onEvent) });
      }
    }),
    __deliver: deliver
  };
  Object.defineProperty(window, '__vernair', { value: Object.freeze(api), writable: false, configurable: false });

  // Local storage belongs to the origin, and the interface's port (so its origin) can change
  // between starts: the core keeps a copy, restored once on an origin that did not write it.
  (function () {
    var store, session;
    try {
      store = window.localStorage;
      session = window.sessionStorage;
    } catch (e) {
      return;
    }
    if (!store || !/^https?:$/.test(location.protocol)) return;
    try {
      var items = storedPage && storedPage.items;
      if (items && typeof items === 'object' && storedPage.origin !== location.origin &&
          !session.getItem('vernair-page-restored')) {
        Object.keys(items).forEach(function (k) {
          if (typeof items[k] === 'string') store.setItem(k, items[k]);
        });
      }
      session.setItem('vernair-page-restored', '1');
    } catch (e) {
    }
    var timer = null;
    function copy() {
      timer = null;
      var all = {};
      try {
        for (var i = 0; i < store.length; i++) {
          var k = store.key(i);
          all[k] = store.getItem(k);
        }
      } catch (e) {
        return;
      }
      invoke('set_page_storage', { origin: location.origin, items: all }).catch(function () {});
    }
    function soon() {
      if (timer === null) timer = setTimeout(copy, 400);
    }
    var proto = Object.getPrototypeOf(store);
    ['setItem', 'removeItem', 'clear'].forEach(function (name) {
      var own = proto[name];
      proto[name] = function () {
        var r = own.apply(this, arguments);
        if (this === store) soon();
        return r;
      };
    });
    window.addEventListener('pagehide', function () {
      if (timer !== null) {
        clearTimeout(timer);
        copy();
      }
    });
    // Values stored before the copy existed are copied too.
    soon();
  })();

  // Links meant for a new window, or clicked with Ctrl/Shift, open in the desktop's browser.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var base = document.querySelector('base[target]');
    var target = a.getAttribute('target') || (base ? base.getAttribute('target') : '');
    if (!(target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    api.openUrl(url.href).catch(function () {});
  });
}))JS";

}  // namespace

// The script is a function expression called at once, so the arguments must follow its parameter
// order: token, version, mediaSecret, services, storedPage. JSON encoding turns each into a
// JavaScript literal, which keeps quotes in a value from ending it. Services that are no object
// become an empty one, and a stored page that is no object becomes null, which the script reads as
// nothing to restore.
std::string bridge_script(const std::string& token, const std::string& version, const std::string& media_secret,
                          const Json& services, const Json& stored_page) {
  return std::string(kBridgeJs) + "(" + dump_json(Json(token)) + "," + dump_json(Json(version)) + "," +
         dump_json(Json(media_secret)) + "," + dump_json(services.is_object() ? services : Json::object()) + "," +
         dump_json(stored_page.is_object() ? stored_page : Json(nullptr)) + ");";
}

// These reach the page as __vernair.services, frozen; just the two addresses named here are handed
// over.
Json page_services() {
  return Json{{"youtube", service_base("youtube")}, {"youtube-image", service_base("youtube-image")}};
}

}  // namespace vernair
