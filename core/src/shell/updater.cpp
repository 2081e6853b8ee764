/*
 * Answers the page's update calls: looks for a release, downloads its archive and installs it.
 * updater_call moves each call to a blocking worker and sends back either a value or the error's
 * text. check stores what it found under a new handle, download adds the archive's path to that
 * entry, and install uses both and then drops the entry. The entries and the busy flag sit behind
 * g_mutex; take copies an entry and claims the flag in one step, so the slow work runs without the
 * lock.
 */
#include "shell/updater.h"

#include "base/runtime.h"
#include "library/lib.h"
#include "net/signing.h"
#include "shell/app_update.h"
#include "shell/shell.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace vernair {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNothingFound = "没有可用的更新";
constexpr const char* kNotInstalled = "这份 Vernair 不是安装好的版本（比如直接从构建文件夹运行），不能自动更新";

// The releases a check found and the archives downloaded for them, by handle.
struct Found {
  AppRelease release;
  std::optional<fs::path> archive;
};

// Guards the four variables below it, but not g_key_from_env, which is atomic.
std::mutex g_mutex;
std::map<long long, Found> g_found;
long long g_next = 1;
// 0 means that no check has found a release yet; handles start at 1.
long long g_last = 0;
bool g_busy = false;  // one download or install at a time
std::atomic<bool> g_key_from_env{false};

// Falls back to the newest handle when rid is missing or is not an integer.
std::optional<long long> handle_arg(const Json& args) {
  auto it = args.find("rid");
  if (it != args.end() && it->is_number_integer()) return it->get<long long>();
  std::lock_guard g(g_mutex);
  if (g_last) return g_last;
  return std::nullopt;
}

std::string key_or_fail() {
  if (g_key_from_env) {
    const char* k = std::getenv("VERNAIR_AUTOMATION_UPDATER_KEY");
    if (k && *k) return k;
  }
  auto key = updater_public_key();
  if (!key) fail("缺少更新公钥");
  return *key;
}

InstalledTree tree_or_fail() {
  auto tree = installed_tree_of(own_executable());
  if (!tree) fail(kNotInstalled);
  require_writable(*tree);
  return *tree;
}

Json check() {
  auto r = check_app_update(kAppVersion);
  if (!r) return nullptr;
  std::lock_guard g(g_mutex);
  long long id = g_next++;
  g_last = id;
  // Built before the release is moved into g_found below, since it copies fields out of r.
  Json answer = {{"rid", id},           {"version", r->version}, {"currentVersion", kAppVersion},
                 {"date", r->date},     {"body", r->notes},      {"rawJson", r->raw}};
  g_found[id] = Found{std::move(*r), std::nullopt};
  return answer;
}

// The caller must pair a successful take with release_busy. When take throws, the flag is left as
// it was, so callers create their guard only after it returns.
Found take(long long id) {
  std::lock_guard g(g_mutex);
  auto it = g_found.find(id);
  if (it == g_found.end()) fail(kNothingFound);
  if (g_busy) fail("更新正在进行");
  g_busy = true;
  return it->second;
}

void release_busy() {
  std::lock_guard g(g_mutex);
  g_busy = false;
}

Json download(long long id, const fs::path& data_dir, std::optional<PageChannel> channel) {
  Found f = take(id);
  struct Release {
    ~Release() { release_busy(); }
  } release;
  // Where nothing can be installed, nothing is downloaded either.
  tree_or_fail();
  DownloadEvents ev;
  if (channel) {
    ev.started = [&](uint64_t total) { channel->send(Json{{"event", "Started"}, {"data", {{"contentLength", total}}}}); };
    ev.progress = [&](uint64_t n) { channel->send(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
    ev.finished = [&] { channel->send(Json{{"event", "Finished"}}); };
  }
  fs::path archive;
  try {
    archive = download_app_update(f.release, data_dir / "work" / "app-update", key_or_fail(), ev);
  } catch (...) {
    if (channel) channel->end();
    throw;
  }
  if (channel) channel->end();
  // Declared after release, so this lock is dropped before release's destructor locks the same
  // mutex; the other order would deadlock.
  std::lock_guard g(g_mutex);
  g_found[id].archive = archive;
  return Json{{"rid", id}};
}

Json install(long long id) {
  Found f = take(id);
  struct Release {
    ~Release() { release_busy(); }
  } release;
  if (!f.archive) fail(kNothingFound);
  InstalledTree tree = tree_or_fail();
  install_app_update(*f.archive, f.release, tree, key_or_fail());
  std::error_code ec;
  fs::remove(*f.archive, ec);
  std::lock_guard g(g_mutex);
  // Reached only on success: a failed install leaves the entry under its handle, while a second
  // install after a successful one finds nothing.
  g_found.erase(id);
  return nullptr;
}

}  // namespace

void allow_updater_key_from_environment() { g_key_from_env = true; }

bool is_updater_call(const std::string& cmd) {
  return cmd == "plugin:updater|check" || cmd == "plugin:updater|download" || cmd == "plugin:updater|install" ||
         cmd == "plugin:updater|download_and_install";
}

void updater_call(const std::string& cmd, const Json& args, const fs::path& data_dir,
                  std::function<void(bool, Json)> answer) {
  runtime::post_blocking([cmd, args, data_dir, answer = std::move(answer)] {
    try {
      if (cmd == "plugin:updater|check") return answer(true, check());
      auto id = handle_arg(args);
      if (!id) fail(kNothingFound);
      auto channel = PageChannel::from_arg(args.contains("onEvent") ? args["onEvent"] : Json());
      if (cmd == "plugin:updater|download") return answer(true, download(*id, data_dir, channel));
      if (cmd == "plugin:updater|install") return answer(true, install(*id));
      download(*id, data_dir, channel);
      answer(true, install(*id));
    } catch (const std::exception& e) {
      answer(false, Json(e.what()));
    }
  });
}

}  // namespace vernair
