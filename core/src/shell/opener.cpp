#include "shell/opener.h"

#include "base/common.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace vernair::opener {

namespace fs = std::filesystem;

namespace {

// How long xdg-open gets to report a failure. It ends at once when it hands over to the
// desktop; a handler that keeps running in its place is taken as a success.
constexpr auto kExitWait = std::chrono::milliseconds(2000);

std::string exit_message(int code, const std::string& what) {
  switch (code) {
    case 2: return fmt("要打开的位置不存在：{}", what);
    case 3: return fmt("没有找到可以打开它的程序：{}", what);
    default: return fmt("打开失败（xdg-open 退出码 {}）：{}", code, what);
  }
}

void run_xdg_open(const std::string& what) {
  // xdg-open would take a leading "-" as an option.
  if (what.empty() || what.front() == '-') fail(fmt("无法打开：{}", lossy_utf8(what)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(what.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) fail(fmt("没有找到 xdg-open，无法打开：{}", lossy_utf8(what)));

  auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
      if (WIFEXITED(status)) fail(exit_message(WEXITSTATUS(status), lossy_utf8(what)));
      fail(fmt("打开失败：{}", lossy_utf8(what)));
    }
    if (r < 0) return;  // reaped elsewhere; nothing more to learn
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: reap it whenever it ends.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

// Asks the file manager on the session bus to show the file selected; false when none
// answers (no bus, no file manager service, or an error reply).
bool show_items_over_dbus(const fs::path& file) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &err);
  if (!uri) {
    g_clear_error(&err);
    return false;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    g_free(uri);
    return false;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

void open_default(const std::string& what) { run_xdg_open(what); }

void reveal(const fs::path& file) {
  if (show_items_over_dbus(file)) return;
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  run_xdg_open(fs::absolute(folder).string());
}

}  // namespace vernair::opener
