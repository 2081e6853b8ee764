// The private yt-dlp (verified install, daily check, runs and the bot-check ladder) and
// offline episode downloads, against a fake release server, fake media servers and fake
// yt-dlp scripts. Nothing here leaves 127.0.0.1.
#include "library/lib.h"
#include "library/library.h"
#include "support/library_fixture.h"
#include "base/model.h"
#include "net/net.h"
#include "media/offline.h"
#include "base/services.h"
#include "media/ytdlp.h"
#include "support/fake_http.h"
#include "support/test_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace vernair;
using vernair::test::failure_of;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kReleasePath = "/yt-dlp/yt-dlp/releases/latest/download/";

// A release server whose tool and digest list can be changed between requests.
class FakeRelease {
 public:
  // service_ points the "github" service at the fake server for as long as this object lives, so
  // ensure_ytdlp needs no test switch. It takes its address from http_, which must therefore be
  // declared first.
  FakeRelease() : service_("github", http_.base()) {
    http_.server().Get(kReleasePath + ".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Requests arrive on the server's own threads while the test may be changing the answers.
      std::lock_guard g(m_);
      std::string file = req.path.substr(kReleasePath.size());
      if (file == "SHA2-256SUMS" && sums_status_ == 200) res.set_content(sums_, "text/plain");
      else if (file == ytdlp_asset() && tool_status_ == 200) res.set_content(tool_, "application/octet-stream");
      else res.status = file == "SHA2-256SUMS" ? sums_status_ : 404;
    });
  }

  // Serves `tool` with a digest list naming `listed` for it (its own digest by default).
  void serve(const std::string& tool, std::optional<std::string> listed = std::nullopt) {
    std::lock_guard g(m_);
    tool_ = tool;
    tool_status_ = 200;
    sums_status_ = 200;
    // The wanted entry sits between two others, so an installer that took the first digest, or the
    // last, would fail the check.
    sums_ = sha256_hex("another build") + "  yt-dlp.exe\n" + listed.value_or(sha256_hex(tool)) + "  " + ytdlp_asset() +
            "\n" + sha256_hex("zip") + "  yt-dlp.tar.gz\n";
  }
  // Call this after serve, which rewrites both the list and its status.
  void set_sums(std::string text, int status = 200) {
    std::lock_guard g(m_);
    sums_ = std::move(text);
    sums_status_ = status;
  }
  // Any value other than 200 makes the tool answer 404, whatever the number is.
  void set_tool_status(int status) {
    std::lock_guard g(m_);
    tool_status_ = status;
  }

  // Comparing these two counters tells a daily check, which asks for the list alone, from a full
  // download.
  int sums_hits() const { return http_.hits(kReleasePath + "SHA2-256SUMS"); }
  int tool_hits() const { return http_.hits(kReleasePath + ytdlp_asset()); }

 private:
  test::FakeHttp http_;
  test::ScopedService service_;
  mutable std::mutex m_;
  std::string tool_, sums_;
  // Until serve is called, both files are missing on the server.
  int tool_status_ = 404, sums_status_ = 404;
};

// The text stands in single quotes for the shell, so it must not contain one. echo adds the
// newline that the tests expect in the output.
std::string script_printing(const std::string& text) { return "#!/bin/sh\necho '" + text + "'\n"; }

// Looks at the execute bits of user, group and others alike, following links. A missing folder
// counts as having nothing executable.
bool any_executable(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && (st.st_mode & 0111)) return true;
  }
  return false;
}

// Sorted, because a directory lists its entries in no fixed order. A missing folder gives an empty
// list as well, so tests can use it before the folder is made.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Moves the marker's times into the past and leaves its text alone. The age of this file decides
// whether a check is due, so 25h stands for the next day without any waiting.
void age_marker(const fs::path& data_dir, std::chrono::hours by) {
  auto t = std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(by).count();
  struct utimbuf times {t, t};
  ASSERT_EQ(::utime(ytdlp_marker(data_dir).c_str(), &times), 0);
}

}  // namespace

