// Process entry: either one speech-recognition job (`--asr-worker`) or the application.
#include "asr/asr.h"
#include "base/common.h"
#include "base/process.h"
#include "shell/shell.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A child that closes its end of a pipe must never take the whole process down.
  vernair::proc::ignore_sigpipe();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (vernair::lossy_utf8(a) != a) {
      // A refusal, not a crash: no core dump for a mistyped command line.
      std::fprintf(stderr, "Vernair: argument %d is not valid UTF-8\n", i);
      return 1;
    }
    args.push_back(std::move(a));
  }
  // Only the exact switch in first position selects the worker; nothing else is built then.
  if (args.size() >= 2 && args[1] == "--asr-worker")
    return vernair::asr_worker_main(std::vector<std::string>(args.begin() + 2, args.end()));
  // The window process runs dozens of short-lived threads (the blocking pool, one per
  // connection of the interface server); an allocator arena for each would keep what they
  // freed. Two arenas serve them without contention that matters here.
  mallopt(M_ARENA_MAX, 2);
  return vernair::run_application(vernair::shell_options(args));
}
