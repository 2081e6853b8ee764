#include "base/runtime.h"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vernair::runtime {

namespace {

// Threads for work that blocks (HTTP, child processes, disk). It grows while every thread
// is busy, so forty stalled fetches never hold back a quick call, and threads left idle
// for a while end. Jobs may wait for other jobs of the pool (a fetch waiting for its
// parallel parts), which a fixed size could deadlock.
class BlockingPool {
 public:
  void post(std::function<void()> fn) {
    std::unique_lock lk(m_);
    queue_.push_back(std::move(fn));
    if (queue_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        --threads_;  // no thread to be had: a running one takes the job when it is free
      }
    }
    lk.unlock();
    cv_.notify_one();
  }

 private:
  static constexpr size_t kMaxThreads = 512;
  static constexpr auto kIdleEnd = std::chrono::seconds(3);

  void work() {
    std::unique_lock lk(m_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lk, kIdleEnd, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        // The last thread of a burst (a refresh of every feed, say) gives what the jobs
        // freed back to the system.
        if (--threads_ == 0) malloc_trim(0);
        return;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        fn();
      } catch (...) {
        // A job answers its own failures; one that escapes must not end the pool's thread.
      }
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  BlockingPool blocking;
  std::vector<std::thread> threads;

  Runtime() {
    // Timers and sockets only: everything that blocks goes to the blocking pool, so two
    // threads keep up, and each more would only be another idle stack.
    const unsigned n = 2;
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

void post_blocking(std::function<void()> fn) { rt().blocking.post(std::move(fn)); }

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