TEST(YtdlpInstall, InstallsTheVerifiedToolRunsItAndChecksAtMostOnceADay) {
  test::TempDir data;
  FakeRelease release;
  release.serve(script_printing("fake yt-dlp 1"));

  std::vector<std::optional<double>> progress;
  fs::path tool = ensure_ytdlp(data.path(), nullptr, [&](std::optional<double> f) { progress.push_back(f); });
  EXPECT_EQ(tool, data.path() / "bin" / "yt-dlp");
  EXPECT_EQ(::access(tool.c_str(), X_OK), 0);
  // The marker holds the digest of the installed build and a newline.
  EXPECT_EQ(test::read_file(ytdlp_marker(data.path())), sha256_hex(script_printing("fake yt-dlp 1")) + "\n");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  // The exact list also shows that no temporary download is left next to the tool.
  EXPECT_EQ(names_in(data.path() / "bin"), (std::vector<std::string>{"yt-dlp", "yt-dlp.checked"}));
  EXPECT_EQ(run_ytdlp(data.path(), {"--version"}), "fake yt-dlp 1\n");

  // Checked today: further runs do not ask the server again.
  EXPECT_EQ(release.sums_hits(), 1);
  ensure_ytdlp(data.path());
  // run_ytdlp goes through the same daily check as ensure_ytdlp, so both must stay silent here.
  run_ytdlp(data.path(), {"--version"});
  EXPECT_EQ(release.sums_hits(), 1);
  EXPECT_EQ(release.tool_hits(), 1);

  // A day later with a new release: replaced by the new verified build.
  release.serve(script_printing("fake yt-dlp 2"));
  age_marker(data.path(), 25h);
  // The check happens inside the run, before the tool starts: the output is already that of the
  // new build.
  EXPECT_EQ(run_ytdlp(data.path(), {"--version"}), "fake yt-dlp 2\n");
  EXPECT_EQ(release.sums_hits(), 2);
  EXPECT_EQ(release.tool_hits(), 2);

  // A day later with the same release: only the list is asked for.
  age_marker(data.path(), 25h);
  ensure_ytdlp(data.path());
  // The listed digest matches the installed copy, so the third check ends without fetching the
  // tool.
  EXPECT_EQ(release.sums_hits(), 3);
  EXPECT_EQ(release.tool_hits(), 2);
  ensure_ytdlp(data.path());
  EXPECT_EQ(release.sums_hits(), 3);
}

// The command finds the tool in place on its second call and gives the same answer, with one
// download in total.
TEST(YtdlpInstall, PrepareYoutubeInstallsOnceAndAnswersNull) {
  FakeRelease release;
  release.serve(script_printing("ok"));
  test::LibraryApp app;
  EXPECT_TRUE(app.ok("prepare_youtube").is_null());
  EXPECT_TRUE(app.ok("prepare_youtube").is_null());
  EXPECT_EQ(release.tool_hits(), 1);
  EXPECT_EQ(::access(ytdlp_path(app.state().data_dir).c_str(), X_OK), 0);
}

// Each case spoils one part of the release. Whatever fails, the message names the cause and bin
// stays empty: no tool, no marker, no temporary file and nothing with an execute bit.
TEST(YtdlpInstall, UncheckedDownloadsAreNeverMadeExecutable) {
  const std::string tool = script_printing("tampered");
  struct Case {
    const char* name;
    std::function<void(FakeRelease&)> set_up;
    std::string message;
    // Set for the missing list, whose message ends in an open bracket followed by the reason for
    // the failed request.
    bool prefix = false;  // the message goes on with the cause's own text
  } cases[] = {
      {"digest differs", [&](FakeRelease& r) { r.serve(tool, sha256_hex("the published build")); },
       "无法安装 yt-dlp：下载的文件与发布的 SHA-256 校验值不符，已拒绝使用"},
      {"list names another file only",
       [&](FakeRelease& r) {
         // serve comes first since it writes a complete list, which set_sums then replaces.
         r.serve(tool);
         r.set_sums(sha256_hex(tool) + "  yt-dlp_macos\n");
       },
       "无法安装 yt-dlp：发布的校验清单里没有 " + ytdlp_asset()},
      {"list digest malformed",
       [&](FakeRelease& r) {
         // A SHA-256 digest has 64 hex digits and this one has 6. The line is treated as if it
         // were absent, hence the same message as in the case above.
         r.serve(tool);
         r.set_sums("abc123  " + ytdlp_asset() + "\n");
       },
       "无法安装 yt-dlp：发布的校验清单里没有 " + ytdlp_asset()},
      {"list missing",
       [&](FakeRelease& r) {
         r.serve(tool);
         r.set_sums("", 404);
       },
       "无法安装 yt-dlp：取不到发布的 SHA-256 校验清单（", true},
      {"tool missing",
       [&](FakeRelease& r) {
         r.serve(tool);
         r.set_tool_status(404);
       },
       "无法安装 yt-dlp：下载失败（404）"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    // A new folder and server for each case, so that no earlier install or answer can hide a
    // failure.
    FakeRelease release;
    c.set_up(release);
    std::string msg = failure_of([&] { ensure_ytdlp(data.path()); });
    // rfind with position 0 can match at the start alone, which makes it a "begins with" test.
    if (c.prefix) EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
    else EXPECT_EQ(msg, c.message);
    EXPECT_FALSE(fs::exists(ytdlp_path(data.path())));
    EXPECT_FALSE(any_executable(data.path() / "bin"));
    // No marker, so a failed first install is not recorded as checked.
    EXPECT_FALSE(fs::exists(ytdlp_marker(data.path())));
    // Nothing half-downloaded stays behind either.
    EXPECT_EQ(names_in(data.path() / "bin"), std::vector<std::string>{});
  }
}

// After a first good install, a failing update is no failure for the caller: the run goes on with
// the copy it has. The second round starts from what the first left behind.
TEST(YtdlpInstall, AFailedDailyUpdateKeepsTheVerifiedCopy) {
  test::TempDir data;
  FakeRelease release;
  const std::string good = script_printing("good");
  release.serve(good);
  ensure_ytdlp(data.path());

  // A new list whose build does not match what is served, then a list that cannot be had.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The served build does not have the listed digest, so it must be dropped before it replaces
    // the working file.
    if (round == 0) release.serve(script_printing("evil"), sha256_hex("published"));
    else release.set_sums("", 404);
    age_marker(data.path(), 30h);
    int before = release.sums_hits();
    EXPECT_EQ(run_ytdlp(data.path(), {"--version"}), "good\n");
    // The file is compared byte for byte, as a run could also print "good" from some other copy.
    EXPECT_EQ(test::read_file(ytdlp_path(data.path())), good);
    EXPECT_EQ(names_in(data.path() / "bin"), (std::vector<std::string>{"yt-dlp", "yt-dlp.checked"}));
    // The failed check counts for the day: no second request.
    int after = release.sums_hits();
    // At least one request was made; the exact number is left open.
    EXPECT_GT(after, before);
    // This works because the marker's time is renewed even when the check fails. Otherwise each
    // run would ask again while the server is down.
    ensure_ytdlp(data.path());
    EXPECT_EQ(release.sums_hits(), after);
  }
}

