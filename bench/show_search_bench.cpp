// Searching a large show: episodes of one hour (900 lines of ten words) with a Chinese
// translation of every line, words drawn with natural (Zipf) frequencies from a generated
// vocabulary. For each library size it prints the time of each kind of query (median of
// three runs), beside the time of a plain SQLite FTS5 trigram query for the same words over
// the same lines, then what the searchable text costs: its size beside the text it indexes
// and beside a plain trigram index, how long the background indexer holds the library lock,
// and the time of saving a transcript and storing its translation with it and without it.
// Arguments: [episode counts=100 1000 3000].
#include "library/lib.h"
#include "library/library.h"
#include "library/library_text.h"
#include "library/search_index.h"
#include "library/show_search.h"
#include "library/transcript.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vernair;
namespace fs = std::filesystem;

namespace {

constexpr int kLines = 900, kWordsPerLine = 10, kZhWordsPerLine = 8;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Words with Zipf frequencies: rank r is drawn with weight 1/(r+1).
struct Lexicon {
  std::vector<std::string> words;
  std::vector<double> cumulative;
  const std::string& draw(std::mt19937& rng) const {
    double x = std::uniform_real_distribution<double>(0, cumulative.back())(rng);
    return words[std::lower_bound(cumulative.begin(), cumulative.end(), x) - cumulative.begin()];
  }
  void weigh() {
    double sum = 0;
    for (size_t r = 0; r < words.size(); ++r) cumulative.push_back(sum += 1.0 / static_cast<double>(r + 1));
  }
};

Lexicon english(std::mt19937& rng) {
  const char* onsets[] = {"",   "b",  "c",  "d",  "f",  "g",  "h",  "k",  "l",  "m",  "n",  "p",
                          "r",  "s",  "t",  "v",  "w",  "br", "cr", "dr", "fr", "gr", "pr", "tr",
                          "bl", "cl", "fl", "pl", "sl", "st", "sp", "sh", "ch", "th", "wh"};
  const char* vowels[] = {"a", "e", "i", "o", "u", "ea", "ee", "ou", "ai", "oo", "io"};
  const char* codas[] = {"", "n", "r", "s", "t", "l", "d", "m", "ng", "st", "nd", "ck", "x", "rt", "ll"};
  Lexicon lex;
  lex.words = {"the", "and", "that", "people", "really", "think", "about", "market", "money", "because"};
  std::map<std::string, bool> seen;
  for (auto& w : lex.words) seen[w] = true;
  while (lex.words.size() < 6000) {
    std::string w;
    int syllables = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int s = 0; s < syllables; ++s) {
      w += onsets[rng() % std::size(onsets)];
      w += vowels[rng() % std::size(vowels)];
      w += codas[rng() % std::size(codas)];
    }
    // The query words stay out of the vocabulary: they are placed by hand.
    if (w == "zeppelin" || w == "harbour" || w == "violin" || w == "zebra" || seen[w]) continue;
    seen[w] = true;
    lex.words.push_back(w);
  }
  lex.weigh();
  return lex;
}

std::string utf8(char32_t c) {
  std::string s;
  s += static_cast<char>(0xE0 | (c >> 12));
  s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s;
}

// Chinese words of one to three characters from 2,500 ideographs, common words from the
// 300 most common.
Lexicon chinese(std::mt19937& rng) {
  Lexicon lex;
  const int sizes[] = {1, 2, 2, 2, 3};
  while (lex.words.size() < 5000) {
    std::string w;
    int pool = rng() % 2 ? 300 : 2500;
    for (int n = sizes[rng() % 5]; n > 0; --n) w += utf8(0x4E00 + 7 * (rng() % pool));
    if (w.find("斑马") == std::string::npos) lex.words.push_back(w);
  }
  lex.weigh();
  return lex;
}

struct Library {
  fs::path dir;
  std::string path;
  std::string common_zh;  // a common two-character Chinese word
};

