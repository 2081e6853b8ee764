// The process's async runtime: created on first use (never in worker mode), multi-threaded,
// with a separate pool for blocking work (scans, archive unpacking, audio decoding, probes).
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace vernair::runtime {

// The event loop that tasks, timers and sockets run on.
asio::io_context& io();

// Runs fn as a detached task on the runtime's event-loop threads. Only for work that
// never blocks; anything that waits on the network, a child or the disk uses post_blocking.
void spawn(std::function<void()> fn);

// Runs fn on the blocking pool, which grows with the number of jobs waiting.
void post_blocking(std::function<void()> fn);

// Runs fn on the blocking pool and returns its future.
template <class F> auto spawn_blocking(F&& fn) -> std::future<decltype(fn())> {
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  post_blocking([task] { (*task)(); });
  return fut;
}

// Runs fn once after the delay, on a worker thread.
void after(std::chrono::milliseconds delay, std::function<void()> fn);

// Sleeps up to `total`, waking early when *flag becomes true (polled every 50 ms).
// Answers true when the flag was set.
bool sleep_unless(std::chrono::milliseconds total, const std::atomic<bool>* flag);

}  // namespace vernair::runtime