namespace {

// A verified-looking private yt-dlp put in place directly (checked today, so no request):
// a Python stand-in that logs each run's arguments and environment as one JSON line to
// FAKE_YTDLP_LOG and behaves as FAKE_YTDLP_MODE says.
const char* kFakeYtdlp = R"PY(#!/usr/bin/python3
import json, os, sys, time
args = sys.argv[1:]
mode = os.environ.get("FAKE_YTDLP_MODE", "ok")
with open(os.environ["FAKE_YTDLP_LOG"], "a") as log:
    log.write(json.dumps({"args": args, "path": os.environ.get("PATH", ""),
                          "https_proxy": os.environ.get("https_proxy", ""),
                          "HTTPS_PROXY": os.environ.get("HTTPS_PROXY", ""),
                          "pid": os.getpid()}) + "\n")
def arg(name):
    return args[args.index(name) + 1] if name in args else None
cookies = arg("--cookies-from-browser")
if mode == "bot" or (mode == "bot-unless-cookies" and cookies is None):
    sys.stderr.write("WARNING: [youtube] something\n")
    sys.stderr.write("ERROR: [youtube] abc: Sign in to confirm you\u2019re not a bot. Use --cookies-from-browser or --cookies for the authentication.\n")
    sys.exit(1)
if mode == "unavailable":
    sys.stderr.write("ERROR: [youtube] abc: Video unavailable\n")
    sys.exit(1)
if mode == "sleep":
    time.sleep(30)
out = arg("-o")
if out is not None:
    final = out.replace("%(ext)s", "m4a").replace("%%", "%")
    with open(final + ".part", "wb") as f:
        f.write(b"x" * 1000)
    if mode == "stall":
        print("vernair-progress 0 1000 NA", flush=True)
        time.sleep(30)
    for done in (0, 250, 500, 1000):
        print("vernair-progress %d %s NA" % (done, "1000" if mode != "no-size" else "NA"), flush=True)
        time.sleep(0.02)
    if mode == "fail-midway":
        sys.stderr.write("ERROR: unable to download video data: HTTP Error 403: Forbidden\n")
        sys.exit(1)
    os.rename(final + ".part", final)
    print("vernair-file " + final, flush=True)
else:
    print("ran " + " ".join(args))
)PY";

// Each run is a process of its own, so the test and the script talk through files and the
// environment: the mode goes in by variable, which the child inherits, and each run adds its line
// to the log. Since the log is opened for appending, runs() returns them in the order they
// started.
class FakeYtdlp {
 public:
  // The initialisers run in the order of declaration: dir_ has to exist before log_ is built from
  // it, and log_ before its path goes into the environment.
  explicit FakeYtdlp(const fs::path& data_dir, const std::string& mode = "ok")
      : log_(dir_ / "runs.jsonl"), log_env_("FAKE_YTDLP_LOG", log_.string()), mode_env_("FAKE_YTDLP_MODE", mode) {
    fs::create_directories(data_dir / "bin");
    test::write_file(ytdlp_path(data_dir), kFakeYtdlp);
    // write_file makes an ordinary file; without the execute bit the script could not be started.
    fs::permissions(ytdlp_path(data_dir), fs::perms::owner_all);
    // The text is no digest. What matters here is that the file is new, so the daily check is not
    // due.
    test::write_file(ytdlp_marker(data_dir), "placed by the test\n");
  }
  std::vector<Json> runs() const {
    std::vector<Json> out;
    // No log means the tool was never started, which tests use to show that a bad argument was
    // refused beforehand.
    if (!fs::exists(log_)) return out;
    std::string text = test::read_file(log_);
    size_t start = 0;
    // Takes one JSON value per line and relies on each record ending in a newline, which the
    // script writes together with it. After the last one start equals the size and the loop ends.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      out.push_back(Json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

 private:
  test::TempDir dir_;
  fs::path log_;
  // The variables belong to the whole process and are put back when the object goes, so two of
  // these should not be alive at once.
  test::ScopedEnv log_env_, mode_env_;
};

std::vector<std::string> args_of(const Json& run) { return run["args"].get<std::vector<std::string>>(); }

// The value must directly follow its option: for "-o x -f y" the pair (-o, x) is found and (-o, y)
// is not. Writing i + 1 < size also keeps an empty list out of the loop.
bool has_pair(const std::vector<std::string>& args, const std::string& a, const std::string& b) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == a && args[i + 1] == b) return true;
  return false;
}

