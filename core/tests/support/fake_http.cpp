/*
 * Runs real httplib servers on loopback, so that tests can drive network code against fixed,
 * scripted, stalled, chunked or redirected answers, through a forwarding proxy, or at a port that
 * refuses connections. Each server listens on a thread of its own, and its constructor returns
 * once it is running. What the handlers record is shared with the test's thread, so a mutex guards
 * it on both sides. Handlers that wait keep checking a stop flag, which the destructor must set
 * before it stops the server and joins the thread.
 */
#include "support/fake_http.h"

#include "base/services.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace vernair::test {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, so each char goes through unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void start(httplib::Server& server, std::thread& thread, int& port) {
  // One request per connection: a pooled keep-alive connection would hold the server's
  // shutdown for its whole keep-alive time.
  server.set_keep_alive_max_count(1);
  server.set_keep_alive_timeout(1);
  // Binding comes before the thread starts, so the port is known on return and a failure throws
  // while there is no thread to join. The thread refers to `server`, which must therefore outlive
  // it.
  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind a test server");
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

FakeHttp::FakeHttp() {
  // Requests are counted before they are answered: a client may have read the answer
  // before a logger would run, and stalled requests are never answered.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // Counts are kept by path without the query, so /a?x=1 and /a?x=2 both add to /a. When a
    // header is repeated, the map keeps only one value.
    std::map<std::string, std::string> h;
    for (const auto& [k, v] : req.headers) h[lower(k)] = v;
    std::lock_guard g(m_);
    ++hits_[req.path];
    last_headers_[req.path] = std::move(h);
    // Unhandled passes the request on to the registered routes.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Pieces of a chunked body must leave one by one.
  server_.set_tcp_nodelay(true);
  start(server_, thread_, port_);
}

FakeHttp::~FakeHttp() {
  // Set first, because stalled handlers loop until they see it and the join would otherwise wait
  // for them forever.
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttp::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttp::wait(int ms) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void FakeHttp::route(const std::string& path, int status, std::string body, std::string type) {
  server_.Get(path, [status, body = std::move(body), type = std::move(type)](const httplib::Request&,
                                                                             httplib::Response& res) {
    res.status = status;
    res.set_content(body, type.c_str());
  });
}

void FakeHttp::script(const std::string& path, std::vector<Reply> replies) {
  // With no replies, size() - 1 would wrap round to a huge number and the index below would run
  // past the end.
  if (replies.empty()) throw std::invalid_argument("script needs a reply");
  // Handlers are stored as copyable functions and a mutex cannot be copied, so all copies share
  // this one state. The counter starts at 0.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  server_.Get(path, [this, state, replies = std::move(replies)](const httplib::Request&, httplib::Response& res) {
    size_t i;
    {
      std::lock_guard g(state->first);
      // With two replies, successive requests get index 0, 1, 1 and so on. The lock covers only
      // this choice, so a delayed reply does not hold up other requests.
      i = std::min(state->second++, replies.size() - 1);
    }
    const Reply& r = replies[i];
    if (r.delay_ms) wait(r.delay_ms);
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k.c_str(), v);
    res.set_content(r.body, r.type.c_str());
  });
}

void FakeHttp::stall(const std::string& path) {
  server_.Get(path, [this](const httplib::Request&, httplib::Response& res) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reached only at shutdown, when it gives the handler something to finish with.
    res.status = 503;
  });
}

void FakeHttp::stall_body(const std::string& path, std::string head, std::string type) {
  server_.Get(path, [this, head = std::move(head), type = std::move(type)](const httplib::Request&,
                                                                         httplib::Response& res) {
    res.set_chunked_content_provider(type, [this, head](size_t offset, httplib::DataSink& sink) {
      // `offset` counts the body bytes already written, so only the first call sends the head. The
      // next call blocks until shutdown and then returns false, which breaks the body off without
      // its closing chunk.
      if (offset == 0) return sink.write(head.data(), head.size());
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    });
  });
}

