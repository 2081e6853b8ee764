// Compares the interface's loopback server with the same answers served through two HTTP
// server libraries (cpp-httplib, libsoup 3), and the HLS proxy's streaming path with theirs.
// Each server runs in a child process of its own so memory figures do not mix.
// Prints figures only.

#include "media/hlsproxy.h"
#include "shell/ota.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace vernair;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the number after the first line that starts with key, in the kB the kernel prints:
// "VmRSS:   5120 kB" gives 5120, as atol skips the blanks. The result is -1 when no line matches.
long rss_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Returns a blocking descriptor that the caller must close, or -1 when the connection is refused.
int connect_v4(uint16_t port, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // This has to come before connect, because the receive window is negotiated from it in the
  // handshake. With 0 the system default stays.
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int one = 1;
  // Without this, small writes could be held back while earlier data is unacknowledged, which
  // would add to the measured times.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One answer on a kept-alive connection: status and body length, or status -1.
struct Answer {
  // request sets this last, so -1 also covers an answer that broke off or timed out halfway
  // through its body.
  int status = -1;
  size_t body = 0;
  bool ranged = false;
};

// done() is tested before the first read, so bytes already left in buf can satisfy it without
// touching the socket. The time-out restarts with every wait: an answer that drips in may take far
// longer than timeout_ms in total.
bool recv_until(int fd, std::string& buf, int timeout_ms, const std::function<bool()>& done) {
  char chunk[65536];
  while (!done()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed and a negative value means an error; either way the condition can
    // no longer be met.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly one answer, so the connection can carry the next request. extra must be empty or
// whole header lines ending in CRLF, because the blank line that ends the head follows it
// directly. After a status of -1 the connection may be in the middle of an answer, so callers
// close it.
Answer request(int fd, const std::string& path, const std::string& extra = "", int timeout_ms = 5000) {
  Answer a;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole process.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return a;
  std::string buf;
  size_t head_end = std::string::npos;
  if (!recv_until(fd, buf, timeout_ms, [&] { return (head_end = buf.find("\r\n\r\n")) != std::string::npos; }))
    return a;
  std::string head = buf.substr(0, head_end);
  // Header names are case-insensitive, so the head is lowered once and plain find works for each
  // server's spelling.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t want = 0;
  bool chunked = head.find("transfer-encoding: chunked") != std::string::npos;
  // 15 is the length of "content-length:", and stoul skips the blank after it. With neither this
  // header nor chunked encoding, want stays 0 and the body counts as empty.
  if (auto at = head.find("content-length:"); at != std::string::npos) want = std::stoul(head.substr(at + 15));
  a.ranged = head.find("content-range:") != std::string::npos;
  // What remains in buf is the part of the body that arrived together with the head.
  buf.erase(0, head_end + 4);
  if (chunked) {
    // Chunked body: sizes in hex, each chunk followed by CRLF, a zero chunk at the end.
    size_t total = 0;
    for (;;) {
      size_t eol;
      if (!recv_until(fd, buf, timeout_ms, [&] { return (eol = buf.find("\r\n")) != std::string::npos; })) return a;
      // Traced with "5", CRLF, "hello", CRLF, "0", CRLF, CRLF: the first pass reads n = 5 and
      // waits for 7 bytes, the second reads n = 0, takes the last CRLF and stops, giving a body of
      // 5.
      size_t n = std::stoul(buf.substr(0, eol), nullptr, 16);
      buf.erase(0, eol + 2);
      if (!recv_until(fd, buf, timeout_ms, [&] { return buf.size() >= n + 2; })) return a;
      // Chunks are dropped once counted, so a long chunked stream does not pile up in buf. A body
      // with a length is held until all of it has come.
      buf.erase(0, n + 2);
      total += n;
      if (n == 0) break;
    }
    a.body = total;
  } else {
    if (!recv_until(fd, buf, timeout_ms, [&] { return buf.size() >= want; })) return a;
    a.body = want;
  }
  // "HTTP/1.1 " is nine characters, so the three digits of the status start at index 9.
  a.status = std::stoi(head.substr(9, 3));
  return a;
}

// The defaults are what load returns when not one request succeeded.
struct Load {
  double per_second = 0, p50_ms = 0, p99_ms = 0;
  int status = -1;
  size_t body = 0;
  bool ranged = false;
};

// `clients` kept-alive connections asking for `path` one after another for `seconds`.
Load load(uint16_t port, const std::string& path, const std::string& extra, int clients, double seconds) {
  // Each thread writes only to its own slot, and the outer vectors keep their size while threads
  // run, so no lock is needed.
  std::vector<std::vector<double>> lat(clients);
  std::vector<Answer> last(clients);
  std::vector<std::thread> ts;
  // The deadline is tested between requests, so one under way at the end is still finished and
  // counted.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&, i] {
      int fd = connect_v4(port);
      while (fd >= 0 && Clock::now() < end) {
        auto t = Clock::now();
        Answer a = request(fd, path, extra);
        // Servers may end a kept-alive connection, as the one in run_httplib does after 100
        // requests. The failed attempt gives no latency sample, and the client goes on with a new
        // connection; if that fails too, fd is -1 and the thread ends.
        if (a.status < 0) {
          close(fd);
          fd = connect_v4(port);
          continue;
        }
        lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        last[i] = a;
      }
      if (fd >= 0) close(fd);
    });
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Load r;
  if (all.empty()) return r;
  r.per_second = all.size() / seconds;
  // The percentiles are picked by index from the sorted samples: with 250 of them, p50 is at 125
  // and p99 at 247.
  r.p50_ms = all[all.size() / 2];
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.status = last[0].status;
  r.body = last[0].body;
  r.ranged = last[0].ranged;
  return r;
}

// The slow-client load of the server's own test: 4 clients ask for 16 MiB and never read,
// 60 send a request one byte every 2 s. Answers seconds until a normal client is served.
void slow_clients(uint16_t port) {
  std::vector<int> never_read, trickle;
  for (int i = 0; i < 4; ++i) {
    // The tiny receive buffer fills at once, so the server's send stalls with nearly all of the 16
    // MiB still to go.
    int fd = connect_v4(port, 4096);
    const std::string req = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (fd >= 0) send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    never_read.push_back(fd);
  }
  for (int i = 0; i < 60; ++i) trickle.push_back(connect_v4(port));
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // The request is 35 bytes long, so at 2 s each it would take about 70 s. That is longer than
    // the 30 s of probing below, so no trickling client completes its request in that time.
    for (size_t at = 0; !stop && at < req.size(); ++at) {
      for (int fd : trickle)
        if (fd >= 0) send(fd, &req[at], 1, MSG_NOSIGNAL);
      // The 2 s pause is cut into 20 short sleeps so that stop is noticed within about 100 ms.
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto t0 = Clock::now();
  double first = -1;
  int probes = 0, served = 0;
  long peak = 0;
  // Each probe uses a new connection, so it also has to be accepted while the slow clients hold
  // theirs. first keeps the time of the first success, and served against probes tells whether
  // service lasted.
  while (Clock::now() - t0 < std::chrono::seconds(30)) {
    int fd = connect_v4(port);
    ++probes;
    if (fd >= 0) {
      Answer a = request(fd, "/", "", 1000);
      close(fd);
      if (a.status == 200) {
        ++served;
        if (first < 0) first = std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
    peak = std::max(peak, rss_kib("VmRSS:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The thread must be joined before the trickle descriptors are closed, since it still sends on
  // them.
  stop = true;
  trickler.join();
  // What the never-reading clients still get after 30 s: a cut answer ends early.
  size_t left = 0;
  int ended = 0;
  for (int fd : never_read) {
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A full second of silence means the connection is still open, so it does not count as cut
      // off. Only a close or an error from the server's side does.
      if (poll(&p, 1, 1000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ++ended;
        break;
      }
      left += static_cast<size_t>(n);
    }
    close(fd);
  }
  for (int fd : trickle) close(fd);
  if (first < 0)
    std::printf("  slow clients: normal client never served in 30 s (%d/%d probes)\n", served, probes);
  else
    std::printf("  slow clients: normal client served after %.1f s (%d/%d probes), RSS peak %ld KiB\n", first, served,
                probes, peak);
  std::printf("  never-reading clients: %d/4 cut off within 30 s\n", ended);
}

// Expects a server that already listens. The slow clients come last because their stuck
// connections would disturb the throughput figures.
void measure(const char* name, uint16_t port) {
  std::printf("%s (port %u)\n", name, port);
  // The load threads run in the same process as the server, so the memory figures include both.
  long before = rss_kib("VmRSS:");
  for (auto [label, path, extra, clients] :
       {std::tuple{"index.html, 1 client", "/", "", 1}, std::tuple{"index.html, 8 clients", "/", "", 8},
        std::tuple{"1 MiB asset, 1 client", "/assets/one.bin", "", 1},
        std::tuple{"1 MiB asset, 8 clients", "/assets/one.bin", "", 8},
        std::tuple{"1 MiB asset, Range 64 KiB", "/assets/one.bin", "Range: bytes=0-65535\r\n", 4}}) {
    Load l = load(port, path, extra, clients, 2.0);
    std::printf("  %-26s %8.0f req/s  p50 %6.3f ms  p99 %6.3f ms  status %d, %zu bytes%s\n", label, l.per_second,
                l.p50_ms, l.p99_ms, l.status, l.body, l.ranged ? " (ranged)" : "");
  }
  std::printf("  RSS after load: %ld KiB (+%ld)\n", rss_kib("VmRSS:"), rss_kib("VmRSS:") - before);
  slow_clients(port);
  std::fflush(stdout);
}

// ---- the servers ----

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one and getsockname reads it back. The
  // socket is closed before returning so that a server can bind the number itself.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void run_own(const fs::path& bundle) {
  auto s = start_ui_server(nullptr, std::make_shared<UiServeDir>(bundle), free_port(), 1);
  measure("hand-written (plain sockets, thread per connection, 64 max)", s.port);
}

void run_httplib(const fs::path& bundle) {
  auto dir = std::make_shared<UiServeDir>(bundle);
  httplib::Server srv;
  // The tightest limits the library offers: per read/write call, keep-alive count and wait.
  srv.set_read_timeout(10);
  srv.set_write_timeout(20);
  srv.set_keep_alive_timeout(5);
  srv.set_keep_alive_max_count(100);
  // Without it every small answer waits for the peer's delayed ACK (about 40 ms).
  srv.set_tcp_nodelay(true);
  srv.Get(".*", [dir](const httplib::Request& req, httplib::Response& res) {
    // Both libraries answer through the app's own serve_ui_request, so their runs differ in
    // transport and not in how an answer is made.
    UiResponse r = serve_ui_request(req.target, *dir, nullptr);
    res.status = r.status;
    std::string type = "application/octet-stream";
    // set_content takes the type as an argument and writes that header itself, so Content-Type is
    // kept apart from the copied ones.
    for (auto& [k, v] : r.headers)
      if (k == "Content-Type") type = v;
      else res.set_header(k.c_str(), v);
    if (r.status == 200) res.set_content(std::move(r.body), type.c_str());
  });
  uint16_t port = free_port();
  // The port is bound before the thread starts, so measure can connect at once without the ready
  // flag that the libsoup runs need.
  srv.bind_to_port("127.0.0.1", port);
  std::thread t([&] { srv.listen_after_bind(); });
  measure("cpp-httplib 0.11 (thread pool, read 10 s / write 20 s / keep-alive 5 s, no delay)", port);
  // stop makes listen_after_bind return; without it the join would wait forever.
  srv.stop();
  t.join();
}

// Runs on the loop thread. data is the UiServeDir owned by run_soup_with, which joins that thread
// before the object goes away.
void soup_handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* dir = static_cast<UiServeDir*>(data);
  GUri* uri = soup_server_message_get_uri(msg);
  std::string target = g_uri_get_path(uri);
  UiResponse r = serve_ui_request(target, *dir, nullptr);
  SoupMessageHeaders* hs = soup_server_message_get_response_headers(msg);
  for (auto& [k, v] : r.headers) soup_message_headers_replace(hs, k.c_str(), v.c_str());
  soup_server_message_set_status(msg, r.status, nullptr);
  if (r.status == 200) {
    // The body moves to the heap because libsoup sends it after this handler has returned. The
    // GBytes points into that string without copying and deletes it when the last reference goes;
    // the unref below gives up only the local one.
    auto* body = new std::string(std::move(r.body));
    GBytes* b = g_bytes_new_with_free_func(body->data(), body->size(),
                                           [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), b);
    g_bytes_unref(b);
  }
}

// GLib's own per-socket time-out: every wait on the socket (read or write) ends after it.
void soup_idle_timeout(SoupServer*, SoupServerMessage* msg, gpointer) {
  // The value is in seconds. The socket is reached through a message, so this runs per request and
  // sets the same value again on a kept-alive connection.
  if (GSocket* sock = soup_server_message_get_socket(msg)) g_socket_set_timeout(sock, 20);
}

// libsoup runs on one thread with its own main loop, while the calling thread drives the load.
void run_soup_with(const fs::path& bundle, bool idle_timeout) {
  UiServeDir dir(bundle);
  uint16_t port = free_port();
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::atomic<bool> ready{false};
  std::thread t([&] {
    // This must come before the server starts to listen, because its sources attach to the
    // thread's default context. Otherwise they would land in a context that this loop never runs.
    g_main_context_push_thread_default(ctx);
    SoupServer* srv = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_handler(srv, nullptr, soup_handler, &dir, nullptr);
    if (idle_timeout) g_signal_connect(srv, "request-started", G_CALLBACK(soup_idle_timeout), nullptr);
    GError* err = nullptr;
    if (!soup_server_listen_local(srv, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
      std::fprintf(stderr, "libsoup: %s\n", err->message);
      g_error_free(err);
    }
    // Set after the listen call so that measure does not connect too early. It is set after a
    // failed listen as well, so the waiting thread goes on.
    ready = true;
    g_main_loop_run(loop);
    soup_server_disconnect(srv);
    g_object_unref(srv);
    g_main_context_pop_thread_default(ctx);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  measure(idle_timeout ? "libsoup 3.2 + GSocket idle time-out 20 s set on request-started"
                       : "libsoup 3.2 (one GMainContext thread, no time-out or limit to set)",
          port);
  // Quitting from here is allowed. The server is then taken down on its own thread, and the join
  // keeps dir alive until that is done.
  g_main_loop_quit(loop);
  t.join();
}

void run_soup(const fs::path& bundle) { run_soup_with(bundle, false); }
void run_soup_idle(const fs::path& bundle) { run_soup_with(bundle, true); }

// ---- streaming a proxied body ----

constexpr size_t kStreamBytes = size_t{64} << 20;
// The stream is exactly 1,024 of these chunks. The libsoup feed below depends on a whole multiple,
// since it sends only full chunks.
constexpr size_t kChunk = 64 * 1024;

// Keeps the fastest of three rounds. The first-byte time printed is the one from that same round,
// not the lowest of the three.
void stream_figures(const char* name, uint16_t port, const std::string& path) {
  double best = 0, ttfb = 0;
  for (int i = 0; i < 3; ++i) {
    int fd = connect_v4(port);
    auto t = Clock::now();
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char b;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5000);
    // Only the arrival matters, so the byte is peeked at and the connection dropped with its body
    // unread. The full transfer is then timed on a fresh connection.
    recv(fd, &b, 1, MSG_PEEK);
    double first = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    close(fd);
    fd = connect_v4(port);
    t = Clock::now();
    Answer a = request(fd, path, "", 10000);
    double s = std::chrono::duration<double>(Clock::now() - t).count();
    close(fd);
    // A short or failed answer is left out, so three failures print 0. A full body in 0.5 s counts
    // as 128 MiB/s.
    if (a.body >= kStreamBytes && kStreamBytes / s > best) best = kStreamBytes / s, ttfb = first;
  }
  std::printf("  %-58s %7.0f MiB/s, first byte %.2f ms, RSS %ld KiB\n", name, best / (1 << 20), ttfb,
              rss_kib("VmRSS:"));
  std::fflush(stdout);
}

// The three measurements share one process and the upstream runs throughout, so each RSS figure
// includes what the earlier ones left behind.
void run_streams() {
  std::printf("streaming %zu MiB in %zu KiB chunks\n", kStreamBytes >> 20, kChunk >> 10);
  const std::string block(kChunk, 'v');
  // Upstream: cpp-httplib with a content provider, fetched through the HLS proxy.
  httplib::Server up;
  up.Get("/seg.ts", [&](const httplib::Request&, httplib::Response& res) {
    // The library calls this repeatedly with a growing offset until the full length is written.
    // That happens after the outer handler has returned, so it may refer only to things that live
    // longer, such as block.
    res.set_content_provider(kStreamBytes, "video/mp2t", [&](size_t offset, size_t, httplib::DataSink& sink) {
      sink.write(block.data(), std::min(kChunk, kStreamBytes - offset));
      return true;
    });
  });
  uint16_t up_port = free_port();
  up.bind_to_port("127.0.0.1", up_port);
  std::thread ut([&] { up.listen_after_bind(); });
  stream_figures("cpp-httplib content provider, direct", up_port, "/seg.ts");

  std::string url = "http://127.0.0.1:" + std::to_string(up_port) + "/seg.ts";
  hls::allow_stream_host(url);
  std::string proxied = hls::proxy_url(url);
  // Taking the last colon works only while the query holds no bare one. An address ending in
  // ":8123/p?x" gives port 8123, as stoi stops at the slash, and the path "/p?x".
  uint16_t proxy_port = static_cast<uint16_t>(std::stoi(proxied.substr(proxied.rfind(':') + 1)));
  stream_figures("HLS proxy (hand-written) over that upstream", proxy_port, proxied.substr(proxied.find("/p?")));

  // libsoup: the body is handed over chunk by chunk, the message paused between them.
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  uint16_t soup_port = free_port();
  std::atomic<bool> ready{false};
  std::thread st([&] {
    g_main_context_push_thread_default(ctx);
    SoupServer* srv = soup_server_new(nullptr, nullptr);
    // One Feed exists per message and counts the bytes queued so far. It borrows block and is
    // freed by the "finished" handler.
    struct Feed {
      SoupServerMessage* msg;
      size_t sent;
      const std::string* block;
    };
    soup_server_add_handler(
        srv, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
          auto* block = static_cast<const std::string*>(data);
          soup_server_message_set_status(msg, 200, nullptr);
          SoupMessageHeaders* hs = soup_server_message_get_response_headers(msg);
          soup_message_headers_set_encoding(hs, SOUP_ENCODING_CHUNKED);
          auto* feed = new Feed{msg, 0, block};
          // Queues one chunk per call. The "wrote-chunk" signal calls it again after each chunk
          // has gone out, so the body is never queued as a whole; after 1,024 chunks it marks the
          // end instead.
          auto write_one = [](SoupServerMessage* m, gpointer d) {
            auto* f = static_cast<Feed*>(d);
            SoupMessageBody* body = soup_server_message_get_response_body(m);
            if (f->sent >= kStreamBytes) {
              soup_message_body_complete(body);
              return;
            }
            // SOUP_MEMORY_STATIC makes libsoup use the bytes without copying, so block must stay
            // alive and unchanged until the loop thread is joined.
            soup_message_body_append(body, SOUP_MEMORY_STATIC, f->block->data(), kChunk);
            f->sent += kChunk;
          };
          g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+write_one), feed);
          // The swapped form passes feed as the first argument, which is why a one-parameter
          // function can free it. The signal comes for completed and aborted messages alike.
          g_signal_connect_swapped(msg, "finished", G_CALLBACK(+[](gpointer d) { delete static_cast<Feed*>(d); }),
                                   feed);
          // Without this, sent chunks would stay in the body and add up to 64 MiB to the memory
          // figure.
          soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
          // The first chunk has to be queued by hand, because "wrote-chunk" comes only after
          // something was written.
          write_one(msg, feed);
        },
        const_cast<std::string*>(&block), nullptr);
    soup_server_listen_local(srv, soup_port, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
    ready = true;
    g_main_loop_run(loop);
    soup_server_disconnect(srv);
    g_object_unref(srv);
    g_main_context_pop_thread_default(ctx);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stream_figures("libsoup chunked, one chunk per wrote-chunk", soup_port, "/seg.ts");
  // The soup thread is stopped and joined before this function returns, since its lambdas refer to
  // loop, ready and block here.
  g_main_loop_quit(loop);
  st.join();
  up.stop();
  ut.join();
}

}  // namespace

// With arguments, only the servers named run: own, httplib, soup, soup-idle, streams.
int main(int argc, char** argv) {
  // "httplib streams" runs those two alone; a name that matches nothing runs nothing.
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return true;
    return false;
  };
  // A writable array is needed, as mkdtemp fills in the name in place.
  char tmpl[] = "/tmp/vernair-ui-bench-XXXXXX";
  fs::path bundle = mkdtemp(tmpl);
  fs::create_directories(bundle / "assets");
  {
    std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vernair</title>";
    page += "<script type=\"module\" src=\"/assets/index.js\"></script></head><body><div id=\"root\"></div>";
    while (page.size() < 1500) page += "<!-- - -->";
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // their size is read or a child serves them.
    std::ofstream(bundle / "index.html", std::ios::binary) << page << "</body></html>";
    std::ofstream(bundle / "assets/one.bin", std::ios::binary) << std::string(1 << 20, 'a');
    std::ofstream(bundle / "big.bin", std::ios::binary) << std::string(16u << 20, 'x');
  }
  std::printf("bundle folder: index.html %ju bytes, assets/one.bin 1 MiB\n",
              static_cast<uintmax_t>(fs::file_size(bundle / "index.html")));
  // Text still buffered at the fork would be copied into the child and printed a second time by
  // its own flush.
  std::fflush(stdout);
  using Run = void (*)(const fs::path&);
  for (auto [name, run] : {std::pair<const char*, Run>{"own", run_own}, std::pair<const char*, Run>{"httplib", run_httplib},
                           std::pair<const char*, Run>{"soup", run_soup}, std::pair<const char*, Run>{"soup-idle", run_soup_idle}}) {
    if (!wanted(name)) continue;
    // The parent waits for each child before starting the next, so servers never compete for the
    // processor, and each high-water mark belongs to one run.
    pid_t pid = fork();
    if (pid == 0) {
      run(bundle);
      std::printf("  RSS high-water mark: %ld KiB\n", rss_kib("VmHWM:"));
      std::fflush(stdout);
      // _exit skips the exit handlers and static destructors copied from the parent. It also skips
      // flushing stdio, hence the fflush before it.
      _exit(0);
    }
    waitpid(pid, nullptr, 0);
  }
  // With -1 neither test below matches, so the streams are skipped both when not asked for and
  // when fork fails.
  pid_t pid = wanted("streams") ? fork() : -1;
  if (pid == 0) {
    run_streams();
    std::fflush(stdout);
    _exit(0);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
  fs::remove_all(bundle);
}