// The chosen browser is a setting of the whole process. Clearing it in the destructor keeps it
// from reaching the next case, even when an ASSERT leaves the test early.
struct CookieBrowserScope {
  explicit CookieBrowserScope(const std::string& b) { set_cookie_browser(b); }
  ~CookieBrowserScope() { set_cookie_browser(""); }
};

}  // namespace

TEST(YtdlpRun, PassesArgumentsAsTheyAreWithTheToolPathAndTheProxy) {
  test::TempDir data;
  FakeYtdlp fake(data.path());
  store_proxy("127.0.0.1:3128");
  std::string out = run_ytdlp(data.path(), {"-j", "two words", "$(touch pwned)", "; rm -rf ~"});
  // Cleared before the checks, because a failing ASSERT would leave the test and the proxy would
  // stay set for the next one.
  store_proxy("");
  EXPECT_EQ(out.rfind("ran ", 0), 0u);
  auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  auto args = args_of(runs[0]);
  // The leading option and the four arguments from the test make at least five, which keeps end()
  // - 4 within the list.
  ASSERT_GE(args.size(), 5u);
  // Keeps the user's own yt-dlp configuration from adding options to the run.
  EXPECT_EQ(args.front(), "--ignore-config");
  // Each argument arrives whole and in order at the end, so no shell has split or expanded it.
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"-j", "two words", "$(touch pwned)", "; rm -rf ~"}));
  EXPECT_EQ(std::count(args.begin(), args.end(), "--cookies-from-browser"), 0);
  EXPECT_EQ(runs[0]["path"], tool_path_env());
  // Handed over in the environment, never on the command line where any user can read it.
  EXPECT_EQ(runs[0]["https_proxy"], "http://127.0.0.1:3128");
  EXPECT_EQ(runs[0]["HTTPS_PROXY"], "http://127.0.0.1:3128");
  for (auto& a : args) EXPECT_EQ(a.find("3128"), std::string::npos) << a;
  // A shell would have run the touch and left this file in the working directory.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(YtdlpRun, NodeOrBunIsOfferedWhenNoDenoComesFirst) {
  // yt-dlp finds deno by itself; node and bun it only uses when named.
  struct Case {
    // With bun alone the run gets "--js-runtimes bun:<folder>/bun". A deno in the folder leaves
    // the option out, and node is preferred to bun.
    std::vector<std::string> tools;
    std::string expected;  // the --js-runtimes value, "" = none
  } cases[] = {
      {{"bun"}, "bun"},
      {{"deno", "bun"}, ""},
      {{"node", "bun"}, "node"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tools.front());
    test::TempDir data, tools;
    for (auto& t : c.tools) {
      test::write_file(tools / t, "#!/bin/sh\n");
      fs::permissions(tools / t, fs::perms::owner_all);
    }
    // The test's folder comes first, so its tools are found before the ones installed on the
    // machine.
    test::ScopedEnv path("PATH", tools.path().string() + ":" + std::getenv("PATH"));
    FakeYtdlp fake(data.path());
    run_ytdlp(data.path(), {"--version"});
    auto args = args_of(fake.runs().at(0));
    if (c.expected.empty()) EXPECT_EQ(std::count(args.begin(), args.end(), "--js-runtimes"), 0);
    else EXPECT_TRUE(has_pair(args, "--js-runtimes", c.expected + ":" + (tools / c.expected).string()));
  }
}

