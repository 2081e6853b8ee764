// API keys against the real Secret Service (gnome-keyring on the test's D-Bus session), and
// the answers when no Secret Service can be reached.
#include "library/keys.h"
#include "support/test_support.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

using namespace vernair;
using vernair::test::call;
using vernair::test::RecordingApp;
using vernair::test::TempDir;
namespace fs = std::filesystem;

namespace {

bool have_session_bus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a && *a;
}

#define REQUIRE_SESSION_BUS()                                                                        \
  if (!have_session_bus())                                                                           \
  GTEST_SKIP() << "no D-Bus session bus: run the tests under dbus-run-session with gnome-keyring " \
                  "unlocked (scripts/test.sh does)"

// Key names of this run only, removed again at the end so a developer's own keyring keeps
// nothing from the tests.
class KeyNames {
 public:
  std::string operator()(const std::string& base) {
    names_.push_back(fmt("vernair-test-{}-{}", ::getpid(), base));
    return names_.back();
  }
  ~KeyNames() {
    for (const auto& n : names_) {
      try {
        open_key_entry(n).delete_secret();
      } catch (const std::exception&) {
      }
    }
  }

 private:
  std::vector<std::string> names_;
};

test::Answer set_key(RecordingApp& app, const std::string& name, const std::string& key) {
  return *call(app, "set_api_key", {{"provider", name}, {"key", key}});
}

bool has_key(RecordingApp& app, const std::string& name) {
  auto a = *call(app, "has_api_key", {{"provider", name}});
  EXPECT_TRUE(a.ok) << a.value;
  return a.value.get<bool>();
}

