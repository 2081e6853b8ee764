/*
 * Fetches HLS playlists and media for a player on this machine and hands them back with CORS
 * headers. The first call for a proxy address starts a listener, which passes each loopback
 * connection to a blocking thread for a single request and then closes it. That request is parsed,
 * its hex address decoded and checked against the allowed hosts, and the upstream answer is
 * streamed on, except that playlists are held back and rewritten and redirects are pointed at the
 * proxy again. The set of allowed hosts is shared between threads under a mutex, and a stream's
 * host has to be added before its addresses are requested, unless it is a YouTube media host.
 */
#include "media/hlsproxy.h"

#include "base/common.h"
#include "net/net.h"
#include "base/runtime.h"
#include "base/socket_wait.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

namespace vernair::hls {

namespace {

// Tested before each read, so the buffer may pass this by what one read brings in.
constexpr size_t kMaxHead = 16 * 1024;
// 8,388,608 bytes. A playlist has to be complete in memory before it can be rewritten; other
// bodies are streamed and do not count against this.
constexpr size_t kMaxPlaylist = size_t{8} << 20;
// The interface server's limits (kRequestLimit, kSendLimit): each piece of an answer has to
// leave within kSendLimit, not the whole answer, since a player reads at its own pace.

using Clock = std::chrono::steady_clock;

// Playback needs a handful of parallel requests; more than this is not a player.
constexpr int kMaxConnections = 12;

// Scheme, host and port of an address. The strings may be partly filled when ok is false, so test
// ok before using them or key().
struct Authority {
  bool ok = false;
  std::string scheme, host, port;
  std::string key() const { return scheme + "://" + host + ":" + port; }
};

Authority authority_of(const std::string& url) {
  Authority a;
  CURLU* u = curl_url();
  if (!u) return a;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
      char* v = nullptr;
      bool ok = curl_url_get(u, part, &v, flags) == CURLUE_OK && v;
      if (ok) out = v;
      // libcurl allocates the string, so it is copied into out first and freed here on success and
      // failure alike; curl_free accepts null.
      curl_free(v);
      return ok;
    };
    a.ok = get(CURLUPART_SCHEME, a.scheme, 0) && get(CURLUPART_HOST, a.host, 0) &&
           get(CURLUPART_PORT, a.port, CURLU_DEFAULT_PORT);
    a.scheme = to_lower_ascii(a.scheme);
    a.host = to_lower_ascii(a.host);
    if (a.scheme != "http" && a.scheme != "https") a.ok = false;
  }
  curl_url_cleanup(u);
  return a;
}

// Guards g_allowed, which request threads read while other callers may add to it. Entries are not
// removed, so a host stays allowed for the life of the process.
std::mutex g_allow_mutex;
std::set<std::string> g_allowed;

bool is_youtube_media_host(const Authority& a) {
  // The leading dot matters: "r1.googlevideo.com" matches, "notgooglevideo.com" does not. The bare
  // domain fails the size test as well.
  static const std::string suffix = ".googlevideo.com";
  bool host = a.host.size() > suffix.size() && a.host.compare(a.host.size() - suffix.size(), suffix.size(), suffix) == 0;
  bool port = (a.scheme == "https" && a.port == "443") || (a.scheme == "http" && a.port == "80");
  return host && port;
}

bool is_playlist(const HttpResponse& r, const std::string& url) {
  auto it = r.headers.find("content-type");
  if (it != r.headers.end() && to_lower_ascii(it->second).find("mpegurl") != std::string::npos) return true;
  // The query and fragment are cut off first, so "/seg.ts?from=a.m3u8" is not taken for a
  // playlist.
  std::string path = url.substr(0, url.find_first_of("?#"));
  return path.size() >= 5 && to_lower_ascii(path.substr(path.size() - 5)) == ".m3u8";
}

// ---- the connection ----

class Conn {
 public:
  // The descriptor is borrowed; Server::handle closes the socket after the request.
  explicit Conn(int fd) : fd_(fd) {}

  // Each call starts a new deadline, so a long body sent in many chunks may take longer than
  // kSendLimit in total.
  bool send_all(std::string_view data) {
    return vernair::send_all(fd_, data.data(), data.size(), Clock::now() + kSendLimit);
  }

