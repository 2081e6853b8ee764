#include "shell/ota.h"

#include "shell/embed_page.h"

#include "base/common.h"
#include "base/socket_wait.h"
#include "shell/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace vernair {

namespace fs = std::filesystem;

// ---- embedded files ----

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_digit(s[i + 1]), l = hex_digit(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

namespace {

// The embedded files are read once per page load, then only the web view's cache holds
// them: the pages wholly inside a file's bytes leave this process's memory again. Paging
// out keeps their contents whatever memory they are (the linked table's are read-only pages
// of the executable, read back from the file at the next load).
void page_out(std::string_view bytes) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
}

std::optional<UiAsset> asset_of(const EmbeddedFile& f) {
  UiAsset a;
  a.bytes.assign(f.bytes.data(), f.bytes.size());
  page_out(f.bytes);
  a.mime = bundle_content_type(f.path);
  if (a.mime == "text/html") a.csp = kPageCsp;
  return a;
}

}  // namespace

std::optional<UiAsset> lookup_embedded(const std::vector<EmbeddedFile>& table, std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.back() == '/') p.pop_back();
  p = lossy_utf8(percent_decode(p));
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";
  std::string key = "/" + p;
  auto find = [&](const std::string& k) -> const EmbeddedFile* {
    for (const auto& f : table)
      if (f.path == k) return &f;
    return nullptr;
  };
  for (const std::string& k : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (const EmbeddedFile* f = find(k)) return asset_of(*f);
  }
  return std::nullopt;
}

std::string bundle_content_type(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},         {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},           {"json", "application/json"},  {"webmanifest", "application/json"},
      {"svg", "image/svg+xml"},      {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"webp", "image/webp"},        {"ico", "image/x-icon"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},  {"wav", "audio/wav"},          {"mp3", "audio/mpeg"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return "application/octet-stream";
}

// ---- served bundle ----


// ---- one request ----

namespace {

std::optional<std::string> read_whole(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// True when `p` (after following links) lies inside `root`.
bool inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(root, ec);
  if (ec) return false;
  auto c = fs::canonical(p, ec);
  if (ec) return false;
  auto rit = r.begin(), cit = c.begin();
  for (; rit != r.end(); ++rit, ++cit)
    if (cit == c.end() || *rit != *cit) return false;
  return true;
}

UiResponse serve_from_folder(const fs::path& folder, std::string path) {
  UiResponse not_found;
  size_t lead = path.find_first_not_of('/');
  path = lead == std::string::npos ? "" : path.substr(lead);
  if (path.empty()) path = "index.html";
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return not_found;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return not_found;
    start = end + 1;
  }
  fs::path file = folder / path;
  // A link inside an unpacked bundle must not reach files outside it.
  if (!inside(folder, file)) return not_found;
  auto bytes = read_whole(file);
  if (!bytes) return not_found;
  UiResponse r;
  r.status = 200;
  std::string type = bundle_content_type(path);
  r.headers.emplace_back("Content-Type", type);
  r.headers.emplace_back("Cache-Control", "no-cache");
  if (type == "text/html") r.headers.emplace_back("Content-Security-Policy", kPageCsp);
  r.body = std::move(*bytes);
  return r;
}

}  // namespace

