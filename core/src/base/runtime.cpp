#include "base/runtime.h"

#include <mutex>
#include <thread>
#include <vector>

namespace vernair::runtime {

namespace {
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool blocking{16};
  std::vector<std::thread> threads;

  Runtime() {
    // Bodies use blocking HTTP and child-process waits, so the pool is sized for
    // many concurrent calls rather than for the core count.
    unsigned n = std::max(16u, std::thread::hardware_concurrency() * 2);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] { io.run(); });
      threads.back().detach();
    }
  }
};

Runtime& rt() {
  // Never destroyed: detached workers may still be running when the process exits.
  static Runtime* r = new Runtime();
  return *r;
}
}  // namespace

asio::io_context& io() { return rt().io; }

void spawn(std::function<void()> fn) { asio::post(rt().io, std::move(fn)); }

void post_blocking(std::function<void()> fn) { asio::post(rt().blocking, std::move(fn)); }

void after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(rt().io, delay);
  timer->async_wait([timer, fn = std::move(fn)](const asio::error_code&) { fn(); });
}

bool sleep_unless(std::chrono::milliseconds total, const std::atomic<bool>* flag) {
  auto end = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < end) {
    if (flag && flag->load()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
  }
  return flag && flag->load();
}

}  // namespace vernair::runtime