  // The request head up to the blank line; nullopt when the client sends none in time.
  std::optional<std::string> read_head() {
    std::string buf;
    // One deadline covers the whole head, so a client that trickles bytes does not extend it.
    const auto deadline = Clock::now() + kRequestLimit;
    while (buf.find("\r\n\r\n") == std::string::npos) {
      if (buf.size() > kMaxHead) return std::nullopt;
      if (!receive_more(fd_, buf, deadline)) return std::nullopt;
    }
    // Bytes after the blank line are dropped. The methods served here need no request body.
    return buf.substr(0, buf.find("\r\n\r\n"));
  }

 private:
  int fd_;
};

const char* reason_of(long status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// hls.js reads through XHR from the interface's origin.
const char* kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Expose-Headers: Content-Length, Content-Range, Accept-Ranges\r\n";

// Every answer says "Connection: close", which also marks the end of a body sent without a
// Content-Length.
std::string head_text(long status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string h = fmt("HTTP/1.1 {} {}\r\n", status, reason_of(status));
  for (auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  h += kCors;
  h += "Connection: close\r\n\r\n";
  return h;
}

void send_simple(Conn& c, long status, const std::string& text) {
  c.send_all(head_text(status, {{"Content-Type", "text/plain; charset=utf-8"},
                                {"Content-Length", std::to_string(text.size())}}) +
             text);
}

struct Request {
  std::string method, target, range;
};

// For "GET /p?u=6162 HTTP/1.1" the spaces are at 3 and 13, giving the method "GET" and the
// 9-character target "/p?u=6162". A first line with fewer than two spaces gives nullopt. Range is
// the one header kept; if it is repeated, the last one wins.
std::optional<Request> parse_head(const std::string& head) {
  Request r;
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t a = line.find(' ');
  size_t b = a == std::string::npos ? std::string::npos : line.find(' ', a + 1);
  if (b == std::string::npos) return std::nullopt;
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string h = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    if (to_lower_ascii(trim(h.substr(0, colon))) == "range") r.range = trim(h.substr(colon + 1));
  }
  return r;
}

// The upstream address of "/p?u=<hex>".
std::optional<std::string> upstream_of(const std::string& target) {
  if (target.rfind("/p?", 0) != 0) return std::nullopt;
  std::string query = target.substr(3);
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string_view part(query.data() + start, amp - start);
    // The first "u=" decides, even when its hex is malformed; later ones are not tried.
    if (part.substr(0, 2) == "u=") return hex_decode(part.substr(2));
    start = amp + 1;
  }
  return std::nullopt;
}

