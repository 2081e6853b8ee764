// A real HTTP server on 127.0.0.1 (random port) for tests of network code.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vernair::test {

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
  // How many requests reached path (any method, any query).
  int hits(const std::string& path) const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  std::map<std::string, int> hits_;
};

// Points one entry of the service table at a base for a scope.
class ScopedService {
 public:
  ScopedService(std::string name, const std::string& base);
  ~ScopedService();

 private:
  std::string name_;
};

}  // namespace vernair::test
