// Start-up figures of the window shell: time from process start to the page's first painted
// frame, and memory after a short idle (the core process plus its web processes, PSS).
// Prints figures only; run it through bench/startup.sh.
#include "shell/shell.h"

#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Milliseconds since this process was started by the kernel.
double ms_since_process_start() {
  // The second field of stat, the command name, stands in parentheses and may itself hold spaces
  // or parentheses. Cutting after the last ")" therefore leaves text that begins at field 3, and
  // counting on from 3 reaches the start time, field 22.
  std::ifstream in("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  up >> uptime;
  // Both figures count from boot, one in seconds and one in clock ticks. With an uptime of 500.25
  // s, a start at tick 50000 and 100 ticks per second, the result is 250 ms.
  return (uptime - static_cast<double>(start_ticks) / sysconf(_SC_CLK_TCK)) * 1000.0;
}

// A process that has gone or cannot be read counts as 0, so it drops out of the sum. Matching
// "Pss:" with its colon leaves lines such as "Pss_Anon:" aside.
long pss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  return 0;
}

int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Every process below `root`.
std::vector<int> descendants(int root) {
  std::vector<int> all, out{root};
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d))
      if (int pid = std::atoi(e->d_name); pid > 0) all.push_back(pid);
    closedir(d);
  }
  // The vector grows while it is walked, so children of children are found in turn. The result
  // starts with root itself, which the caller has to skip.
  for (size_t i = 0; i < out.size(); ++i)
    for (int pid : all)
      if (parent_of(pid) == out[i]) out.push_back(pid);
  return out;
}

// A negative value means that no paint has been reported yet; a later message finds it set and is
// ignored.
double g_paint_ms = -1;

}  // namespace

int main() {
  vernair::shell_test::Hooks hooks;
  hooks.extra_script = R"JS(
window.addEventListener('load', function () {
  requestAnimationFrame(function () { requestAnimationFrame(function () {
    window.webkit.messageHandlers.vernairTest.postMessage(JSON.stringify({ step: 'painted' }));
  }); });
});
)JS";
  hooks.on_message = [](const vernair::Json& m) {
    if (m.value("step", "") != "painted" || g_paint_ms >= 0) return;
    g_paint_ms = ms_since_process_start();
    g_timeout_add_seconds(3, [](gpointer) -> gboolean {
      long core = pss_kib(getpid()), web = 0;
      for (int pid : descendants(getpid()))
        if (pid != getpid()) web += pss_kib(pid);
      std::printf("start to first paint: %.0f ms\n", g_paint_ms);
      std::printf("idle memory (PSS): core %.1f MiB, web processes %.1f MiB, total %.1f MiB\n", core / 1024.0,
                  web / 1024.0, (core + web) / 1024.0);
      vernair::shell_test::quit(0);
      return G_SOURCE_REMOVE;
    }, nullptr);
  };
  g_timeout_add_seconds(60, [](gpointer) -> gboolean {
    std::fputs("the page did not paint within 60 s\n", stderr);
    vernair::shell_test::quit(1);
    return G_SOURCE_REMOVE;
  }, nullptr);
  return vernair::shell_test::run(hooks);
}