// The first run goes without cookies. If it hits the bot check and a known browser is chosen, one
// more run follows with that browser's cookies, and its result is final. With no browser, an
// unknown one or another kind of error, it stays at one run.
TEST(YtdlpRun, BotCheckLadder) {
  struct Case {
    const char* mode;
    std::string browser;
    // The number of times the tool is started, which shows whether the second step was taken.
    size_t runs;
    std::string message;  // "" = success
  } cases[] = {
      {"bot", "", 1, kBotCheckMessage},
      {"bot-unless-cookies", "firefox", 2, ""},
      {"bot", "chrome", 2, kBotCheckMessage},
      // Not one of the known browser ids: never handed to the tool.
      {"bot-unless-cookies", "firefox --exec 'rm -rf ~'", 1, kBotCheckMessage},
      {"bot-unless-cookies", "Firefox", 1, kBotCheckMessage},
      // Other failures are not retried and carry yt-dlp's own reason.
      {"unavailable", "firefox", 1, "yt-dlp 运行失败：[youtube] abc: Video unavailable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " / " + c.browser);
    test::TempDir data;
    FakeYtdlp fake(data.path(), c.mode);
    CookieBrowserScope browser(c.browser);
    // failure_of answers "<no failure>" when the call succeeds, so both outcomes fit one
    // comparison. The "--" keeps the address from being read as an option.
    std::string msg = failure_of([&] { run_ytdlp(data.path(), {"--", "https://www.youtube.com/watch?v=abc"}); });
    EXPECT_EQ(msg, c.message.empty() ? "<no failure>" : c.message);
    auto runs = fake.runs();
    ASSERT_EQ(runs.size(), c.runs);
    auto first = args_of(runs[0]);
    // Browser cookies are held back until the first attempt has failed.
    EXPECT_EQ(std::count(first.begin(), first.end(), "--cookies-from-browser"), 0);
    if (c.runs == 2) {
      EXPECT_TRUE(has_pair(args_of(runs[1]), "--cookies-from-browser", c.browser));
    }
  }
}

// The script sleeps for 30 seconds, and each way of stopping it is tried alone: a flag set from
// another thread, or a limit of 400 ms.
TEST(YtdlpRun, CancelAndTimeLimitKillTheRun) {
  for (bool by_cancel : {true, false}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "limit");
    test::TempDir data;
    FakeYtdlp fake(data.path(), "sleep");
    std::atomic<bool> flag{false};
    YtdlpRunOptions o;
    if (by_cancel) o.cancel = &flag;
    else o.limit = 400ms;
    // Set in both cases, so the cancel case also shows that a cancelled run does not report a
    // timeout.
    o.timeout_message = "获取视频地址超时，请检查网络或代理";
    // The thread runs in both cases, but its flag reaches the run just for the cancel. The delay
    // gives the script time to start and log its pid, which is needed below.
    std::thread setter([&] {
      std::this_thread::sleep_for(400ms);
      flag = true;
    });
    auto start = std::chrono::steady_clock::now();
    std::string msg = failure_of([&] { run_ytdlp(data.path(), {"-j"}, o); });
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before any ASSERT can leave the scope: destroying a running std::thread ends the
    // whole program, and the thread uses the local flag.
    setter.join();
    EXPECT_EQ(msg, by_cancel ? std::string(kCancelled) : o.timeout_message);
    // Well below the script's 30 seconds, so the run was stopped and did not end by itself.
    EXPECT_LT(took, 10s);
    auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 1u);
    pid_t pid = runs[0]["pid"].get<pid_t>();
    // Signal 0 is not delivered; it asks whether the process exists. A killed child that nobody
    // has waited for would still be found, so this also shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the run is still there";
  }
}

namespace {

// Leaving out the audio address and giving a video id makes a YouTube episode; with neither there
// is nothing to download.
Episode episode(const std::string& id, std::optional<std::string> audio, std::optional<std::string> video = std::nullopt) {
  Episode e;
  e.id = id;
  e.show_id = kSingleShowId;
  e.guid = id;
  e.title = "Episode " + id;
  e.audio_url = std::move(audio);
  e.video_id = std::move(video);
  return e;
}

// The offline events of one episode, in order.
std::vector<Json> offline_progress(const test::RecordingApp& app, const std::string& id) {
  // A null progress is kept as an entry of its own, since it says that the size is unknown, which
  // differs from no event.
  std::vector<Json> out;
  for (auto& [name, payload] : app.events())
    if (name == "offline" && payload["episodeId"] == id) out.push_back(payload["progress"]);
  return out;
}

// The library app with its recording handle reachable, for event checks.
struct DownloadApp {
  // First in the struct, so the folder is removed after the app and the open database are gone.
  test::TempDir dir;
  test::RecordingApp app;
  // Shared with the app, so a test can add episodes to the database and look at the running jobs
  // while commands work on the same state.
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  DownloadApp() {
    state->data_dir = dir.path();
    state->db = open_library(dir.path());
    app.manage(state);
  }
  void add(const Episode& e) { upsert_episodes(*state->db, {e}); }
  test::Answer run(const std::string& name, const Json& args) { return *test::call(app, name, args); }
  fs::path downloads() const { return dir.path() / "downloads"; }
};

// Progress values are numbers in 0..1 that never go down, or null; the last one is 1.
void expect_rising_to_one(const std::vector<Json>& progress) {
  // An empty list returns here, before back() below is reached.
  ASSERT_FALSE(progress.empty());
  double last = 0;
  for (auto& p : progress) {
    // A null leaves last as it is: 0, 0.25, null, 0.5, 1 passes, while 0.5, null, 0.25 does not.
    if (p.is_null()) continue;
    ASSERT_TRUE(p.is_number());
    EXPECT_GE(p.get<double>(), last);
    EXPECT_LE(p.get<double>(), 1.0);
    last = p.get<double>();
  }
  EXPECT_EQ(progress.back(), 1.0);
}

}  // namespace

