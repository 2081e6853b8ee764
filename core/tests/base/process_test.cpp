// Child processes: argv without a shell, environment, working folder, descriptor and signal
// hygiene, killing and reaping; and the tool search path and proxy handed to children.
#include "net/net.h"
#include "media/offline.h"
#include "base/process.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <thread>

using namespace vernair;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Collects output until end of file, which comes once no process holds the write end any more.
// Callers read before they wait, because a child blocked on a full pipe would never exit. Errors
// other than EINTR end the loop like end of file and return what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Running (a zombie left to a container's init that does not reap counts as ended).
bool process_exists(pid_t pid) {
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // search runs from the right. In "42 (sh) S 1" the state letter S lies two characters after the
  // last ")".
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z';
}

}  // namespace

TEST(ChildProcess, PassesArgvWithoutShellEnvironmentAndWorkingFolder) {
  test::TempDir dir;
  test::ScopedEnv keep("VERNAIR_KEEP_ME", "kept");
  test::ScopedEnv drop("VERNAIR_DROP_ME", "dropped");
  proc::SpawnOptions o;
  o.program = "/bin/sh";
  // After the script, sh -c takes the next word as $0, so "sh" fills that place and "$@" starts at
  // "two words". printf repeats its format for each argument, which makes the empty one visible as
  // "||".
  o.args = {"-c", "printf '%s|' \"$@\"; echo; pwd; echo \"$VERNAIR_KEEP_ME/$VERNAIR_NEW/${VERNAIR_DROP_ME-unset}\"",
            "sh", "two words", "$HOME", "", ";rm -rf x"};
  // nullopt takes an inherited variable away. The script's ${VERNAIR_DROP_ME-unset}, without a
  // colon, prints "unset" only for a missing variable, so one merely emptied would fail the
  // comparison.
  o.env = {{"VERNAIR_NEW", "new"}, {"VERNAIR_DROP_ME", std::nullopt}};
  o.cwd = dir.path();
  auto c = proc::Child::spawn(o);
  std::string out = read_all(c.stdout_fd());
  auto st = c.wait();
  EXPECT_EQ(st.code, 0);
  // canonical resolves symbolic links, so a temporary folder reached through a link still matches
  // what pwd prints.
  EXPECT_EQ(out, "two words|$HOME||;rm -rf x|\n" + fs::canonical(dir.path()).string() + "\nkept/new/unset\n");
}

