// The process entry and the window-less setup steps, through the real executables.
#include "app/setup.h"
#include "library/lib.h"
#include "net/net.h"
#include "support/test_support.h"
#include "media/youtube.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vernair;
using vernair::test::run_program;
using vernair::test::TempDir;

// The four arguments are counted after the switch; the cases give two, five and one. The refusal
// goes to standard error and standard output stays empty.
TEST(ProcessEntry, WorkerSwitchNeedsExactlyFourArguments) {
  for (auto args : std::vector<std::vector<std::string>>{{"--asr-worker", "a", "b"},
                                                        {"--asr-worker", "a", "b", "c", "d", "e"},
                                                        {"--asr-worker", "a"}}) {
    auto r = run_program(VERNAIR_BIN, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "参数错误\n");
    EXPECT_EQ(r.out, "");
  }
}

// Anything but the exact switch in first position starts the application. A data folder
// that cannot be created makes the application stop in its setup, which shows the mode.
TEST(ProcessEntry, OtherCommandLinesStartTheApplication) {
  TempDir dir;
  // XDG_DATA_HOME will point at this regular file, and no folder can be created beneath a file.
  test::write_file(dir / "blocker", "a file where the data folder's parent should be");
  for (auto args : std::vector<std::vector<std::string>>{{"x", "--asr-worker", "a", "b", "c", "d"},
                                                        {"--ASR-WORKER", "a", "b", "c", "d"},
                                                        {"--asr-worker=1", "a", "b", "c", "d"},
                                                        {}}) {
    auto r = run_program(VERNAIR_BIN, args, {{"XDG_DATA_HOME", (dir / "blocker").string()}});
    // The exact code is left open, since either the window system or the setup may be what stops
    // the program.
    EXPECT_NE(r.exit_code, 0);
    // This is the worker's argument error; its absence shows that the command line was not taken
    // for worker mode.
    EXPECT_EQ(r.err.find("参数错误"), std::string::npos);
    EXPECT_EQ(r.out, "");
    // Without a display the window system stops the application before its setup runs.
    if (std::getenv("DISPLAY")) {
      EXPECT_NE(r.err.find("Failed to setup app: "), std::string::npos) << r.err;
    }
  }
}

// A command line that is not UTF-8 is refused with a message, not with a crash.
TEST(ProcessEntry, ArgumentThatIsNotUtf8EndsWithAMessage) {
  // The byte 0xff never occurs in UTF-8, and 0xc3 needs a continuation byte after it. The second
  // line has the correct four arguments, so the count check cannot be what refuses it.
  for (auto args : std::vector<std::vector<std::string>>{{"\xff"}, {"--asr-worker", "a\xc3", "b", "c", "d"}}) {
    auto r = run_program(VERNAIR_BIN, args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("is not valid UTF-8"), std::string::npos) << r.err;
  }
}

// Only the user may read the folder and the library, also when an older version made them.
TEST(DataFolder, FolderAndLibraryAreTheUsersAlone) {
  TempDir dir;
  // Returns the permission bits including setuid, setgid and sticky. A failed stat gives 01000,
  // which equals none of the expected modes, so a missing file fails the check.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000u;
  };
  setup_core(dir / "fresh");
  EXPECT_EQ(mode(dir / "fresh"), 0700u);
  EXPECT_EQ(mode(dir / "fresh/vernair.db"), 0600u);

  std::filesystem::create_directories(dir / "old");
  // SQLite accepts a zero-length file as an empty database, so setup can open it and only the
  // modes need correcting.
  test::write_file(dir / "old/vernair.db", "");
  ::chmod((dir / "old").c_str(), 0755);
  ::chmod((dir / "old/vernair.db").c_str(), 0644);
  setup_core(dir / "old");
  EXPECT_EQ(mode(dir / "old"), 0700u);
  EXPECT_EQ(mode(dir / "old/vernair.db"), 0600u);
  // SQLite normally removes these side files when the last connection closes, so they are checked
  // only if present.
  for (const char* side : {"old/vernair.db-wal", "old/vernair.db-shm"})
    if (std::filesystem::exists(dir / side)) {
      EXPECT_EQ(mode(dir / side), 0600u) << side;
    }
}

TEST(DataFolder, FollowsXdgDataHomeOnlyWhenAbsolute) {
  {
    // The inner scope ends this override before the fallback cases below set their own.
    test::ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(resolve_data_dir(), "/srv/data/ai.morvel.vernair");
  }
  test::ScopedEnv home("HOME", "/home/u");
  // A relative path, an empty value and an unset variable all fall back to .local/share under
  // HOME, which is fixed above to make the result predictable.
  for (std::optional<std::string> v : {std::optional<std::string>("relative/data"), std::optional<std::string>(""),
                                       std::optional<std::string>()}) {
    test::ScopedEnv xdg("XDG_DATA_HOME", v);
    EXPECT_EQ(resolve_data_dir(), "/home/u/.local/share/ai.morvel.vernair");
  }
}

