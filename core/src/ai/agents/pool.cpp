// The warm pool that chats take their agent processes from.
#include "ai/agents.h"

#include "base/model.h"
#include "base/runtime.h"

#include <algorithm>

namespace vernair {

namespace fs = std::filesystem;

// Keeps idle agent processes for reuse and counts those in use for each kind. acquire takes a
// matching idle process or starts one and raises the count; release lowers it and then stores or
// stops the process, so a successful acquire must be paired with a release. A sweeper thread stops
// what has been idle too long. The idle list and the counts have separate locks, taken idle first
// when both are needed, and processes are stopped outside them. The key ties a Claude Code process
// to its model and system text, while other kinds match on kind alone.
std::string agent_pool_key(AgentKind kind, const std::string& system, const std::string& model) {
  if (kind != AgentKind::Claude) return "";
  return model + "|" + short_hash(system, 16);
}

AgentPool::AgentPool() : AgentPool(AgentPoolOptions{}) {}

AgentPool::AgentPool(AgentPoolOptions options) : opt_(std::move(options)) {
  // Started in the body, once the members the loop uses have been built.
  if (opt_.run_sweeper) sweeper_ = std::thread([this] { sweeper_loop(); });
}

AgentPool::~AgentPool() {
  {
    // Setting the flag under the mutex keeps the sweeper from missing the wake-up between its
    // check and its wait. The join comes before drain so that no sweep runs alongside it.
    std::lock_guard g(sweep_m_);
    stopping_ = true;
  }
  sweep_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  drain();
}

AgentPool::Clock::time_point AgentPool::now() const { return opt_.now ? opt_.now() : Clock::now(); }

PooledAgent AgentPool::acquire(AgentKind kind, const fs::path& program, const std::string& system,
                               const std::string& model, const std::atomic<bool>* cancel) {
  const std::string key = agent_pool_key(kind, system, model);
  for (;;) {
    std::vector<PooledAgent> to_stop;
    std::optional<PooledAgent> found;
    bool wait = false;
    {
      std::lock_guard g(idle_m_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->kind != kind || it->key != key) {
          ++it;
          continue;
        }
        // One that died while idle is never handed out.
        if (!it->process.conn || it->process.conn->dead()) {
          to_stop.push_back(std::move(*it));
          it = idle_.erase(it);
          continue;
        }
        // release appends at the back, so the match found first is the one that has been idle
        // longest.
        found.emplace(std::move(*it));
        idle_.erase(it);
        break;
      }
      // Held together with the idle lock, so the search and the count below form one step for
      // other callers.
      std::lock_guard b(busy_m_);
      if (!found) {
        if (busy_[kind] >= kMaxBusy) {
          wait = true;
        } else {
          // A Claude Code process with another system text or model makes room.
          for (auto it = idle_.begin(); it != idle_.end(); ++it)
            if (it->kind == kind) {
              to_stop.push_back(std::move(*it));
              idle_.erase(it);
              break;
            }
        }
      }
      // The place is taken before the process starts, so callers arriving during a slow start
      // already see it. A failed start gives it back below.
      if (!wait) ++busy_[kind];
    }
    for (auto& a : to_stop) stop_agent_process(a);
    if (found) return std::move(*found);
    if (wait) {
      // No place is held while waiting, so cancelling here has nothing to return.
      if (cancel && cancel->load()) fail(kCancelled);
      if (runtime::sleep_unless(opt_.wait_step, cancel)) fail(kCancelled);
      continue;
    }
    PooledAgent a;
    try {
      a.process = start_agent_process(kind, program, system, model);
    } catch (...) {
      busy_release(kind);
      throw;
    }
    a.key = key;
    a.last_used = now();
    a.uses = 0;
    a.kind = kind;
    return a;
  }
}

// The count stops at zero, so a surplus release cannot make it wrap.
void AgentPool::busy_release(AgentKind kind) {
  std::lock_guard b(busy_m_);
  auto it = busy_.find(kind);
  if (it != busy_.end() && it->second > 0) --it->second;
}