namespace {

// Same time whatever the guess, so the secret cannot be found a byte at a time.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

constexpr std::string_view kMediaPrefix = "/media/";

std::string media_type(const fs::path& file) {
  std::string ext = to_lower_ascii(file.extension().string());
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"},  {".mp4", "video/mp4"},  {".m4v", "video/mp4"},
      {".aac", "audio/aac"},  {".ogg", "audio/ogg"},  {".oga", "audio/ogg"},  {".opus", "audio/ogg"},
      {".wav", "audio/wav"},  {".flac", "audio/flac"}, {".webm", "video/webm"}, {".weba", "audio/webm"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return "application/octet-stream";
}

// A wrong secret, a name outside the downloads and a missing file all answer the same 404.
UiResponse serve_media(std::string_view rest, const MediaFiles& media, std::string_view range_header) {
  UiResponse not_found;
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return not_found;
  if (media.secret.empty() || !same_secret(rest.substr(0, slash), media.secret)) return not_found;
  auto downloads = media.downloads ? media.downloads() : std::nullopt;
  if (!downloads) return not_found;
  auto file = asset_file(*downloads, rest.substr(slash + 1));
  if (!file) return not_found;
  std::error_code ec;
  uint64_t size = fs::file_size(*file, ec);
  if (ec) return not_found;
  UiResponse r;
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Cache-Control", "no-store");
  ByteRange range = parse_range(range_header, size);
  if (range.kind == ByteRange::Unsatisfiable) {
    r.status = 416;
    r.headers.emplace_back("Content-Range", fmt("bytes */{}", size));
    return r;
  }
  r.headers.emplace_back("Content-Type", media_type(*file));
  r.file = *file;
  if (range.kind == ByteRange::Part) {
    r.status = 206;
    r.file_offset = range.start;
    r.file_length = range.end - range.start + 1;
    r.headers.emplace_back("Content-Range", fmt("bytes {}-{}/{}", range.start, range.end, size));
  } else {
    r.status = 200;
    r.file_length = size;
  }
  return r;
}

UiResponse serve_file(const std::string& path, const UiServeDir& dir, const AssetLookup& lookup) {
  if (auto folder = dir.get()) return serve_from_folder(*folder, path);
  UiResponse r;
  auto asset = lookup ? lookup(path) : std::nullopt;
  if (!asset) return r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", asset->mime);
  r.headers.emplace_back("Cache-Control", "no-cache");
  if (asset->csp) r.headers.emplace_back("Content-Security-Policy", *asset->csp);
  r.body = std::move(asset->bytes);
  return r;
}

}  // namespace

UiResponse serve_ui_request(const std::string& target, const UiServeDir& dir, const AssetLookup& lookup,
                            std::string_view host, const MediaFiles* media, std::string_view range) {
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (path.starts_with(kMediaPrefix)) {
    if (!media) return UiResponse{};
    return serve_media(std::string_view(path).substr(kMediaPrefix.size()), *media, range);
  }
  UiResponse r = serve_file(path, dir, lookup);
  if (r.status == 200 && is_embed_template(r.body)) return serve_embed_page(host, std::move(r.body));
  return r;
}

// ---- the server ----

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr long long kMaxBodyBytes = 1 << 20;
constexpr int kMaxConnections = 64;
// The server stays on plain sockets; bench/ui_server_bench sets it beside both server
// libraries at hand, serving the same answers. cpp-httplib 0.11 limits each read and write
// call only: 60 clients sending a byte every 2 s hold its pool of 8 threads, nothing is served
// for the whole 30 s of the load, and a blocked send to a client that never reads is not cut.
// libsoup 3.2's server has no time-out and no connection limit of its own; with GLib's
// socket time-out set on each connection it rides out that load, but on one main-loop thread
// it answers a tenth of the parallel index.html requests (9k/s against 94k/s) and a third of
// the parallel 1 MiB ones, and the number of connections stays unbounded.
// A local client that sends slowly or never reads must not keep a thread for ever: a request
// (waiting for it included) has to arrive within kRequestLimit, an answer has to leave
// within kSendLimit, and no connection lives longer than kConnectionLimit.
constexpr auto kConnectionLimit = std::chrono::minutes(5);

using Clock = std::chrono::steady_clock;

std::mutex g_listeners_mutex;
std::vector<int> g_listeners;
std::atomic<int> g_connections{0};

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 416: return "Range Not Satisfiable";
    default: return "Not Found";
  }
}

struct Shared {
  AssetLookup lookup;
  std::shared_ptr<UiServeDir> dir;
  std::shared_ptr<const MediaFiles> media;
};

// Sends part of a file in small pieces. A media element reads at its own pace (and stops
// reading while paused), so each piece, not the whole answer, has to leave in time.
bool send_file(int fd, const fs::path& path, uint64_t offset, uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return false;
  char chunk[64 * 1024];
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, sizeof chunk));
    in.read(chunk, static_cast<std::streamsize>(want));
    size_t got = static_cast<size_t>(in.gcount());
    // The file shrank under us: the length already went out, so the answer cannot be mended.
    if (got == 0) return false;
    if (!send_all(fd, chunk, got, Clock::now() + kSendLimit)) return false;
    length -= got;
  }
  return true;
}