TEST(Setup, AppliesStoredSettingsLeniently) {
  struct Case {
    const char* stored;
    const char* proxy;
    const char* browser;
  };
  // The proxy is trimmed of surrounding spaces. A null, a number where text belongs and a missing
  // key all give an empty value, which also replaces the leftovers set in the loop.
  const Case cases[] = {
      {R"({"proxy":"  127.0.0.1:7890 ","ytCookiesBrowser":"chrome"})", "127.0.0.1:7890", "chrome"},
      {R"({"proxy":null,"ytCookiesBrowser":5})", "", ""},
      {R"({"other":1})", "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    store_proxy("http://10.9.9.9:1");  // a leftover value that the stored settings replace
    set_cookie_browser("leftover");
    // open_library already provides the settings table, so the row can be in place before
    // setup_core reads it.
    open_library(dir.path())->prepare("INSERT INTO settings(key,value) VALUES('app',?1)").bind(1, c.stored).run();
    setup_core(dir.path());
    EXPECT_EQ(current_proxy_url(), c.proxy) << c.stored;
    EXPECT_EQ(cookie_browser(), c.browser) << c.stored;
  }
  // Text that is not JSON applies nothing and does not stop start-up.
  TempDir dir;
  store_proxy("");
  // Readable settings without the key would clear this to an empty string, so finding "kept"
  // afterwards proves that the broken text was skipped as a whole.
  set_cookie_browser("kept");
  open_library(dir.path())->exec("INSERT INTO settings(key,value) VALUES('app','{not json'),('remote-config','[oops')");
  EXPECT_NO_THROW(setup_core(dir.path()));
  EXPECT_EQ(cookie_browser(), "kept");
}

TEST(Setup, RemoteConfigurationReplacesClientProfilesOnlyWithReadableEntries) {
  TempDir dir;
  // Taken before any setup, because the profiles are shared by the process and the second half of
  // this test replaces them.
  auto before = youtube_client_profiles();
  // Neither entry is usable: 5 is not an object and X has no version. With nothing readable left,
  // the current list stays instead of becoming empty.
  open_library(dir.path())->exec(R"(INSERT INTO settings(key,value) VALUES('remote-config','{"youtubeClients":[5,{"name":"X"}]}'))");
  setup_core(dir.path());
  EXPECT_EQ(youtube_client_profiles(), before);

  TempDir dir2;
  open_library(dir2.path())->exec(
      R"(INSERT INTO settings(key,value) VALUES('remote-config','{"youtubeClients":[{"name":"A","version":"1"},{"name":"B"},5,{"name":"C","version":"2","sdk":-3},{"name":"D","version":"3","sdk":30},{"name":"E","version":"4","sdk":2.5}]}'))");
  setup_core(dir2.path());
  // B has no version and 5 is not an object, so both are dropped. The sdk values -3 and 2.5 are no
  // unsigned integers; C and E stay without one, and the order is kept.
  EXPECT_EQ(youtube_client_profiles(),
            (std::vector<YouTubeClient>{{"A", "1", std::nullopt}, {"C", "2", std::nullopt}, {"D", "3", 30u},
                                        {"E", "4", std::nullopt}}));
}

TEST(Setup, FailsWithTheStepsErrorText) {
  TempDir dir;
  test::write_file(dir / "file", "x");
  // The data folder path names a regular file here, so the folder step fails.
  EXPECT_THROW(setup_core(dir / "file"), std::exception);
  TempDir db_dir;
  // These bytes lack the SQLite file header, so opening the library fails with SQLite's own
  // message, which has to reach the caller.
  test::write_file(db_dir / "vernair.db", std::string(2048, 'z'));
  try {
    setup_core(db_dir.path());
    // Reached only if setup did not throw; without it the test would pass silently.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos);
  }
}

TEST(CallTool, DispatchesOneCommandAgainstAFolder) {
  TempDir dir;
  // The folder does not exist yet; the first call has to create it.
  auto d = (dir / "data").string();
  auto r = run_program(VERNAIR_CALL_BIN, {"--data-dir", d, "get_blob", R"({"episodeId":"e","kind":"zh"})"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ok null\n");
  r = run_program(VERNAIR_CALL_BIN, {"--data-dir", d, "set_blob", R"({"episodeId":"e","kind":"zh","data":"好"})"});
  EXPECT_EQ(r.out, "ok null\n");
  // Each call is a process of its own, so the text read here must have come from the folder, not
  // from memory.
  r = run_program(VERNAIR_CALL_BIN, {"--data-dir", d, "get_blob", R"({"episodeId":"e","kind":"zh"})"});
  EXPECT_EQ(r.out, "ok \"好\"\n");
  r = run_program(VERNAIR_CALL_BIN, {"--data-dir", d, "Get_blob", "{}"});
  // A refused command shows both in the exit code and in the "err" prefix before the JSON value on
  // standard output.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "err \"Command Get_blob not found\"\n");
}