void AgentPool::release(PooledAgent agent, bool keep) {
  busy_release(agent.kind);
  ++agent.uses;
  // uses has already been raised, so with a limit of 3 a Claude Code process would be stopped at
  // its third release.
  bool back = keep && agent.process.conn && !agent.process.conn->dead() &&
              (agent.uses < kClaudeReleases || agent.kind != AgentKind::Claude);
  if (!back) {
    stop_agent_process(agent);
    return;
  }
  agent.last_used = now();
  // Saved because agent is moved into the list below and the count still needs its kind.
  AgentKind kind = agent.kind;
  std::vector<std::shared_ptr<PooledAgent>> evicted;
  {
    std::lock_guard g(idle_m_);
    idle_.push_back(std::move(agent));
    auto count = [&] {
      return std::count_if(idle_.begin(), idle_.end(), [&](const PooledAgent& e) { return e.kind == kind; });
    };
    // Only entries of the same kind count, and the oldest goes first.
    while (count() > static_cast<long>(kMaxIdle)) {
      auto it = std::find_if(idle_.begin(), idle_.end(), [&](const PooledAgent& e) { return e.kind == kind; });
      evicted.push_back(std::make_shared<PooledAgent>(std::move(*it)));
      idle_.erase(it);
    }
  }
  // Stopping happens in the background so that release does not wait for it; the shared pointer
  // keeps the entry alive until the job has run.
  for (auto& e : evicted) runtime::post_blocking([e] { stop_agent_process(*e); });
}

void AgentPool::sweep() {
  std::vector<PooledAgent> expired;
  {
    std::lock_guard g(idle_m_);
    auto t = now();
    std::deque<PooledAgent> fresh;
    for (auto& e : idle_) {
      // A last-used time later than now counts as fresh.
      if (t > e.last_used && t - e.last_used > opt_.idle_limit) expired.push_back(std::move(e));
      else fresh.push_back(std::move(e));
    }
    idle_.swap(fresh);
  }
  for (auto& e : expired) stop_agent_process(e);
}

// Only idle processes are stopped; those handed out stay with their holders.
void AgentPool::drain() {
  std::deque<PooledAgent> all;
  {
    std::lock_guard g(idle_m_);
    all.swap(idle_);
  }
  for (auto& e : all) stop_agent_process(e);
}

void AgentPool::sweeper_loop() {
  std::unique_lock g(sweep_m_);
  for (;;) {
    // True means stopping was asked for, false that the interval passed. The lock is dropped
    // during the sweep so that the destructor can set the flag meanwhile.
    if (sweep_cv_.wait_for(g, opt_.sweep_every, [&] { return stopping_; })) return;
    g.unlock();
    sweep();
    g.lock();
  }
}

std::vector<AgentPool::IdleEntry> AgentPool::idle() const {
  std::lock_guard g(idle_m_);
  std::vector<IdleEntry> out;
  for (auto& e : idle_) out.push_back({e.kind, e.key, e.uses, e.process.conn ? e.process.conn->pid() : -1});
  return out;
}

unsigned AgentPool::busy(AgentKind kind) const {
  std::lock_guard b(busy_m_);
  auto it = busy_.find(kind);
  return it == busy_.end() ? 0 : it->second;
}

AgentPool& agent_pool() {
  // Lives until the process ends; idle agents see their input close then and exit.
  static AgentPool* pool = new AgentPool();
  return *pool;
}
void agent_pool_init() { agent_pool(); }

PooledAgent acquire_agent_process(AgentKind kind, const fs::path& program, const std::string& system,
                                  const std::string& model, const std::atomic<bool>* cancel) {
  return agent_pool().acquire(kind, program, system, model, cancel);
}
void release_agent_process(PooledAgent agent, bool keep) { agent_pool().release(std::move(agent), keep); }
void agent_busy_release(AgentKind kind) { agent_pool().busy_release(kind); }
void stop_agent_process(PooledAgent& agent) { stop_agent_process(agent.process); }

namespace cmd {

Json warm_agent(AppHandle&, const std::string& kind_text) {
  auto kind = parse_agent_kind(kind_text);
  if (!kind) return nullptr;
  auto program = find_agent_program(*kind);
  if (!program) return nullptr;
  try {
    // Taken and put straight back, which leaves a started process idle. With both texts empty, a
    // Claude Code process warmed this way matches only a chat that also passes both empty.
    release_agent_process(acquire_agent_process(*kind, *program, "", ""), true);
  } catch (const std::exception&) {
    // A warm-up is only a head start; the chat reports what goes wrong.
  }
  return nullptr;
}

}  // namespace cmd

}  // namespace vernair