TEST(ChildProcess, StartFailuresAreErrorsNotChildren) {
  proc::SpawnOptions o;
  o.program = "/nonexistent/tool";
  // The failed exec has to come back to the caller as an exception with its errno, not as a child
  // that ends with an exit code.
  try {
    proc::Child::spawn(o);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  // The program is valid again, so the missing working folder is the sole reason left for the
  // throw.
  o.program = "/bin/sh";
  o.cwd = "/nonexistent/folder";
  EXPECT_THROW(proc::Child::spawn(o), std::system_error);
}

TEST(ChildProcess, GetsOnlyItsStandardStreamsAndDefaultSignals) {
  // Descriptors opened without close-on-exec, as a library might.
  int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  std::vector<int> leaked = {leaked_file, leaked_pipe[0], leaked_pipe[1]};
  std::string script;
  // Only shell built-ins, so the shell opens nothing of its own meanwhile.
  for (int fd : leaked) script += fmt("if [ -e /proc/$$/fd/{} ]; then echo open {}; fi; ", fd, fd);
  // Ignored and blocked signals survive exec, so what grep reads about itself shows the state the
  // shell was started with.
  script += "for s in 0 1 2; do [ -e /proc/$$/fd/$s ] && echo std $s; done; grep -E '^Sig(Ign|Blk)' /proc/self/status";
  proc::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  auto c = proc::Child::spawn(o);
  std::string out = read_all(c.stdout_fd());
  c.wait();
  for (int fd : leaked) ::close(fd);
  EXPECT_EQ(out.find("open "), std::string::npos) << out;
  // rfind with position 0 is a prefix test: the three standard streams must be open and nothing
  // may be printed before them.
  EXPECT_EQ(out.rfind("std 0\nstd 1\nstd 2\n", 0), 0u) << out;
  // Reads one mask from a line such as "SigIgn:" followed by a tab and 16 hex digits; the 2 skips
  // the colon and the tab. Signal n is bit n - 1. A missing line gives all ones, so the checks
  // below fail instead of passing on absent data.
  auto mask = [&](const std::string& name) {
    auto at = out.find(name + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << out;
  // Beyond glibc's own two real-time signals nothing is ignored, nothing blocked.
  EXPECT_EQ(mask("SigIgn") & ((1ull << 31) - 1), 0u) << out;
  EXPECT_EQ(mask("SigBlk"), 0u) << out;
}

TEST(ChildProcess, WritingToAGoneChildIsAnErrorNotTheEndOfUs) {
  proc::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "exit 3"};
  auto c = proc::Child::spawn(o);
  // Waiting first makes sure the child is gone, and with it the reader of its standard input.
  auto st = c.wait();
  EXPECT_EQ(st.code, 3);
  std::string big(300 * 1024, 'x');
  // By default SIGPIPE would end the test process on this write. The signal must therefore be kept
  // from acting, so that the write fails with EPIPE and can be thrown.
  try {
    c.write_stdin(big);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EPIPE);
  }
}

TEST(ChildProcess, KillEndsTheWholeGroupAndLeavesNoZombie) {
  proc::SpawnOptions o;
  o.program = "/bin/sh";
  // The shell prints the pid of its background sleep and then waits, so two processes of one group
  // are alive. Killing the shell alone would leave the helper running for 100 seconds.
  o.args = {"-c", "sleep 100 & echo $!; wait"};
  pid_t child_pid, helper_pid;
  {
    auto c = proc::Child::spawn(o);
    child_pid = c.pid();
    proc::LineReader r(c.stdout_fd());
    std::string line;
    // Once the line has arrived the helper is known to be running, so its later absence means it
    // was killed.
    ASSERT_EQ(r.next(line), proc::LineReader::Status::Line);
    helper_pid = std::stoi(line);
    // Both calls come back without a status, which shows the child was still running when the
    // scope ended and that the destructor did the killing.
    EXPECT_FALSE(c.try_wait());
    EXPECT_FALSE(c.wait_for(50ms));
  }  // dropped while running
  // A killed but unreaped child keeps its /proc entry as a zombie, so the missing entry proves
  // that the destructor waited for it too.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child_pid))) << "not reaped";
  // The orphaned helper is reaped by init; give it a moment.
  for (int i = 0; i < 100 && process_exists(helper_pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_exists(helper_pid));

  auto c = proc::Child::spawn(o);
  pid_t pid = c.pid();
  auto t0 = std::chrono::steady_clock::now();
  c.kill_and_wait();
  c.kill_and_wait();  // twice is harmless
  c.kill();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "not reaped";
  // The kernel hands out an exit status once. After kill_and_wait has reaped the child, wait()
  // must answer from the remembered status.
  EXPECT_EQ(c.wait().signal, SIGKILL);
}

TEST(LineReader, SplitsLinesKeepsTheLastPartAndStopsWhenInterrupted) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // About 20 KB fits into a default Linux pipe of 64 KiB, so the write finishes although nobody is
  // reading yet.
  std::string data = "one\r\n\ntwo" + std::string(20000, 'x') + "\nlast";
  ASSERT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(p[1]);
  // With a buffer of 16 bytes the long line spans many reads and has to be pieced together.
  proc::LineReader r(p[0], nullptr, 16);
  std::string line;
  std::vector<std::string> got;
  while (r.next(line) == proc::LineReader::Status::Line) got.push_back(line);
  // The carriage return is kept, an empty line still counts as a line, and the last part without a
  // line feed comes back as a Line before End.
  EXPECT_EQ(got, (std::vector<std::string>{"one\r", "", "two" + std::string(20000, 'x'), "last"}));
  EXPECT_EQ(r.next(line), proc::LineReader::Status::End);
  ::close(p[0]);

  ASSERT_EQ(::pipe(p), 0);
  proc::Interrupt stop;
  // The write end stays open and nothing is written, so next() would block for good unless the
  // interrupt wakes it.
  proc::LineReader blocked(p[0], &stop);
  std::thread t([&] { std::this_thread::sleep_for(50ms), stop.fire(); });
  EXPECT_EQ(blocked.next(line), proc::LineReader::Status::Interrupted);
  t.join();
  ::close(p[0]);
  ::close(p[1]);
}

// An endless line is held only up to the cap: its start comes back once, the rest is
// skipped as it arrives, and the lines after it read as before.
TEST(LineReader, ALineOverTheCapIsCutAndSkipped) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  constexpr size_t kCap = 1000;
  // The data is far larger than the pipe, so the writing needs its own thread while the reader
  // drains it.
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'x');
    ::write(p[1], "short\n", 6);
    for (int i = 0; i < 512; ++i) ::write(p[1], chunk.data(), chunk.size());  // 32 MB without a line feed
    ::write(p[1], "\nafter\nend", 10);
    ::close(p[1]);
  });
  // On Linux ru_maxrss is in kilobytes and is a high-water mark that never falls, so memory held
  // only briefly during the skip still shows in the difference.
  auto peak_kb = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const long before = peak_kb();
  proc::LineReader r(p[0], nullptr, 8192, kCap);
  std::string line;
  std::vector<std::pair<proc::LineReader::Status, std::string>> got;
  // TooLong does not end the reading; the loop goes on after it and stops at End or Interrupted.
  for (auto s = r.next(line); s == proc::LineReader::Status::Line || s == proc::LineReader::Status::TooLong;
       s = r.next(line)) {
    got.emplace_back(s, line);
  }
  writer.join();
  ::close(p[0]);
  using S = proc::LineReader::Status;
  EXPECT_EQ(got, (std::vector<std::pair<S, std::string>>{
                     {S::Line, "short"}, {S::TooLong, std::string(kCap, 'x')}, {S::Line, "after"}, {S::Line, "end"}}));
  // The allowance is 8 MiB, a quarter of the 32 MiB line.
  EXPECT_LT(peak_kb() - before, 8 * 1024) << "the skipped line was held in memory";
}

