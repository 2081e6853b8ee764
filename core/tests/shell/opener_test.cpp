// The desktop opener: xdg-open (a fake script on the tool search path) and the file
// manager's D-Bus interface (a fake file manager on the test's session bus).
#include "shell/opener.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace vernair;
using vernair::test::ScopedEnv;
using vernair::test::TempDir;
using vernair::test::write_file;
namespace fs = std::filesystem;

namespace {

// Puts an xdg-open that logs its arguments (one per line) and ends with `code` first on PATH.
struct FakeXdgOpen {
  TempDir dir;
  fs::path log = dir / "log";
  std::optional<ScopedEnv> path;
  explicit FakeXdgOpen(int code = 0) {
    write_file(dir / "bin/xdg-open",
               fmt("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{}'; done\nexit {}\n", log.string(), code));
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    path.emplace("PATH", (dir / "bin").string() + ":" + (old ? old : "/usr/bin:/bin"));
  }
  std::string calls() const { return fs::exists(log) ? test::read_file(log) : ""; }
};

bool session_bus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a && *a;
}

// The file manager's name on the session bus is one for every test process on that bus
// (ctest runs them side by side): while one test's fake owns it, another test's reveal
// would reach that fake. A test that owns the name or needs it free holds this lock for its
// whole run (one lock for every bus: such a test takes a fraction of a second).
class FileManagerNameLock {
 public:
  FileManagerNameLock() {
    auto path = fs::temp_directory_path() / "vernair-test-file-manager.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileManagerNameLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileManagerNameLock(const FileManagerNameLock&) = delete;
  FileManagerNameLock& operator=(const FileManagerNameLock&) = delete;

 private:
  int fd_ = -1;
};

// Whether a real file manager could answer on this session bus (then the fallback is not
// reached and the fake cannot take the name).
bool file_manager_on_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  bool found = false;
  for (const char* method : {"ListNames", "ListActivatableNames"}) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, nullptr, G_VARIANT_TYPE("(as)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) continue;
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(r, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name))
      if (std::string(name) == "org.freedesktop.FileManager1") found = true;
    g_variant_iter_free(it);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return found;
}

// A file manager on its own connection to the session bus, serving ShowItems on a thread of
// its own and recording the addresses it was asked to show.
class FakeFileManager {
 public:
  FakeFileManager() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return started_; });
  }
  ~FakeFileManager() {
    g_main_context_invoke(ctx_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ready() const { return ready_; }
  std::vector<std::string> shown() {
    std::lock_guard l(m_);
    return shown_;
  }

 private:
  void serve() {
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* conn = connect_and_own();
    {
      std::lock_guard l(m_);
      started_ = true;
    }
    cv_.notify_all();
    if (conn) {
      g_main_loop_run(loop_);
      // Released before closing, so the name is free once the fake is gone.
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", "org.freedesktop.FileManager1"), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  GDBusConnection* connect_and_own() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
    if (!conn) return nullptr;
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
        "<arg type='s' name='startupId' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* me = static_cast<FakeFileManager*>(self);
          GVariantIter* it = nullptr;
          const gchar* startup = nullptr;
          const gchar* uri = nullptr;
          g_variant_get(params, "(as&s)", &it, &startup);
          {
            std::lock_guard l(me->m_);
            while (g_variant_iter_next(it, "&s", &uri)) me->shown_.push_back(uri);
          }
          g_variant_iter_free(it);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // 4: do not queue; 1: became the primary owner.
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    guint32 answer = 0;
    if (r) {
      g_variant_get(r, "(u)", &answer);
      g_variant_unref(r);
    }
    ready_ = answer == 1;
    return conn;
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  bool ready_ = false;
  std::vector<std::string> shown_;
};

}  // namespace

TEST(Opener, OpensWithXdgOpenWithoutAShell) {
  FakeXdgOpen fake;
  // Shell syntax in a name stays part of the one argument.
  std::string odd = (fake.dir / "a b; touch pwned $(id)").string();
  fs::create_directories(odd);
  opener::open_default(odd);
  EXPECT_EQ(fake.calls(), odd + "\n");
  EXPECT_FALSE(fs::exists(fake.dir / "pwned"));
}

TEST(Opener, XdgOpenFailuresAreReported) {
  struct Case {
    int code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{2, "要打开的位置不存在：/x"},
                                         {3, "没有找到可以打开它的程序：/x"},
                                         {4, "打开失败（xdg-open 退出码 4）：/x"}}) {
    SCOPED_TRACE(c.code);
    FakeXdgOpen fake(c.code);
    try {
      opener::open_default("/x");
      ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Opener, RefusesWhatXdgOpenWouldReadAsAnOption) {
  FakeXdgOpen fake;
  EXPECT_THROW(opener::open_default("--version"), Failure);
  EXPECT_THROW(opener::open_default(""), Failure);
  EXPECT_EQ(fake.calls(), "");
}

TEST(Opener, MissingXdgOpenIsReported) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  try {
    opener::open_default("/x");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), "没有找到 xdg-open，无法打开：/x");
  }
}

TEST(Opener, RevealAsksTheFileManagerOverDBus) {
  if (!session_bus()) GTEST_SKIP() << "no D-Bus session bus: run the tests under dbus-run-session";
  FileManagerNameLock one_at_a_time;
  if (file_manager_on_bus()) GTEST_SKIP() << "a file manager already serves this session bus";
  FakeXdgOpen xdg;
  FakeFileManager fm;
  ASSERT_TRUE(fm.ready());
  fs::path file = xdg.dir / "节目 #1.m4a";
  write_file(file, "x");
  opener::reveal(file);
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(fm.shown(), std::vector<std::string>{uri});
  g_free(uri);
  EXPECT_EQ(xdg.calls(), "");
}

TEST(Opener, RevealWithoutAFileManagerOpensTheFolder) {
  FileManagerNameLock one_at_a_time;
  if (file_manager_on_bus()) GTEST_SKIP() << "a file manager serves this session bus";
  FakeXdgOpen xdg;
  fs::path file = xdg.dir / "downloads" / "ep.m4a";
  write_file(file, "x");
  opener::reveal(file);
  EXPECT_EQ(xdg.calls(), (xdg.dir / "downloads").string() + "\n");
}
