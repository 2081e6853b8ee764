// Searching a large show: episodes with hour-long generated transcripts and Chinese line
// translations for half of them. Prints the time of each query (median of three runs, or one
// run when it takes over 5 s).
// Arguments: [episodes=1000] [lines per transcript=10000].
#include "library/lib.h"
#include "library/library.h"
#include "library/show_search.h"
#include "library/transcript.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace vernair;
namespace fs = std::filesystem;

namespace {

const char* kWords[] = {"market", "growth", "people", "really", "think", "about", "money", "time", "because",
                        "question", "history", "little", "problem", "country", "actually", "story", "interest",
                        "company", "different", "important"};

std::string sentence(unsigned& seed, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (!s.empty()) s += ' ';
    s += kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
  }
  return s + ".";
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int episodes = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 10000;
  std::string tmpl = (fs::temp_directory_path() / "vernair-search-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  fs::path dir = tmpl;
  {
    AppState state;
    state.data_dir = dir;
    state.db = open_library(dir);
    Show show;
    show.id = "bench";
    show.kind = "podcast";
    show.title = "Bench";
    show.feed_url = "https://feeds.example/bench";
    std::vector<Episode> eps;
    for (int i = 0; i < episodes; ++i) {
      Episode e;
      e.id = "ep" + std::to_string(i);
      e.show_id = show.id;
      e.guid = e.id;
      e.title = "Episode " + std::to_string(i) + ": a conversation about markets";
      e.published = 1500000000000LL + i * 86400000LL;
      e.notes = "<p>" + std::string(1500, 'n') + "</p>";
      eps.push_back(std::move(e));
    }
    auto t0 = std::chrono::steady_clock::now();
    store_fetched_show(state, show, eps);
    unsigned seed = 7;
    state.with_db([&](Db& db) {
      for (int i = 0; i < episodes; ++i) {
        Transcript t{"ep" + std::to_string(i), "rss", "en", {}};
        Json zh = Json::array();
        for (int k = 0; k < lines; ++k) {
          t.segments.push_back({k * 0.36, k * 0.36 + 0.36, sentence(seed, 9)});
          zh.push_back("这是第" + std::to_string(k) + "句的中文翻译");
        }
        save_transcript(db, t);
        if (i % 2 == 0) blob_put(db, t.episode_id, "zh", zh.dump());
      }
    });
    std::printf("library: %d episodes x %d lines, built in %.0f ms, %.0f MB\n", episodes, lines, ms_since(t0),
                static_cast<double>(fs::file_size(dir / "vernair.db")) / 1e6);

    const std::string path = (dir / "vernair.db").string();
    struct Q {
      const char* label;
      const char* query;
    };
    for (const Q& q : {Q{"title words (no transcript read)", "conversation markets"},
                       Q{"first transcript line", "growth"},
                       Q{"nowhere (every line of every transcript)", "zebra crossing"},
                       Q{"Chinese, nowhere", "斑马"},
                       Q{"nowhere, term the raw scan cannot rule out", "zebra/crossing"}}) {
      std::vector<double> times;
      size_t hits = 0;
      for (int run = 0; run < 3; ++run) {
        auto t1 = std::chrono::steady_clock::now();
        hits = search_show_task(path, "bench", q.query).size();
        times.push_back(ms_since(t1));
        if (times.back() > 5000) break;  // slow enough that one run tells
      }
      std::sort(times.begin(), times.end());
      std::printf("search %-46s %8.1f ms  (%zu hits, %zu runs)\n", q.label, times[times.size() / 2], hits, times.size());
    }
  }
  fs::remove_all(dir);
  return 0;
}