TEST(ChildProcess, RunWithLimitCollectsBothStreamsOrGivesUp) {
  proc::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "echo out; echo err >&2; exit 4"};
  auto r = proc::run_with_limit(o, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 4);

  o.args = {"-c", "echo started; sleep 30"};
  auto t0 = std::chrono::steady_clock::now();
  // Output written before the limit is not returned: the whole result is empty. The time check
  // below shows that the call does not sit out the 30-second sleep.
  EXPECT_FALSE(proc::run_with_limit(o, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// ---- Tool search path and proxy -------------------------------------------------------------

TEST(ToolSearch, PathFirstThenHomeSystemAndNodeVersions) {
  test::TempDir dir;
  fs::path home = dir / "home";
  // Compared as text, v9.0.0 would come before v20.11.1. The expected order of 20, 18, 9 needs the
  // numbers compared.
  for (auto v : {"v18.19.0", "v20.11.1", "v9.0.0"}) fs::create_directories(home / ".nvm/versions/node" / v / "bin");
  test::ScopedEnv h("HOME", home.string());
  // This PATH holds an empty entry, a relative one, one with a trailing slash and a repeated one.
  // The first two must vanish, the slash must go, and the repeat must keep its first place.
  test::ScopedEnv path("PATH", (dir / "a").string() + "::relative/bin:" + (dir / "b").string() + "/:/usr/bin:" +
                                   (dir / "a").string());
  auto dirs = tool_search_dirs();
  std::vector<std::string> s;
  for (auto& d : dirs) s.push_back(d.string());
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s[0], (dir / "a").string());
  EXPECT_EQ(s[1], (dir / "b").string());
  EXPECT_EQ(s[2], "/usr/bin");
  EXPECT_EQ(std::count(s.begin(), s.end(), (dir / "a").string()), 1);
  EXPECT_EQ(std::count(s.begin(), s.end(), "/usr/bin"), 1);
  for (auto& d : s) EXPECT_TRUE(fs::path(d).is_absolute()) << d;
  // find gives the end for a missing folder, so its position equals s.size(). The last comparison
  // puts v9.0.0 below that size, and through the chain the two newer versions are proved present
  // as well.
  auto pos = [&](const fs::path& p) { return std::find(s.begin(), s.end(), p.string()) - s.begin(); };
  EXPECT_LT(pos(home / ".local/bin"), pos("/usr/local/bin"));
  EXPECT_LT(pos("/bin"), pos(home / ".nvm/versions/node/v20.11.1/bin"));
  EXPECT_LT(pos(home / ".nvm/versions/node/v20.11.1/bin"), pos(home / ".nvm/versions/node/v18.19.0/bin"));
  EXPECT_LT(pos(home / ".nvm/versions/node/v18.19.0/bin"), pos(home / ".nvm/versions/node/v9.0.0/bin"));
  EXPECT_LT(pos(home / ".nvm/versions/node/v9.0.0/bin"), static_cast<long>(s.size()));

  std::string joined;
  for (auto& d : s) joined += (joined.empty() ? "" : ":") + d;
  EXPECT_EQ(tool_path_env(), joined);
  // A folder with a colon in its name cannot be written in a colon-separated list, so the whole
  // value becomes empty.
  test::ScopedEnv colon("HOME", (dir / "we:ird").string());
  EXPECT_EQ(tool_path_env(), "");
}

TEST(ProxyForChildren, SettingFirstThenEnvironmentReadEvery30Seconds) {
  // A deque builds the guards in place and does not move them as it grows. They live until the
  // test ends, so proxies set on the host cannot reach the checks.
  std::deque<test::ScopedEnv> clear;
  for (auto n : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"})
    clear.emplace_back(n, std::nullopt);
  EXPECT_EQ(ProxyEnvCache::read_env(), "");
  {
    test::ScopedEnv a("http_proxy", "http://lower-http:1");
    test::ScopedEnv b("ALL_PROXY", "socks5://all:2");
    test::ScopedEnv c("HTTPS_PROXY", "");  // empty counts as unset
    // ALL_PROXY wins over http_proxy here, and below https_proxy wins over ALL_PROXY.
    EXPECT_EQ(ProxyEnvCache::read_env(), "socks5://all:2");
    test::ScopedEnv d("https_proxy", "http://https-lower:3");
    EXPECT_EQ(ProxyEnvCache::read_env(), "http://https-lower:3");
  }

  ProxyEnvCache cache;
  // The time is passed in, so 30 seconds can go by without waiting.
  auto t0 = ProxyEnvCache::Clock::now();
  {
    test::ScopedEnv a("HTTP_PROXY", "http://first:1");
    EXPECT_EQ(cache.get(t0), "http://first:1");
  }
  test::ScopedEnv a("HTTP_PROXY", "http://second:2");
  // The variable has already changed, but a value 29 seconds old is still served. At exactly 30
  // seconds it is read again.
  EXPECT_EQ(cache.get(t0 + 29s), "http://first:1");
  EXPECT_EQ(cache.get(t0 + 30s), "http://second:2");

  // The shared cache may hold a value from an earlier read, which would hide the variable set
  // above. The forget() at the end likewise keeps this test's proxy from later ones.
  ProxyEnvCache::shared().forget();
  store_proxy("socks5://configured:9");
  EXPECT_EQ(effective_proxy(), "socks5://configured:9");
  // An empty setting counts as none, so the environment decides again.
  store_proxy("");
  EXPECT_EQ(effective_proxy(), "http://second:2");
  ProxyEnvCache::shared().forget();
}