// Handles one request from head to answer. The caller owns fd and closes it, so every early return
// here simply ends the exchange.
void serve(int fd, const std::string& base) {
  Conn c(fd);
  auto head = c.read_head();
  if (!head) return;
  auto req = parse_head(*head);
  if (!req) return send_simple(c, 400, "bad request");
  if (req->method == "OPTIONS") {
    c.send_all(head_text(204, {{"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                               {"Access-Control-Allow-Headers", "Range"},
                               {"Content-Length", "0"}}));
    return;
  }
  if (req->method != "GET" && req->method != "HEAD") return send_simple(c, 405, "method not allowed");
  if (req->target.rfind("/p?", 0) != 0) return send_simple(c, 404, "not found");
  auto url = upstream_of(req->target);
  if (!url) return send_simple(c, 400, "bad address");
  // This check has to come before the upstream request is built, because the address is whatever
  // the client put in the query.
  if (!may_fetch(*url)) return send_simple(c, 403, "address not allowed");

  HttpRequest up;
  up.method = req->method;
  up.url = *url;
  if (!req->range.empty()) up.headers.emplace_back("Range", req->range);
  // Each hop of a redirect comes back through the proxy and is checked again.
  up.options.follow_redirects = false;
  up.options.max_body = 0;

  // Set by the callbacks during http_request and read after it returns. head_sent means the status
  // line is already out, so no other answer may follow.
  bool head_sent = false, playlist = false, redirect = false, client_gone = false, too_big = false;
  std::string buffered;
  up.on_head = [&](const HttpResponse& r) {
    // A 3xx without a Location, such as 304, is not a redirect here and is passed on like any
    // other answer.
    if (r.status >= 300 && r.status < 400 && r.headers.count("location")) {
      redirect = true;
      return;
    }
    if (r.status >= 200 && r.status < 300 && is_playlist(r, *url)) {
      playlist = true;
      return;
    }
    std::vector<std::pair<std::string, std::string>> hs;
    // Just these headers are copied. The CORS headers come from head_text, so upstream ones cannot
    // clash with them.
    for (const char* name : {"content-type", "content-range", "accept-ranges", "cache-control", "last-modified", "etag"})
      if (auto it = r.headers.find(name); it != r.headers.end()) hs.emplace_back(name, it->second);
    // A body the client decompressed no longer has the announced length.
    if (!r.headers.count("content-encoding"))
      if (auto it = r.headers.find("content-length"); it != r.headers.end()) hs.emplace_back("content-length", it->second);
    head_sent = true;
    if (!c.send_all(head_text(r.status, hs))) client_gone = true;
  };
  up.on_chunk = [&](std::string_view data) {
    if (redirect) return true;
    if (playlist) {
      // Measured before appending, so the buffer never grows past the limit.
      if (buffered.size() + data.size() > kMaxPlaylist) {
        too_big = true;
        return false;
      }
      buffered.append(data);
      return true;
    }
    // A HEAD answer has no body to forward; false reports that the client has gone.
    if (client_gone || req->method == "HEAD") return !client_gone;
    if (!c.send_all(data)) client_gone = true;
    return !client_gone;
  };

  HttpResponse r;
  try {
    r = http_request(up);
  } catch (const std::exception& e) {
    // Once the head is out the status can no longer change, so a later failure just ends the
    // connection.
    if (!head_sent) send_simple(c, 502, e.what());
    return;
  }
  // The second half recognises a redirect from the final response when on_head did not flag it.
  if (redirect || (!head_sent && !playlist && r.status >= 300 && r.status < 400 && r.headers.count("location"))) {
    auto next = resolve_url(r.url.empty() ? *url : r.url, r.headers["location"]);
    if (!next) return send_simple(c, 502, "bad redirect");
    c.send_all(head_text(r.status, {{"Location", base + "/p?u=" + hex_encode(*next)}, {"Content-Length", "0"}}));
    return;
  }
  if (playlist) {
    if (too_big) return send_simple(c, 502, "playlist too large");
    std::string body = rewrite_playlist(buffered, *url, base);
    std::string type = "application/vnd.apple.mpegurl";
    // The length is that of the rewritten text, since proxied addresses differ in length from the
    // original references.
    c.send_all(head_text(r.status, {{"Content-Type", type}, {"Content-Length", std::to_string(body.size())},
                                    {"Cache-Control", "no-cache"}}) +
               (req->method == "HEAD" ? std::string() : body));
    return;
  }
  // Reached with no head sent when on_head did not run; the client still gets the status, with an
  // empty body.
  if (!head_sent) c.send_all(head_text(r.status, {{"Content-Length", "0"}}));
}

// ---- the server ----

struct Server {
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::string base;
  // Changed on the blocking threads, hence atomic.
  std::atomic<int> active{0};

  void accept_next() {
    // Each accept gets its own socket. The handler's copy of the shared_ptr keeps it alive while
    // the accept is pending, and handle passes it on to the blocking task.
    auto sock = std::make_shared<asio::ip::tcp::socket>(runtime::io());
    acceptor->async_accept(*sock, [this, sock](const asio::error_code& ec) {
      // An aborted accept ends the loop; after other errors the next accept is still queued, so
      // one failed connection does not stop the server.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) handle(sock);
      accept_next();
    });
  }

  void handle(std::shared_ptr<asio::ip::tcp::socket> sock) {
    asio::error_code ec;
    auto peer = sock->remote_endpoint(ec);
    if (ec || !peer.address().is_loopback()) {
      sock->close(ec);
      return;
    }
    // Serving waits on the client and on upstream, so it runs on a blocking thread and leaves the
    // io thread free to accept.
    runtime::post_blocking([this, sock] {
      int fd = sock->native_handle();
      // fetch_add returns the count before this connection: the twelfth sees 11 and is served, the
      // thirteenth sees 12 and gets a 503. Both paths reach the fetch_sub below.
      if (active.fetch_add(1) >= kMaxConnections) {
        Conn c(fd);
        send_simple(c, 503, "busy");
      } else {
        // Exceptions stop here so that the count is lowered and the socket closed after a failed
        // request too.
        try {
          serve(fd, base);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "Vernair: HLS proxy request failed: %s\n", e.what());
        }
      }
      active.fetch_sub(1);
      asio::error_code ignored;
      sock->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      sock->close(ignored);
    });
  }
};

