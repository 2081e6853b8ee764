// A real HTTP server on 127.0.0.1 (random port) for tests of network code, and a small
// recording proxy in front of such servers.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vernair::test {

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;  // wait before answering
};

class FakeHttp {
 public:
  FakeHttp();
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;

  // Full control: register handlers on the underlying server before the first request.
  httplib::Server& server() { return server_; }
  // "http://127.0.0.1:<port>"
  std::string base() const;
  int port() const { return port_; }

  // A fixed answer for GET path (query ignored).
  void route(const std::string& path, int status, std::string body, std::string type = "text/plain");
  // GET path answers the replies in turn; the last one repeats.
  void script(const std::string& path, std::vector<Reply> replies);
  // GET path is accepted and never answered (until the server stops).
  void stall(const std::string& path);
  // GET path answers 200 with the first bytes of a chunked body, then sends nothing more.
  void stall_body(const std::string& path, std::string head, std::string type = "text/plain");
  // GET path answers 200 with a chunked body sent piece by piece, pause_ms apart (a text/*
  // type other than text/event-stream is gzip-compressed for clients that accept it, and
  // then arrives in one piece).
  void chunked(const std::string& path, std::vector<std::string> pieces, int pause_ms = 0,
               std::string type = "text/plain");
  // GET path redirects to location.
  void redirect(const std::string& path, std::string location, int status = 302);
  // How many requests reached path (any method, any query).
  int hits(const std::string& path) const;
  // The request headers of the last request to path (lower-case names).
  std::map<std::string, std::string> last_headers(const std::string& path) const;

  bool stopping() const { return stopping_; }

 private:
  // Sleeps up to ms, ending early when the server stops.
  void wait(int ms) const;

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex m_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::map<std::string, std::string>> last_headers_;
};

// A forwarding HTTP proxy on 127.0.0.1 that records the absolute URLs asked of it.
class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const;
  int port() const { return port_; }
  std::vector<std::string> requests() const;
  // The Proxy-Authorization header of the last request ("" when none).
  std::string last_authorization() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::string last_auth_;
};

// A 127.0.0.1 port that refuses connections: held bound, never listening.
int closed_port();

// Points one entry of the service table at a base for a scope.
class ScopedService {
 public:
  ScopedService(std::string name, const std::string& base);
  ~ScopedService();

 private:
  std::string name_;
};

}  // namespace vernair::test
