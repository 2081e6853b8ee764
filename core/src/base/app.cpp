/*
 * Keeps cancellation flags by job id under a mutex, and the process-wide AppHandle in an atomic
 * pointer; a job polls the flag it got at registration.
 */
#include "base/app.h"

namespace vernair {

// A second registration under the same id replaces the entry; the earlier job keeps its flag,
// which cancel no longer reaches.
CancelFlag JobRegistry::register_job(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(m_);
  jobs_[id] = flag;
  return flag;
}

void JobRegistry::unregister_job(const std::string& id, const CancelFlag& flag) {
  std::lock_guard g(m_);
  auto it = jobs_.find(id);
  // Comparing flags keeps an ending job from removing its successor's entry.
  if (it != jobs_.end() && it->second == flag) jobs_.erase(it);
}

void JobRegistry::cancel(const std::string& id) {
  std::lock_guard g(m_);
  auto it = jobs_.find(id);
  if (it != jobs_.end()) it->second->store(true, std::memory_order_relaxed);
}

bool JobRegistry::contains(const std::string& id) const {
  std::lock_guard g(m_);
  return jobs_.count(id) > 0;
}

namespace {
std::atomic<AppHandle*> g_handle{nullptr};
}

AppHandle* app_handle() { return g_handle.load(); }
void set_app_handle(AppHandle* h) { g_handle.store(h); }

}  // namespace vernair
