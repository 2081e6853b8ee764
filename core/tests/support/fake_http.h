// A real HTTP server on 127.0.0.1 (random port) for tests of network code, and a small
// recording proxy in front of such servers.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

// One fake host standing in for many services: GETs are answered by path through
// handlers (a handler may look at the query; other paths answer 404), every request target
// is logged in arrival order behind `log_prefix`, and the most GETs in flight at once is
// kept. `R` is the suite's reply: `status`, `body`, `type` and `delay_ms`.
template <class R>
class FakeHost {
 public:
  using Handler = std::function<R(const httplib::Request&)>;

  explicit FakeHost(std::string log_prefix = "") : prefix_(std::move(log_prefix)) {
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard g(m_);
        log_.push_back(prefix_ + req.target);
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) h = it->second;
      }
      R a = h ? h(req) : R{404, "not here", "text/plain"};
      for (int waited = 0; waited < a.delay_ms && !http_.stopping(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      {
        std::lock_guard g(m_);
        --in_flight_;
      }
      res.status = a.status;
      res.set_content(a.body, a.type.c_str());
    });
  }

  void on(const std::string& path, Handler h) {
    std::lock_guard g(m_);
    handlers_[path] = std::move(h);
  }
  void on(const std::string& path, R a) {
    on(path, [a](const httplib::Request&) { return a; });
  }
  // Logs a request the suite answers with a handler of its own.
  void note(std::string entry) {
    std::lock_guard g(m_);
    log_.push_back(std::move(entry));
  }
  std::vector<std::string> log() const {
    std::lock_guard g(m_);
    return log_;
  }
  void clear_log() {
    std::lock_guard g(m_);
    log_.clear();
  }
  int max_in_flight() const {
    std::lock_guard g(m_);
    return max_in_flight_;
  }
  std::string base() const { return http_.base(); }
  FakeHttp& http() { return http_; }

 private:
  std::string prefix_;
  mutable std::mutex m_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> log_;
  int in_flight_ = 0, max_in_flight_ = 0;
  // Last, so that the server has stopped before what its handlers use goes.
  FakeHttp http_;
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