// Started once, even when several threads call at the same time. The object is never freed,
// because pending handlers hold its this pointer. If binding fails, the exception leaves the
// static unset and the next call tries again.
Server& server() {
  static Server* s = [] {
    auto* srv = new Server;
    try {
      // Port 0 lets the system pick a free port, which is read back below.
      asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
      srv->acceptor = std::make_unique<asio::ip::tcp::acceptor>(runtime::io(), ep);
    } catch (const std::exception& e) {
      delete srv;
      fail(fmt("无法启动本地视频代理：{}", e.what()));
    }
    // base has to be set before accept_next, because request threads read it without a lock.
    srv->base = fmt("http://127.0.0.1:{}", srv->acceptor->local_endpoint().port());
    srv->accept_next();
    return srv;
  }();
  return *s;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes above 127 give an index from 0 to 15 after the shift. "h:" becomes
  // "683a".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "68" gives 6 * 16 + 8 = 104, the letter h. Any byte value can result, including NUL.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  // Setting a URL on a handle that already holds one makes libcurl resolve a relative reference
  // against it, so base must be set first.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &v, 0) == CURLUE_OK && v) out = std::string(v);
    curl_free(v);
  }
  curl_url_cleanup(u);
  if (out && !authority_of(*out).ok) return std::nullopt;
  return out;
}

std::string rewrite_playlist(std::string_view text, const std::string& playlist_url, const std::string& proxy_base) {
  auto through = [&](const std::string& ref) -> std::string {
    auto abs = resolve_url(playlist_url, ref);
    return abs ? proxy_base + "/p?u=" + hex_encode(*abs) : ref;
  };
  std::string out;
  out.reserve(text.size() * 2);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool has_nl = end != std::string_view::npos;
    if (!has_nl) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    // Lines ending in CR LF come out with LF alone.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    if (t.empty()) {
      out += line;
    } else if (t[0] != '#') {
      out += through(t);
    } else if (t.rfind("#EXT", 0) == 0) {
      // Tags name their resources in URI="..." attributes (keys, maps, renditions).
      std::string rewritten;
      size_t pos = 0;
      for (;;) {
        size_t at = line.find("URI=\"", pos);
        if (at == std::string::npos) break;
        // URI=" is five characters long, so vstart is the first character of the value.
        size_t vstart = at + 5;
        size_t vend = line.find('"', vstart);
        if (vend == std::string::npos) break;
        rewritten += line.substr(pos, vstart - pos);
        rewritten += through(line.substr(vstart, vend - vstart));
        // Continues at the closing quote, which the next copied piece brings along. The loop thus
        // handles several URI attributes in one tag.
        pos = vend;
      }
      // Copies what follows the last value, or the whole line when it has no complete URI
      // attribute.
      rewritten += line.substr(pos);
      out += rewritten;
    } else {
      out += line;
    }
    if (has_nl) out += '\n';
  }
  return out;
}

void allow_stream_host(const std::string& url) {
  Authority a = authority_of(url);
  if (!a.ok) return;
  std::lock_guard g(g_allow_mutex);
  g_allowed.insert(a.key());
}

bool may_fetch(const std::string& url) {
  Authority a = authority_of(url);
  if (!a.ok) return false;
  if (is_youtube_media_host(a)) return true;
  std::lock_guard g(g_allow_mutex);
  return g_allowed.count(a.key()) > 0;
}

// The reference stays valid for the whole process, and so does the port in the address, so proxy
// addresses handed out earlier keep working.
std::string proxy_base() { return server().base; }

std::string proxy_url(const std::string& upstream) { return proxy_base() + "/p?u=" + hex_encode(upstream); }

}  // namespace vernair::hls