// One connection: HTTP/1.1 requests one after another until the peer closes, asks to
// close, runs out of time or sends something this server does not take.
void serve_connection(int fd, std::shared_ptr<Shared> shared) {
  const auto connection_end = Clock::now() + kConnectionLimit;
  auto until = [&](auto limit) { return std::min(connection_end, Clock::now() + limit); };
  std::string buf;
  for (;;) {
    size_t head_end;
    const auto request_end = until(kRequestLimit);
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes) goto done;
      if (!receive_more(fd, buf, request_end)) goto done;
    }
    {
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      size_t sp1 = line.find(' ');
      size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
      if (sp2 == std::string::npos) goto done;
      std::string method = line.substr(0, sp1);
      std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string version = line.substr(sp2 + 1);
      bool keep_alive = version == "HTTP/1.1";
      long long body_len = 0;
      bool chunked = false;
      std::string range;
      std::string host;
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string name = to_lower_ascii(h.substr(0, colon));
        std::string value = trim(h.substr(colon + 1));
        if (name == "content-length") {
          try {
            body_len = std::stoll(value);
          } catch (...) {
            goto done;
          }
        } else if (name == "range") {
          range = value;
        } else if (name == "transfer-encoding") {
          chunked = true;
        } else if (name == "host") {
          host = value;
        } else if (name == "connection") {
          std::string v = to_lower_ascii(value);
          if (v.find("close") != std::string::npos) keep_alive = false;
          else if (v.find("keep-alive") != std::string::npos) keep_alive = true;
        }
      }
      if (body_len < 0 || body_len > kMaxBodyBytes) goto done;
      // Bodies are not read by anything here; drop them so the next request starts clean.
      while (static_cast<long long>(buf.size()) < body_len)
        if (!receive_more(fd, buf, request_end)) goto done;
      buf.erase(0, static_cast<size_t>(body_len));
      if (chunked) keep_alive = false;

      UiResponse r = serve_ui_request(target, *shared->dir, shared->lookup, host, shared->media.get(), range);
      std::string out = fmt("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      out += fmt("Content-Length: {}\r\n", r.file ? r.file_length : r.body.size());
      if (!keep_alive) out += "Connection: close\r\n";
      out += "\r\n";
      const auto send_end = until(kSendLimit);
      bool sent = send_all(fd, out.data(), out.size(), send_end);
      if (sent && method != "HEAD") {
        if (r.file) sent = send_file(fd, *r.file, r.file_offset, r.file_length);
        else sent = send_all(fd, r.body.data(), r.body.size(), send_end);
      }
      if (!sent || !keep_alive) goto done;
    }
  }
done:
  ::close(fd);
  g_connections.fetch_sub(1);
}

void accept_loop(int listener, std::shared_ptr<Shared> shared) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;  // the listener was closed
    }
    if (g_connections.fetch_add(1) >= kMaxConnections) {
      g_connections.fetch_sub(1);
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread(serve_connection, fd, shared).detach();
    } catch (const std::exception&) {
      ::close(fd);
      g_connections.fetch_sub(1);
    }
  }
}

// Binds and listens; answers the socket or -1 with errno kept.
int bind_listener(bool v6, uint16_t port) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a restarted process take the port back while old connections linger; a port
  // another program listens on still answers "address in use".
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0) rc = ::listen(fd, 64);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

UiServerStart start_ui_server(AssetLookup lookup, std::shared_ptr<UiServeDir> dir, uint16_t first_port,
                              int port_count, std::shared_ptr<const MediaFiles> media) {
  std::vector<int> kept;
  UiServerStart out;
  out.port = first_port;
  for (int i = 0; i < port_count && kept.empty(); ++i) {
    uint16_t p = static_cast<uint16_t>(first_port + i);
    int v4 = bind_listener(false, p);
    if (v4 < 0) continue;
    int v6 = bind_listener(true, p);
    if (v6 >= 0) {
      kept = {v4, v6};
    } else if (errno == EADDRINUSE) {
      ::close(v4);
      continue;
    } else {
      kept = {v4};
    }
    out.port = p;
  }
  if (kept.empty()) {
    std::fprintf(stderr, "Vernair: no free port for the interface near %u\n", static_cast<unsigned>(first_port));
    out.port = first_port;
    return out;
  }
  if (out.port != first_port)
    std::fprintf(stderr, "Vernair: port %u is taken by another program; using %u\n",
                 static_cast<unsigned>(first_port), static_cast<unsigned>(out.port));

  auto shared = std::make_shared<Shared>(Shared{std::move(lookup), std::move(dir), std::move(media)});
  for (int fd : kept) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::close(fd);
      continue;
    }
    try {
      std::thread(accept_loop, fd, shared).detach();
    } catch (const std::exception&) {
      ::close(fd);
      continue;
    }
    std::lock_guard g(g_listeners_mutex);
    g_listeners.push_back(fd);
    out.bound = true;
  }
  return out;
}

void stop_ui_servers() {
  std::lock_guard g(g_listeners_mutex);
  for (int fd : g_listeners) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  g_listeners.clear();
}

}  // namespace vernair
