// The application as command bodies see it: the managed state, the job registry and the
// shell's services (events, window, opener). The window shell and the headless tool each
// provide an AppHandle.
#pragma once

#include "base/common.h"
#include "base/db.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vernair {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Job ids: "dl:"+episode, "model:"+model, the episode id (transcription), a chat's requestId.
class JobRegistry {
 public:
  CancelFlag register_job(const std::string& id);
  // Removes the entry only while it still holds this very flag.
  void unregister_job(const std::string& id, const CancelFlag& flag);
  // Sets the flag of a registered id; any other id changes nothing.
  void cancel(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex m_;
  std::unordered_map<std::string, CancelFlag> jobs_;
};

struct AppState {
  std::filesystem::path data_dir;
  JobRegistry jobs;

  // Runs fn with the library connection under the database lock. Never hold it across a
  // network request.
  template <class F> auto with_db(F&& fn) {
    std::lock_guard<std::mutex> g(db_mutex);
    return fn(*db);
  }

  std::mutex db_mutex;
  std::unique_ptr<Db> db;
};

// Registers a job for the lifetime of a scope.
class JobGuard {
 public:
  JobGuard(AppState& s, std::string id) : s_(s), id_(std::move(id)), flag_(s.jobs.register_job(id_)) {}
  ~JobGuard() { s_.jobs.unregister_job(id_, flag_); }
  const CancelFlag& flag() const { return flag_; }
  bool cancelled() const { return flag_->load(); }
  void check() const {
    if (cancelled()) fail(kCancelled);
  }

 private:
  AppState& s_;
  std::string id_;
  CancelFlag flag_;
};

// What the shell offers to the core. Every method may be called from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Pushes an event to the main window's page (delivered in order).
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // Reloads the main window (bundle watchdog).
  virtual void reload_main() {}
  // Relabels the application menu's settings item.
  virtual void set_settings_label(const std::string&) {}
  // Opens a URL or path with the desktop's default application.
  virtual void open_with_default(const std::string& what) = 0;
  // Shows a file in the file manager.
  virtual void reveal_in_file_manager(const std::filesystem::path& file) = 0;

  // The managed state; null until the setup has handed it over.
  std::shared_ptr<AppState> state() const { return std::atomic_load(&state_); }
  void manage(std::shared_ptr<AppState> s) {
    std::shared_ptr<AppState> expected;
    // The first managed value stays; a second one is ignored.
    std::atomic_compare_exchange_strong(&state_, &expected, std::move(s));
  }

 private:
  std::shared_ptr<AppState> state_;
};

// The AppHandle of the running process, for code that is not handed one (set once by the
// shell or the headless tool).
AppHandle* app_handle();
void set_app_handle(AppHandle* h);

}  // namespace vernair