TEST(DownloadEpisode, WritesTheFileWithProgressAndAnswersItsRecord) {
  test::FakeHttp media;
  // 3 << 20 is 3145728 bytes, large enough for the download to report several steps on the way.
  std::string body(3 << 20, '\0');
  // The pattern runs through all 256 byte values, zero and line breaks included, so treating the
  // body as text would change it.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
  media.route("/audio/Show-Ep1.MP3", 200, body, "audio/mpeg");
  // A chunked answer announces no total length, which is the case with unknown size.
  media.chunked("/stream", {"abc", "def", "ghi"}, 20, "audio/mp4");

  DownloadApp app;
  // The extension comes from the path and is put in lower case. The dot in the query must not
  // count, nor may the query or fragment end up in the file name.
  app.add(episode("ep1", media.base() + "/audio/Show-Ep1.MP3?token=a.b#frag"));
  app.add(episode("ep2", media.base() + "/stream"));
  long long before = now_millis();
  auto a = app.run("download_episode", {{"episodeId", "ep1"}});
  ASSERT_TRUE(a.ok) << a.value;
  fs::path file = app.downloads() / "ep1.mp3";
  // The save time cannot be known in advance, so it is copied from the answer and checked by
  // itself below. All other members must match in value and order.
  EXPECT_EQ(dump_json(a.value), dump_json(Json{{"episodeId", "ep1"},
                                               {"path", file.string()},
                                               {"bytes", body.size()},
                                               {"savedAt", a.value["savedAt"]}}));
  // Leaves two seconds for file systems that store times more coarsely than the clock.
  EXPECT_GE(a.value["savedAt"].get<long long>(), before - 2000);
  EXPECT_EQ(test::read_file(file), body);
  auto progress = offline_progress(app.app, "ep1");
  expect_rising_to_one(progress);
  EXPECT_GT(progress.size(), 1u);
  EXPECT_LE(progress.size(), 102u);  // at most one per percent, plus the timed ones
  for (auto& p : progress) EXPECT_FALSE(p.is_null());

  // Size unknown: null while it runs, then 1; an address without an extension takes the
  // one of the answer's type.
  auto b = app.run("download_episode", {{"episodeId", "ep2"}});
  ASSERT_TRUE(b.ok) << b.value;
  EXPECT_EQ(b.value["path"], (app.downloads() / "ep2.m4a").string());
  EXPECT_EQ(test::read_file(app.downloads() / "ep2.m4a"), "abcdefghi");
  auto p2 = offline_progress(app.app, "ep2");
  ASSERT_GE(p2.size(), 2u);
  EXPECT_TRUE(p2.front().is_null());
  EXPECT_EQ(p2.back(), 1.0);

  // Both ".part" files have been renamed, and the listing below finds the same two downloads.
  EXPECT_EQ(names_in(app.downloads()), (std::vector<std::string>{"ep1.mp3", "ep2.m4a"}));
  EXPECT_EQ(app.run("list_downloads", Json::object()).value.size(), 2u);
  // The job "dl:" plus the episode id is released at the end, or the next download of that episode
  // would be refused as still running.
  EXPECT_FALSE(app.state->jobs.contains("dl:ep1"));
}

