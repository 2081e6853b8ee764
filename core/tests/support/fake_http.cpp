#include "support/fake_http.h"

#include "services.h"

#include <chrono>

namespace vernair::test {

FakeHttp::FakeHttp() {
  server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard g(m_);
    ++hits_[req.path];
  });
  // One request per connection: a pooled keep-alive connection would hold the server's
  // shutdown for its whole keep-alive time.
  server_.set_keep_alive_max_count(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeHttp::~FakeHttp() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttp::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttp::route(const std::string& path, int status, std::string body, std::string type) {
  server_.Get(path, [status, body = std::move(body), type = std::move(type)](const httplib::Request&,
                                                                             httplib::Response& res) {
    res.status = status;
    res.set_content(body, type.c_str());
  });
}

int FakeHttp::hits(const std::string& path) const {
  std::lock_guard g(m_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

ScopedService::ScopedService(std::string name, const std::string& base) : name_(std::move(name)) {
  set_service_base(name_, base);
}
ScopedService::~ScopedService() { set_service_base(name_, ""); }

}  // namespace vernair::test
