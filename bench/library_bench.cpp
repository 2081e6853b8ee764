// Storing a large show, merging a refetch of it with new episodes, and listing it.
// Prints the times of each step (median of five rounds, each on a fresh library).
#include "library/lib.h"
#include "library/library.h"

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

// Everything is derived from i, so the same number gives an identical episode again. The merge
// step relies on this: its first 2,000 episodes match the stored ones by id and guid.
Episode make_episode(int i) {
  Episode e;
  e.id = "ep" + std::to_string(i);
  e.show_id = "bench-show";
  e.guid = "https://feeds.example/bench/" + std::to_string(i);
  e.title = "Episode " + std::to_string(i) + ": a conversation about something of interest";
  // Milliseconds since 1970, one day (86,400,000 ms) apart, so a higher number is a later episode.
  e.published = 1500000000000LL + i * 86400000LL;
  e.duration = 3600.5 + i;
  e.audio_url = "https://cdn.example/audio/" + std::to_string(i) + ".mp3?source=feed";
  e.link = "https://show.example/episodes/" + std::to_string(i);
  e.cover = "https://cdn.example/covers/" + std::to_string(i) + ".jpg";
  e.notes = std::string(1500, 'n');  // show notes of a typical feed item
  return e;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Sorts its own copy; the list must not be empty. With five rounds it answers the third smallest
// time, so one slow round does not move the figure.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int rounds = 5;
  std::vector<double> store_ms, merge_ms, list_ms, query_ms, json_ms, text_ms;
  size_t listed = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string tmpl = (fs::temp_directory_path() / "vernair-bench-XXXXXX").string();
    // mkdtemp fills in the X characters within the string itself, so the directory's name is read
    // from tmpl only afterwards.
    if (!mkdtemp(tmpl.data())) return 1;
    fs::path dir = tmpl;
    {
      // The inner scope destroys the state, and with it the open library, before the directory is
      // removed below.
      AppState state;
      state.data_dir = dir;
      state.db = open_library(dir);

      Show show;
      show.id = "bench-show";
      show.kind = "rss";
      show.title = "Bench Show";
      show.feed_url = "https://feeds.example/bench";
      std::vector<Episode> eps;
      for (int i = 0; i < 2000; ++i) eps.push_back(make_episode(i));

      auto t0 = std::chrono::steady_clock::now();
      store_fetched_show(state, show, eps);
      store_ms.push_back(ms_since(t0));

      // Extends the same list to 2,100, as a refetched feed would carry the old episodes along
      // with the new ones.
      for (int i = 2000; i < 2100; ++i) eps.push_back(make_episode(i));
      t0 = std::chrono::steady_clock::now();
      store_fetched_show(state, show, eps);
      merge_ms.push_back(ms_since(t0));

      t0 = std::chrono::steady_clock::now();
      // The query runs inside with_db, while the JSON is built after it returns, so the two costs
      // can be told apart.
      auto list = state.with_db([&](Db& db) { return list_episodes_query(db, std::string("bench-show"), -1); });
      query_ms.push_back(ms_since(t0));
      auto t1 = std::chrono::steady_clock::now();
      Json answer = episodes_json(list);
      json_ms.push_back(ms_since(t1));
      // t0 was not restarted after the query, so this is the query and the JSON together: 6 ms and
      // 4 ms would show as 10 ms.
      list_ms.push_back(ms_since(t0));
      // The shell writes the answer as text; shown apart since it is not the command's work.
      auto t2 = std::chrono::steady_clock::now();
      std::string text = dump_json(answer);
      text_ms.push_back(ms_since(t2));
      listed = list.size();
    }
    fs::remove_all(dir);
  }
  std::printf("store 2000 new episodes:             %8.2f ms\n", median(store_ms));
  std::printf("merge 2000 stored + 100 new:         %8.2f ms (target under 100 ms)\n", median(merge_ms));
  std::printf("list_episodes of %zu episodes:      %8.2f ms (target under 20 ms)\n", listed, median(list_ms));
  std::printf("  of which the query:                %8.2f ms\n", median(query_ms));
  std::printf("  of which the JSON answer:          %8.2f ms\n", median(json_ms));
  std::printf("writing that answer as text:         %8.2f ms\n", median(text_ms));
  return 0;
}