TEST(DownloadEpisode, FailuresLeaveNoFileThatLooksComplete) {
  test::FakeHttp media;
  media.route("/missing.mp3", 404, "not here");
  // Playing a broken connection takes a handler of its own, because the announced length and the
  // sent bytes have to differ.
  media.server().Get("/short.mp3", [](const httplib::Request&, httplib::Response& res) {
    // Announces 100000 bytes, sends 30000 and hangs up.
    res.set_content_provider(100000, "audio/mpeg", [](size_t offset, size_t, httplib::DataSink& sink) {
      // The server asks again for the rest after 30000 bytes; answering false makes it give up and
      // close the connection.
      if (offset > 0) return false;
      std::string part(30000, 'a');
      sink.write(part.data(), part.size());
      return false;
    });
  });
  DownloadApp app;
  app.add(episode("gone", media.base() + "/missing.mp3"));
  app.add(episode("short", media.base() + "/short.mp3"));
  app.add(episode("silent", std::nullopt));
  // Blanks alone count as no address, with the same message as a missing one.
  app.add(episode("blank", std::string("  ")));
  // The folder exists, so a download that followed "../outside/evil" could write there and would
  // be seen by the check at the end.
  fs::create_directories(app.dir.path() / "outside");
  app.add(episode("../outside/evil", media.base() + "/short.mp3"));
  app.add(episode("a/b", media.base() + "/short.mp3"));
  app.add(episode(".hidden", media.base() + "/short.mp3"));
  app.add(episode("..", media.base() + "/short.mp3"));

  struct Case {
    std::string id, message;
  } cases[] = {
      {"gone", "下载失败（404）"},
      {"short", "下载不完整"},
      {"silent", "这集没有音频地址"},
      {"blank", "这集没有音频地址"},
      {"not-in-library", "节目不存在"},
      {"../outside/evil", "这集的 id 不能用作文件名，无法下载"},
      {"a/b", "这集的 id 不能用作文件名，无法下载"},
      {".hidden", "这集的 id 不能用作文件名，无法下载"},
      {"..", "这集的 id 不能用作文件名，无法下载"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto a = app.run("download_episode", {{"episodeId", c.id}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.message);
    // Neither a finished nor a partial file may stay after any case, since a later case would find
    // it here.
    EXPECT_EQ(names_in(app.downloads()), std::vector<std::string>{});
    EXPECT_FALSE(app.state->jobs.contains("dl:" + c.id));
  }
  EXPECT_EQ(names_in(app.dir.path() / "outside"), std::vector<std::string>{});
  // The four unusable ids have this same address, yet the one request belongs to "short": they are
  // refused before the network is touched.
  EXPECT_EQ(media.hits("/short.mp3"), 1);
}

// Three commands overlap: the download runs on its own thread, the second request for the same
// episode is turned away, and cancel_job ends the first through its job id.
TEST(DownloadEpisode, CancelStopsTheDownloadAndASecondOneIsRefused) {
  test::FakeHttp media;
  media.stall_body("/slow.m4a", std::string(50000, 'z'), "audio/mp4");
  DownloadApp app;
  app.add(episode("slow", media.base() + "/slow.m4a"));
  auto running = std::async(std::launch::async, [&] { return app.run("download_episode", {{"episodeId", "slow"}}); });
  // Waits up to 500 * 10 ms for the first progress event. By then the job is registered and the
  // partial file is open, which the next steps depend on.
  for (int i = 0; i < 500 && offline_progress(app.app, "slow").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(offline_progress(app.app, "slow").empty());
  EXPECT_TRUE(fs::exists(app.downloads() / "slow.m4a.part"));

  // The refusal comes from the running job, and it leaves that job and its file as they are.
  auto second = app.run("download_episode", {{"episodeId", "slow"}});
  EXPECT_EQ(second.value, "这一集正在下载");

  EXPECT_TRUE(app.run("cancel_job", {{"id", "dl:slow"}}).ok);
  // With a bounded wait, a cancel that does not work shows up as a failed check before get() is
  // called.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto a = running.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, kCancelled);
  EXPECT_EQ(names_in(app.downloads()), std::vector<std::string>{});
  EXPECT_FALSE(app.state->jobs.contains("dl:slow"));
}

TEST(DownloadEpisode, YoutubeEpisodesComeThroughYtdlp) {
  // The address is built from this base, and the script makes no request, so nothing has to listen
  // on the port.
  test::ScopedService youtube("youtube", "http://127.0.0.1:9");
  DownloadApp app;
  // An id with yt-dlp's template sign in it names the file as it stands.
  app.add(episode("yt:vid%(title)s", std::nullopt, std::string("dQw4w9WgXcQ")));
  FakeYtdlp fake(app.dir.path());
  auto a = app.run("download_episode", {{"episodeId", "yt:vid%(title)s"}});
  ASSERT_TRUE(a.ok) << a.value;
  fs::path file = app.downloads() / "yt:vid%(title)s.m4a";
  EXPECT_EQ(a.value["path"], file.string());
  EXPECT_EQ(a.value["episodeId"], "yt:vid%(title)s");
  // The size of the file that the script writes.
  EXPECT_EQ(a.value["bytes"], 1000);
  EXPECT_EQ(names_in(app.downloads()), std::vector<std::string>{"yt:vid%(title)s.m4a"});
  auto progress = offline_progress(app.app, "yt:vid%(title)s");
  expect_rising_to_one(progress);
  // The script reports 500 of 1000 bytes, and 0.5 has an exact binary form, so it can be compared
  // directly.
  EXPECT_NE(std::find(progress.begin(), progress.end(), Json(0.5)), progress.end());

  auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  auto args = args_of(runs[0]);
  // yt-dlp expands % fields in the output name, so a % from the id is doubled: "yt:vid%(title)s"
  // becomes "yt:vid%%(title)s", and the real field ".%(ext)s" follows undoubled. The script turns
  // %% back into % as yt-dlp does.
  EXPECT_TRUE(has_pair(args, "-o", (app.downloads() / "yt:vid%%(title)s").string() + ".%(ext)s"));
  EXPECT_TRUE(has_pair(args, "-f", "bestaudio[ext=m4a]/bestaudio/best"));
  // Everything after "--" is taken as an address, even if it begins with a dash, so it has to come
  // last.
  EXPECT_TRUE(has_pair(args, "--", "http://127.0.0.1:9/watch?v=dQw4w9WgXcQ"));
  EXPECT_EQ(args.back(), "http://127.0.0.1:9/watch?v=dQw4w9WgXcQ");
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-playlist"), args.end());
}

// The script stops once after writing part of the file and once before writing any. The error line
// is passed on without its leading "ERROR: ".
TEST(DownloadEpisode, FailedYoutubeRunsLeaveNoPartialFiles) {
  struct Case {
    const char* mode;
    std::string message;
  } cases[] = {
      {"fail-midway", "yt-dlp 运行失败：unable to download video data: HTTP Error 403: Forbidden"},
      {"bot", kBotCheckMessage},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    DownloadApp app;
    app.add(episode("yt:abc", std::nullopt, std::string("abc")));
    // Another episode's finished file and partial file whose names begin the same way.
    fs::create_directories(app.downloads());
    // Removing whatever begins with "yt:abc." would take these two as well, although they belong
    // to the episode "yt:abc.def".
    test::write_file(app.downloads() / "yt:abc.def.m4a", "other");
    test::write_file(app.downloads() / "yt:abc.def.m4a.part", "other, running");
    FakeYtdlp fake(app.dir.path(), c.mode);
    auto a = app.run("download_episode", {{"episodeId", "yt:abc"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.message);
    EXPECT_EQ(names_in(app.downloads()), (std::vector<std::string>{"yt:abc.def.m4a", "yt:abc.def.m4a.part"}));
  }
  // A video id that is not one is never handed to the tool.
  DownloadApp app;
  app.add(episode("yt:x", std::nullopt, std::string("--exec=touch x")));
  FakeYtdlp fake(app.dir.path());
  // The id would read as an option on the command line. It fails the check on its form before any
  // run, as the empty log shows.
  EXPECT_EQ(app.run("download_episode", {{"episodeId", "yt:x"}}).value, "视频 id 无效");
  EXPECT_TRUE(fake.runs().empty());
}

// In this mode the script writes a partial file, reports 0 of 1000 and sleeps, so the cancel
// arrives in the middle of the download.
TEST(DownloadEpisode, CancellingAYoutubeDownloadKillsTheToolAndRemovesItsPartialFile) {
  DownloadApp app;
  app.add(episode("yt:abc", std::nullopt, std::string("abc")));
  FakeYtdlp fake(app.dir.path(), "stall");
  auto running = std::async(std::launch::async, [&] { return app.run("download_episode", {{"episodeId", "yt:abc"}}); });
  for (int i = 0; i < 500 && offline_progress(app.app, "yt:abc").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(offline_progress(app.app, "yt:abc").empty());
  EXPECT_TRUE(fs::exists(app.downloads() / "yt:abc.m4a.part"));
  // The job id is "dl:" before the whole episode id, whose own colon stays in it.
  EXPECT_TRUE(app.run("cancel_job", {{"id", "dl:yt:abc"}}).ok);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get().value, kCancelled);
  EXPECT_EQ(names_in(app.downloads()), std::vector<std::string>{});
  // The tool's process must be gone too, or it could go on writing after its file was removed.
  EXPECT_NE(::kill(fake.runs().at(0)["pid"].get<pid_t>(), 0), 0);
}

TEST(DownloadEpisode, MediaExtensionComesFromTheAddressOrTheType) {
  // The address decides first, by the last part of its path without query and fragment. If that
  // has no known media extension, the type decides, and "mp3" is the last resort. So
  // "episode.MP3?x=1.wav#y.ogg" gives mp3 although the type says ogg, "ep.m/4a" ends in "4a" and
  // has no extension, and "ep.o%67g" is not decoded to ogg. In a type, case and anything after the
  // semicolon do not count.
  struct Case {
    const char* url;
    const char* type;
    const char* ext;
  } cases[] = {
      {"https://cdn.example/a/b/episode.m4a", "", "m4a"},
      {"https://cdn.example/episode.MP3?x=1.wav#y.ogg", "audio/ogg", "mp3"},
      {"https://cdn.example/redirect.mp3/cdn2.example/ep.aac", "", "aac"},
      {"https://cdn.example/v.WebM", "", "webm"},
      {"https://cdn.example/download", "", "mp3"},
      {"https://cdn.example/download", "audio/mp4; charset=binary", "m4a"},
      {"https://cdn.example/download", "Video/MP4", "mp4"},
      {"https://cdn.example/download", "text/html", "mp3"},
      {"https://cdn.example.org/", "audio/ogg", "ogg"},
      {"https://cdn.example/.hidden", "", "mp3"},
      {"https://cdn.example/ep.part", "", "mp3"},
      {"https://cdn.example/ep.toolong", "", "mp3"},
      {"https://cdn.example/ep.m/4a", "", "mp3"},
      {"https://cdn.example/ep.o%67g", "", "mp3"},
      // A feed does not choose what the file is taken for.
      {"https://cdn.example/x.sh?q=1", "", "mp3"},
      {"https://cdn.example/x.sh?q=1", "audio/mpeg", "mp3"},
      {"https://cdn.example/x.desktop", "audio/aac", "aac"},
      {"https://cdn.example/x.html", "", "mp3"},
      {"https://cdn.example/x.exe", "application/x-msdownload", "mp3"},
  };
  for (auto& c : cases) EXPECT_EQ(media_extension(c.url, c.type), c.ext) << c.url << " " << c.type;
}

// A link planted under the ".part" name is not written through.
TEST(DownloadEpisode, PlantedPartLinkIsNotFollowed) {
  test::FakeHttp media;
  media.route("/a.mp3", 200, "new audio", "audio/mpeg");
  DownloadApp app;
  app.add(episode("ep1", media.base() + "/a.mp3"));
  fs::create_directories(app.downloads());
  test::write_file(app.dir / "victim", "keep");
  // The link has exactly the name that the download uses for its partial file. Opening it for
  // writing as it stands would replace the contents of victim.
  fs::create_symlink(app.dir / "victim", app.downloads() / "ep1.mp3.part");
  auto a = app.run("download_episode", {{"episodeId", "ep1"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(test::read_file(app.dir / "victim"), "keep");
  // The download still succeeds: the link gives way to a new file, which is then renamed.
  EXPECT_EQ(test::read_file(app.downloads() / "ep1.mp3"), "new audio");
  EXPECT_EQ(names_in(app.downloads()), std::vector<std::string>{"ep1.mp3"});
}
