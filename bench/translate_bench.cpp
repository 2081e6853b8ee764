// Translates 1,000 lines that are all in the cache and prints the time per call.
#include "app/setup.h"
#include "base/commands.h"
#include "library/lib.h"
#include "base/model.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {
// translate_texts needs an AppHandle, and these empty overrides let the benchmark run without a
// window; whatever it emits is dropped.
class NoShell : public vernair::AppHandle {
 public:
  void emit(const std::string&, const vernair::Json&) override {}
  void open_with_default(const std::string&) override {}
  void reveal_in_file_manager(const std::filesystem::path&) override {}
};
}  // namespace

int main() {
  using namespace vernair;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vernair-bench-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so from here on tmpl holds the real folder
  // name that setup_core and remove_all use.
  if (!mkdtemp(tmpl.data())) return 1;
  auto state = setup_core(tmpl);
  std::vector<std::string> lines;
  state->with_db([&](Db& db) {
    db.transaction([&] {
      for (int i = 0; i < 1000; ++i) {
        lines.push_back("This is subtitle line number " + std::to_string(i) + " of the episode.");
        // The key is made from the language and the exact text, so the same strings are kept in
        // lines for the timed calls.
        tr_cache_put(db, tr_cache_key("zh-CN", lines.back()), "第 " + std::to_string(i) + " 行");
      }
    });
  });
  NoShell app;
  const int rounds = 20;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) cmd::translate_texts(app, *state, lines, std::nullopt);
  auto t1 = std::chrono::steady_clock::now();
  // The total is divided by the 20 rounds: 100 ms overall prints as 5.000 ms per call.
  std::printf("translate_texts of 1000 cached lines: %.3f ms per call (target: under 20 ms)\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count() / rounds);
  std::filesystem::remove_all(tmpl);
  return 0;
}