void FakeHttp::chunked(const std::string& path, std::vector<std::string> pieces, int pause_ms, std::string type) {
  server_.Get(path, [this, pieces = std::move(pieces), pause_ms, type = std::move(type)](const httplib::Request&,
                                                                                       httplib::Response& res) {
    // Made anew for each request, so every client starts at the first piece, and shared so that
    // the position survives between calls of the provider.
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(type, [this, pieces, pause_ms, next](size_t, httplib::DataSink& sink) {
      // Shutdown ends the body properly through done(), so a client sees a shorter but complete
      // answer.
      if (*next >= pieces.size() || stopping_) {
        sink.done();
        return true;
      }
      // Pauses fall only between pieces: three pieces at 50 ms take about 100 ms.
      if (*next > 0 && pause_ms) wait(pause_ms);
      const auto& p = pieces[(*next)++];
      return sink.write(p.data(), p.size());
    });
  });
}

void FakeHttp::redirect(const std::string& path, std::string location, int status) {
  server_.Get(path, [location = std::move(location), status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  });
}

int FakeHttp::hits(const std::string& path) const {
  std::lock_guard g(m_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

// Returns a copy made under the lock, so later requests cannot change what the caller holds. A
// path never requested gives an empty map.
std::map<std::string, std::string> FakeHttp::last_headers(const std::string& path) const {
  std::lock_guard g(m_);
  auto it = last_headers_.find(path);
  return it == last_headers_.end() ? std::map<std::string, std::string>{} : it->second;
}

FakeProxy::FakeProxy() {
  // Absolute-form targets ("http://host:port/path") arrive as the request path.
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::string target = req.path;
    // httplib has split the query off the path, so it is put back here. Parameters come out
    // ordered by key: ?b=2&a=1 is recorded and forwarded as ?a=1&b=2.
    if (!req.params.empty()) {
      std::string q;
      for (const auto& [k, v] : req.params) q += (q.empty() ? "?" : "&") + k + "=" + v;
      target += q;
    }
    {
      // Recorded before any check, so requests that end in 400 or 502 are listed too. A request
      // without the header clears the previous value.
      std::lock_guard g(m_);
      requests_.push_back(target);
      last_auth_ = req.has_header("Proxy-Authorization") ? req.get_header_value("Proxy-Authorization") : "";
    }
    const std::string scheme = "http://";
    if (target.rfind(scheme, 0) != 0) {
      res.status = 400;
      return;
    }
    auto slash = target.find('/', scheme.size());
    std::string host_port = target.substr(scheme.size(), slash - scheme.size());
    std::string rest = slash == std::string::npos ? "/" : target.substr(slash);
    httplib::Client upstream(scheme + host_port);
    auto r = upstream.Get(rest.c_str());
    if (!r) {
      res.status = 502;
      return;
    }
    res.status = r->status;
    // Only the status, body and content type are passed back; other upstream headers, such as
    // Location, are dropped.
    std::string type = r->has_header("Content-Type") ? r->get_header_value("Content-Type") : "text/plain";
    res.set_content(r->body, type.c_str());
  });
  start(server_, thread_, port_);
}

FakeProxy::~FakeProxy() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeProxy::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

std::string FakeProxy::last_authorization() const {
  std::lock_guard g(m_);
  return last_auth_;
}

int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, and getsockname then writes the chosen number into
  // `a`.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot find a free port");
  // The socket stays bound without listening for the rest of the test process: connections
  // to it are refused, and no other test can take the port meanwhile.
  return ntohs(a.sin_port);
}

ScopedService::ScopedService(std::string name, const std::string& base) : name_(std::move(name)) {
  set_service_base(name_, base);
}
// Sets an empty base and not an earlier one, so an inner scope for the same name does not bring
// back the outer one's base.
ScopedService::~ScopedService() { set_service_base(name_, ""); }

}  // namespace vernair::test