// One show of n episodes. Every line is translated. Hand-placed words: "zeppelin" in one line
// of five episodes; "harbour" and "violin" in every 30th line of each episode but never in
// the same line; "lighthouse" in the notes of every tenth episode.
Library build(int episodes, const Lexicon& en, const Lexicon& zh) {
  std::string tmpl = (fs::temp_directory_path() / "vernair-search-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::exit(1);
  Library lib{tmpl, (fs::path(tmpl) / "vernair.db").string(), {}};
  for (const std::string& w : zh.words)
    if (w.size() == 6) {
      lib.common_zh = w;
      break;
    }
  auto owner = std::make_shared<AppState>();
  AppState& state = *owner;
  state.data_dir = lib.dir;
  state.db = open_library(lib.dir);
  Show show;
  show.id = "bench";
  show.kind = "podcast";
  show.title = "Bench";
  show.feed_url = "https://feeds.example/bench";
  std::vector<Episode> eps;
  std::mt19937 rng(7);
  for (int i = 0; i < episodes; ++i) {
    Episode e;
    e.id = "ep" + std::to_string(i);
    e.show_id = show.id;
    e.guid = e.id;
    e.title = "Episode " + std::to_string(i) + ": a conversation about markets";
    e.published = 1500000000000LL + i * 86400000LL;
    // Notes of their own words (none of them holds a query word).
    static const char* kNoteWords[] = {"guest", "episode", "discuss", "links", "sponsor", "website", "support",
                                       "listen", "follow", "season", "interview", "author", "book", "chapter",
                                       "music", "credits", "produced", "edited", "today", "story"};
    std::string notes = "<p>";
    for (int k = 0; k < 200; ++k) notes += std::string(kNoteWords[rng() % std::size(kNoteWords)]) + (k % 20 == 19 ? "</p><p>" : " ");
    if (i % 10 == 3) notes += " lighthouse keepers";
    e.notes = notes + "</p>";
    eps.push_back(std::move(e));
  }
  auto t0 = std::chrono::steady_clock::now();
  store_fetched_show(state, show, eps);
  state.with_db([&](Db& db) {
    for (int i = 0; i < episodes; ++i) {
      Transcript t{"ep" + std::to_string(i), "rss", "en", {}};
      Json list = Json::array();
      for (int k = 0; k < kLines; ++k) {
        std::string line;
        for (int w = 0; w < kWordsPerLine; ++w) {
          if (!line.empty()) line += ' ';
          line += en.draw(rng);
        }
        if (k % 30 == 10) line += " harbour";
        if (k % 30 == 25) line += " violin";
        if (i % (std::max(episodes / 5, 1)) == 1 && k == 600) line += " zeppelin";
        line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
        t.segments.push_back({k * 4.0, k * 4.0 + 4.0, line + "."});
        std::string tr;
        for (int w = 0; w < kZhWordsPerLine; ++w) tr += zh.draw(rng);
        list.push_back(tr + "。");
      }
      save_transcript(db, t);
      blob_put(db, t.episode_id, "zh", list.dump());
    }
  });
  std::printf("\n%d episodes x %d lines, built in %.0f s, library %.0f MB\n", episodes, kLines, ms_since(t0) / 1000,
              static_cast<double>(fs::file_size(lib.path)) / 1e6);

  // The background indexer brings the text up to date, as after a start; meanwhile a probe
  // asks for the library lock every millisecond, as a command would.
  t0 = std::chrono::steady_clock::now();
  std::atomic<bool> indexing{true};
  std::vector<double> waits;
  std::thread probe([&] {
    while (indexing) {
      auto w0 = std::chrono::steady_clock::now();
      bool left = state.with_db([](Db& db) { return !search_index_pending(db).empty(); });
      waits.push_back(ms_since(w0));
      if (!left) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  start_search_index_catch_up(owner);
  probe.join();
  indexing = false;
  while (search_index_state().running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::sort(waits.begin(), waits.end());
  const SearchIndexState ix = search_index_state();
  std::printf("  background indexing and merging: %.1f s; the indexer held the library lock %zu times, %zu of them over"
              " 50 ms (goal: none), the longest %.1f ms; a command's wait for the lock meanwhile: longest %.1f ms,"
              " 99th percentile %.1f ms\n",
              ms_since(t0) / 1000, ix.holds, ix.long_holds, ix.longest_hold_ms, waits.back(), waits[waits.size() * 99 / 100]);
  return lib;
}

// Bytes of the named tables and their indexes.
double table_bytes(Db& db, const std::string& like) {
  auto st = db.prepare_uncached("SELECT COALESCE(SUM(pgsize),0) FROM dbstat WHERE name LIKE ?1");
  st.bind(1, like);
  st.step();
  return static_cast<double>(st.int64(0));
}

struct Kind {
  const char* label;
  std::string query;
};

// Median of three runs, or one run when it takes over a second.
template <class F> std::pair<double, size_t> median_ms(F&& run) {
  std::vector<double> times;
  size_t n = 0;
  for (int r = 0; r < 3; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    n = run();
    times.push_back(ms_since(t0));
    if (times.back() > 1000) break;
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], n};
}

// The same words as phrases of a plain trigram table; none for words under three characters,
// which the trigram tokenizer cannot look up.
std::optional<std::string> plain_match(const std::string& query) {
  std::string m;
  for (auto word : split_whitespace(query)) {
    if (char_count(word) < 3) return std::nullopt;
    std::string quoted = "\"";
    for (char c : word) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    m += (m.empty() ? "" : " ") + quoted + "\"";
  }
  return m;
}

struct WriteTimes {
  double save, translate, translate_more;
  double index_save, index_translate, index_more;  // the indexer's work for each, in one transaction
};

// Saving one more transcript with its translation, on this library as it stands: the whole
// translation at once, and 20 more lines of a translation under way (as the interface stores
// it while translating). With `indexed`, also the background indexer's work after each.
WriteTimes write_times(const std::string& dir, const Lexicon& en, const Lexicon& zh, bool indexed) {
  auto db = Db::open((fs::path(dir) / "vernair.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  std::mt19937 rng(11);
  std::vector<double> save, translate, more, isave, itranslate, imore;
  auto index = [&](std::vector<double>& into) {
    if (!indexed) return;
    auto t0 = std::chrono::steady_clock::now();
    db->transaction([&] { search_index_episode(*db, "ep1"); });
    into.push_back(ms_since(t0));
  };
  for (int r = 0; r < 5; ++r) {
    Transcript t{"ep1", "rss", "en", {}};
    Json list = Json::array();
    for (int k = 0; k < kLines; ++k) {
      std::string line;
      for (int w = 0; w < kWordsPerLine; ++w) line += (w ? " " : "") + en.draw(rng);
      t.segments.push_back({k * 4.0, k * 4.0 + 4.0, line});
      std::string tr;
      for (int w = 0; w < kZhWordsPerLine; ++w) tr += zh.draw(rng);
      list.push_back(tr);
    }
    auto t0 = std::chrono::steady_clock::now();
    save_transcript(*db, t);
    save.push_back(ms_since(t0));
    index(isave);
    t0 = std::chrono::steady_clock::now();
    blob_put(*db, "ep1", "zh", list.dump());
    translate.push_back(ms_since(t0));
    index(itranslate);
    Json partial = list;
    for (size_t k = 300; k < partial.size(); ++k) partial[k] = nullptr;
    blob_put(*db, "ep1", "zh", partial.dump());
    std::vector<double> scratch;
    index(scratch);
    for (size_t k = 300; k < 320; ++k) partial[k] = list[k];
    t0 = std::chrono::steady_clock::now();
    blob_put(*db, "ep1", "zh", partial.dump());
    more.push_back(ms_since(t0));
    index(imore);
  }
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(save), median(translate), median(more), median(isave), median(itranslate), median(imore)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 3000};
  std::mt19937 rng(3);
  const Lexicon en = english(rng), zh = chinese(rng);

  std::vector<Kind> kinds;
  std::map<std::string, std::vector<std::string>> rows;  // label -> one cell per size
  for (int episodes : sizes) {
    Library lib = build(episodes, en, zh);
    kinds = {{"title hit", "conversation markets"},
             {"notes hit", "lighthouse"},
             {"rare transcript word", "zeppelin"},
             {"common word, every episode", "the"},
             {"two words in different lines", "harbour violin"},
             {"two Chinese characters", lib.common_zh},
             {"miss", "zebra crossing"},
             {"miss, Chinese", "斑马"},
             {"miss, query syntax as text", "\"zebra\" NEAR(a* -b:c)"}};

    // The same lines in a plain trigram table, for the database's own figure.
    auto db = Db::open(lib.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (getenv("BENCH_OPTIMIZE")) db->exec("INSERT INTO search_blocks(search_blocks) VALUES('optimize')");
    const double file = static_cast<double>(fs::file_size(lib.path));
    const double index = table_bytes(*db, "search_blocks%"), docs = table_bytes(*db, "search_docs%") +
                 table_bytes(*db, "search_retired%") + table_bytes(*db, "search_line_tables%"), transcripts = table_bytes(*db, "transcripts%"),
                 blobs = table_bytes(*db, "blobs%");
    // The same lines in a plain trigram table, for the database's own figure; and the bytes
    // of the texts the search looks at.
    double text = 0;
    db->exec("CREATE VIRTUAL TABLE bench_plain USING fts5(text, tokenize='trigram')");
    db->transaction([&] {
      std::vector<std::pair<std::string, std::string>> rows;
      {
        auto st = db->prepare_uncached("SELECT t.segments, COALESCE(b.data, '[]') FROM transcripts t "
                                       "LEFT JOIN blobs b ON b.episode_id=t.episode_id AND b.kind='zh'");
        while (st.step()) rows.emplace_back(st.text(0), st.text(1));
      }
      long long doc = 0;
      for (const auto& [segs, zh] : rows) {
        auto lines = parse_segments(segs);
        auto tr = parse_string_list(zh);
        ++doc;
        for (size_t k = 0; k < lines.size(); ++k) {
          std::string line = lines[k].text;
          if (k < tr.size() && tr[k]) line += " " + *tr[k];
          text += static_cast<double>(line.size());
          db->prepare("INSERT INTO bench_plain(rowid, text) VALUES(?1, ?2)")
              .bind(1, static_cast<long long>((k << 20) | doc)).bind(2, line).run();
        }
      }
    });
    db->exec("INSERT INTO bench_plain(bench_plain) VALUES('optimize');");
    const double plain = table_bytes(*db, "bench_plain%");

    for (const Kind& k : kinds) {
      auto [ms, hits] = median_ms([&] { return search_show_task(lib.path, "bench", k.query).size(); });
      // The search as it was: every transcript read whole.
      auto [scan_ms, scan_hits] = median_ms([&] { return search_show_scan(lib.path, "bench", k.query).size(); });
      if (scan_hits != hits) std::printf("  (the scan answers %zu hits)\n", scan_hits);
      std::string plain_cell = "n/a (under 3 characters)";
      if (auto m = plain_match(k.query)) {
        auto [pms, prows] = median_ms([&] {
          auto st = db->prepare_uncached("SELECT rowid FROM bench_plain WHERE bench_plain MATCH ?1");
          st.bind(1, *m);
          size_t n = 0;
          while (st.step()) ++n;
          return n;
        });
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f ms (%zu lines)", pms, prows);
        plain_cell = buf;
      }
      std::printf("  %-30s %8.1f ms (goal: under 30 ms at 1,000)  %5zu hits   plain FTS5 trigram: %-26s reading every transcript: %.0f ms\n", k.label,
                  ms, hits, plain_cell.c_str(), scan_ms);
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.1f", ms);
      rows[k.label].push_back(cell);
    }
    std::printf("  library %.0f MB: transcripts %.0f MB, translations and other blobs %.0f MB; the lines' own text %.0f MB\n"
                "  searchable text %.0f MB (index %.0f MB, line tables %.1f MB) = %.2fx the lines' text (goal: at most 1x),"
                " %.0f KB per episode; a plain trigram index of the same lines: %.0f MB (%.2fx)\n",
                file / 1e6, transcripts / 1e6, blobs / 1e6, text / 1e6, (index + docs) / 1e6, index / 1e6, docs / 1e6,
                (index + docs) / text, (index + docs) / 1e3 / episodes, plain / 1e6, plain / text);
    db->exec("DROP TABLE bench_plain");
    db.reset();

    // Writes with the searchable text, then on the same library without it (as before).
    const WriteTimes with = write_times(lib.dir.string(), en, zh, true);
    {
      auto raw = Db::open(lib.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      raw->exec(
          "DROP TRIGGER search_retire_transcript_insert; DROP TRIGGER search_retire_transcript_update;"
          "DROP TRIGGER search_retire_transcript_delete; DROP TRIGGER search_retire_zh_insert;"
          "DROP TRIGGER search_retire_zh_update; DROP TRIGGER search_retire_zh_delete;"
          "DROP TABLE search_blocks; DELETE FROM search_retired; DELETE FROM search_docs; DELETE FROM search_line_tables;");
    }
    const WriteTimes without = write_times(lib.dir.string(), en, zh, false);
    std::printf("  with the searchable text / without: save_transcript (900 lines) %.1f / %.1f ms (goal: under 10 ms);"
                " set_blob zh, all lines %.1f / %.1f ms; set_blob zh, 20 more lines %.1f / %.1f ms\n",
                with.save, without.save, with.translate, without.translate, with.translate_more,
                without.translate_more);
    std::printf("  the indexer's work for each, in one transaction (the background indexer splits it into holds of a"
                " few rows): the transcript %.1f ms, its translation %.1f ms, 20 more lines %.1f ms\n",
                with.index_save, with.index_translate, with.index_more);
    fs::remove_all(lib.dir);
  }

  std::fflush(stdout);
  std::printf("\nsearch time in ms by episodes:");
  for (int n : sizes) std::printf(" %8d", n);
  std::printf("\n");
  for (const Kind& k : kinds) {
    std::printf("  %-30s", k.label);
    for (const std::string& cell : rows[k.label]) std::printf(" %8s", cell.c_str());
    std::printf("\n");
  }
  return 0;
}