// What another Secret Service client finds under the service and user name.
std::optional<std::string> lookup_with_secret_tool(const std::string& name) {
  auto r = test::run_program("secret-tool", {"lookup", "service", "ai.morvel.vernair", "username", name});
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

// Runs `script` in a D-Bus session and keyring of its own (a home and runtime folder of its
// own give it a fresh keyring file and a daemon that does not join one already running), with
// $CALL and $DATA set, and returns the lines of `vernair-call` answers it printed: lines
// starting "ok " or "err ", or, with `all_lines`, every non-empty line.
std::vector<std::string> own_keyring_run(const TempDir& dir, const std::string& script, const std::string& display,
                                         bool all_lines, std::string* output) {
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  auto r = test::run_program("dbus-run-session", {"--", "sh", "-c", script},
                             {{"CALL", VERNAIR_CALL_BIN},
                              {"DATA", (dir / "data").string()},
                              {"HOME", (dir / "home").string()},
                              {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
                              {"XDG_RUNTIME_DIR", (dir / "run").string()},
                              {"DISPLAY", display},
                              {"WAYLAND_DISPLAY", ""},
                              {"DBUS_SESSION_BUS_ADDRESS", ""}});
  *output = r.out + r.err;
  std::vector<std::string> lines;
  std::string line;
  for (char ch : r.out) {
    if (ch != '\n') line += ch;
    else if (all_lines ? !line.empty() : line.starts_with("ok ") || line.starts_with("err "))
      lines.push_back(std::exchange(line, {}));
    else line.clear();
  }
  return lines;
}

}  // namespace

TEST(ApiKeys, StoredKeysAreTrimmedAndReadBack) {
  REQUIRE_SESSION_BUS();
  KeyNames names;
  RecordingApp app;
  struct Case {
    std::string given;
    std::string stored;
  };
  for (const Case& c : std::vector<Case>{{"  key\n", "key"},
                                         {"\tsk-abc 123\r\n", "sk-abc 123"},
                                         {"\u3000全角空格\u00a0", "全角空格"},
                                         {"plain", "plain"}}) {
    SCOPED_TRACE(c.given);
    std::string name = names("trim");
    auto a = set_key(app, name, c.given);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(read_api_key(name), c.stored);
    EXPECT_EQ(lookup_with_secret_tool(name), c.stored);
    EXPECT_TRUE(has_key(app, name));
  }
}

TEST(ApiKeys, StoringAgainReplacesTheKey) {
  REQUIRE_SESSION_BUS();
  KeyNames names;
  RecordingApp app;
  std::string name = names("replace");
  ASSERT_TRUE(set_key(app, name, "first").ok);
  ASSERT_TRUE(set_key(app, name, "second").ok);
  EXPECT_EQ(read_api_key(name), "second");
}

TEST(ApiKeys, BlankKeyDeletesTheEntry) {
  REQUIRE_SESSION_BUS();
  KeyNames names;
  RecordingApp app;
  std::string name = names("delete");
  for (std::string blank : {"", "   ", " \n\t\u3000"}) {
    SCOPED_TRACE(blank);
    ASSERT_TRUE(set_key(app, name, "secret").ok);
    ASSERT_TRUE(has_key(app, name));
    auto a = set_key(app, name, blank);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(read_api_key(name), std::nullopt);
    EXPECT_EQ(lookup_with_secret_tool(name), std::nullopt);
    EXPECT_FALSE(has_key(app, name));
  }
  // Deleting what was never stored is no failure.
  auto never = set_key(app, names("never-stored"), "  ");
  ASSERT_TRUE(never.ok) << never.value;
  EXPECT_TRUE(never.value.is_null());
}

TEST(ApiKeys, NamesDifferingInCaseAreSeparateEntries) {
  REQUIRE_SESSION_BUS();
  KeyNames names;
  RecordingApp app;
  std::string lower = names("deepseek");
  std::string upper = names("DeepSeek");
  ASSERT_TRUE(set_key(app, lower, "lower-key").ok);
  EXPECT_EQ(read_api_key(upper), std::nullopt);
  EXPECT_FALSE(has_key(app, upper));
  ASSERT_TRUE(set_key(app, upper, "upper-key").ok);
  EXPECT_EQ(read_api_key(lower), "lower-key");
  EXPECT_EQ(read_api_key(upper), "upper-key");
  ASSERT_TRUE(set_key(app, upper, "").ok);
  EXPECT_EQ(read_api_key(lower), "lower-key");
}

TEST(ApiKeys, AnEmptyStoredSecretReadsEmptyAndCountsAsMissing) {
  REQUIRE_SESSION_BUS();
  KeyNames names;
  RecordingApp app;
  std::string name = names("empty");
  open_key_entry(name).set_secret("");
  EXPECT_EQ(read_api_key(name), "");
  EXPECT_FALSE(has_key(app, name));
}

// Runs in a child process whose session bus address leads nowhere, so it needs no bus of its
// own and runs everywhere.
TEST(ApiKeys, NoSecretServiceGivesAClearMessage) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> env{
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
  auto run = [&](const std::string& command, const Json& args) {
    return test::run_program(VERNAIR_CALL_BIN, {"--data-dir", (dir / "data").string(), command, dump_json(args)}, env);
  };
  for (std::string key : {"sk-secret-value", ""}) {
    SCOPED_TRACE(key);
    auto r = run("set_api_key", {{"provider", "openai"}, {"key", key}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("err \"连不上系统的密钥环服务（Secret Service），无法读写 API Key：", 0), 0u) << r.out;
    if (!key.empty()) {
      EXPECT_EQ(r.out.find(key), std::string::npos);
      EXPECT_EQ(r.err.find(key), std::string::npos);
    }
  }
  // Reading says the keyring is out of reach rather than that no key was entered.
  auto has = run("has_api_key", {{"provider", "openai"}});
  EXPECT_EQ(has.exit_code, 1) << has.out << has.err;
  EXPECT_EQ(has.out, "err \"系统密钥环打不开：找不到系统的密钥环服务。请启动桌面的密钥环（例如 GNOME 密钥环）后重试\"\n");
}

// A keyring locked while no one can unlock it (no display for the prompt): storing fails, and
// blanking the key must not claim a deletion that did not happen. Runs in a D-Bus session and
// keyring of its own, so locking it disturbs no other test.
TEST(ApiKeys, LockedKeyringReportsWhatItCouldNotDo) {
  TempDir dir;
  std::string script =
      "echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
      "c() { \"$CALL\" --data-dir \"$DATA\" \"$@\"; echo; }\n"
      "c set_api_key '{\"provider\":\"p\",\"key\":\"k1\"}'\n"
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null\n"
      "c set_api_key '{\"provider\":\"p\",\"key\":\" \"}'\n"
      "c set_api_key '{\"provider\":\"p\",\"key\":\"k2\"}'\n"
      "secret-tool search --all service ai.morvel.vernair username p 2>&1 | grep -c '^attribute.username = p$'\n";
  std::string output;
  auto lines = own_keyring_run(dir, script, "", true, &output);
  ASSERT_EQ(lines.size(), 4u) << output;
  EXPECT_EQ(lines[0], "ok null");
  EXPECT_EQ(lines[1], "err \"删除 API Key 失败：系统密钥环已锁定，请解锁后再试\"");
  EXPECT_EQ(lines[2].rfind("err \"API Key 没有存进系统密钥环：", 0), 0u) << lines[2];
  // The entry is still stored.
  EXPECT_EQ(lines[3], "1") << output;
}

// A keyring holding the key but locked: reading must end within seconds whether the unlock
// prompt is dismissed (no display to show it) or shown and never answered, and say which.
// A key that is not stored there at all is still simply missing.
TEST(ApiKeys, ReadingFromALockedKeyringEndsWithWhatToDo) {
  struct Case {
    const char* name;
    std::string display;
    std::string answer;
  };
  std::vector<Case> cases{{"prompt dismissed", "",
                           "err \"系统密钥环打不开：密钥环已锁定，解锁没有完成。请解锁系统密钥环后重试\""}};
  if (const char* d = std::getenv("DISPLAY"); d && *d)
    cases.push_back({"prompt never answered", d,
                     "err \"系统密钥环打不开：几秒内没有回应，可能在等待解锁。请先解锁系统密钥环后重试\""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string script =
        "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
        "printf k1 | secret-tool store --label=k service ai.morvel.vernair username p\n"
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null\n"
        "c() { timeout 60 \"$CALL\" --data-dir \"$DATA\" \"$@\"; echo; }\n"
        "c has_api_key '{\"provider\":\"p\"}'\n"
        "c has_api_key '{\"provider\":\"never-stored\"}'\n";
    // The answers only: the prompter's helpers may write to the same output.
    std::string output;
    auto lines = own_keyring_run(dir, script, c.display, false, &output);
    ASSERT_EQ(lines.size(), 2u) << output;
    EXPECT_EQ(lines[0], c.answer) << output;
    EXPECT_EQ(lines[1], "ok false") << output;
  }
}
