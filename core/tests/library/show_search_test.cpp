// Searching a show's titles, notes and transcripts (with their Chinese translations) on the
// real library file, through the command as the interface calls it.
#include "library/lib.h"
#include "library/library.h"
#include "support/library_fixture.h"
#include "base/model.h"
#include "library/search_index.h"
#include "library/show_search.h"
#include "library/transcript.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <tuple>

using namespace vernair;
using vernair::test::LibraryApp;
using vernair::test::podcast_show;
using vernair::test::show_episode;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Characters [from, to) of a text of single-byte characters.
std::string chars(const std::string& text, size_t from, size_t to) { return text.substr(from, to - from); }

}  // namespace

TEST(SearchSnippet, WindowsAroundTheMatch) {
  // 200 characters with a marker word at a chosen place.
  auto text_with_match_at = [](size_t p) {
    std::string t(200, 'a');
    t.replace(p, 5, "MATCH");
    return t;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string term;
    std::string snippet;
  };
  const std::string at10 = text_with_match_at(10), at100 = text_with_match_at(100), at25 = text_with_match_at(25),
                    at26 = text_with_match_at(26);
  const std::string cjk = repeat("字", 50) + "复利" + repeat("文", 48);  // 100 characters
  for (const Case& c : std::vector<Case>{
           {"near the start", at10, "match", chars(at10, 0, 55) + "…"},
           {"in the middle", at100, "match", "…" + chars(at100, 75, 145) + "…"},
           {"at 25 no leading mark", at25, "match", chars(at25, 0, 70) + "…"},
           {"at 26 leading mark", at26, "match", "…" + chars(at26, 1, 71) + "…"},
           {"near the end", text_with_match_at(190), "match", "…" + chars(text_with_match_at(190), 165, 200)},
           {"white space collapsed", " \n compound\t\u3000 interest  ", "interest", "compound interest"},
           {"term absent: from the start", at100, "zzz", chars(at100, 0, 45) + "…"},
           {"counted in characters, not bytes", cjk, "复利", "…" + repeat("字", 25) + "复利" + repeat("文", 43) + "…"},
           {"original case kept", "Hello World", "world", "Hello World"},
           // İ lower-cases to two characters, so the match position lies further on than in
           // the text itself; the window is cut inside the text.
           {"dotted capital I before the match", "İİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİ x", "x", "…"},
           {"one dotted I shifts the window by one", "İ" + repeat("b", 30) + " x" + repeat("c", 60), "x",
            "…" + repeat("b", 23) + " x" + repeat("c", 45) + "…"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_snippet(c.text, c.term), c.snippet);
  }
}

namespace {

// One show of seven episodes (e1 newest) and one other show.
class ShowSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    Show show = podcast_show("s1", "Money Matters");
    std::vector<Episode> eps;
    auto add = [&](const std::string& id, const std::string& title, std::optional<std::string> notes) {
      Episode e = show_episode(show, id, title, 2000000000000LL - static_cast<long long>(eps.size()) * 86400000LL);
      e.notes = std::move(notes);
      eps.push_back(e);
    };
    add("e1", "Compound Interest Explained", std::nullopt);
    add("e2", "Morning talk", "<p>compound</p><p>interest</p>");
    add("e3", "Markets", "<b>weekly</b> markets");
    add("e4", "Finance Weekly", std::nullopt);
    add("e5", "Episode five", std::nullopt);
    add("e6", "Episode six", std::nullopt);
    add("e7", "Interest and compound", "compound interest in the notes too");
    store_fetched_show(lib.state(), show, eps);

    Show other = show;
    other.id = "s2";
    other.feed_url = "https://feeds.example/s2";
    Episode elsewhere = eps[0];
    elsewhere.id = "x1";
    elsewhere.show_id = "s2";
    store_fetched_show(lib.state(), other, {elsewhere});

    Db& db = lib.db();
    tr_cache_put(db, tr_cache_key("zh-CN", "Finance Weekly"), "理财周报");
    save_transcript(db, {"e3", "rss", "en", {{0, 5, "Hello there"}, {5, 10, "the magic of compound"},
                                             {10, 15, "interest rates and Compound growth"}}});
    save_transcript(db, {"e5", "rss", "en", {{0, 4, "Money grows"}, {4, 9, "Slowly over time"}}});
    blob_put(db, "e5", "zh", R"(["钱会增长","随着时间慢慢复利"])");
    save_transcript(db, {"e6", "rss", "en", {{0, 3, "slowly compounding"}}});
    blob_put(db, "e6", "zh", R"(["复利",5])");
    // A transcript row that no longer reads: that episode just gives no transcript hit.
    save_transcript(db, {"e4", "rss", "en", {{0, 1, "interest compound"}}});
    db.exec("UPDATE transcripts SET segments='not json' WHERE episode_id='e4'");
  }

  using Hit = std::tuple<std::string, std::string, std::string, Json>;  // episode, field, snippet, time
  std::vector<Hit> search(const std::string& query, const std::string& show = "s1") {
    Json answer = lib.ok("search_show", Json{{"showId", show}, {"query", query}}.dump());
    std::vector<Hit> hits;
    for (const Json& h : answer) {
      EXPECT_TRUE(h["episode"]["notes"].is_null());
      EXPECT_EQ(h["episode"]["showId"], show);
      hits.emplace_back(h["episode"]["id"], h["field"], h["snippet"], h["time"]);
    }
    return hits;
  }

  LibraryApp lib;
};

}  // namespace

TEST_F(ShowSearch, FindsTitlesNotesAndTranscriptLines) {
  struct Case {
    std::string query;
    std::vector<Hit> hits;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {" \t\u3000 ", {}},
           // Both words, any order and case; one hit per episode, title before notes before
           // transcript, newest first within each.
           {"INTEREST compound",
            {{"e1", "title", "", nullptr},
             {"e7", "title", "", nullptr},
             {"e2", "notes", "compound interest", nullptr},
             {"e3", "transcript", "interest rates and Compound growth", 10.0}}},
           // Inside a longer word.
           {"terest",
            {{"e1", "title", "", nullptr},
             {"e7", "title", "", nullptr},
             {"e2", "notes", "compound interest", nullptr},
             {"e3", "transcript", "interest rates and Compound growth", 10.0}}},
           // Title and notes both match: the title hit only.
           {"weekly", {{"e4", "title", "", nullptr}, {"e3", "notes", "weekly markets", nullptr}}},
           // A Chinese query through the cached title translation and a stored line translation.
           {"理财", {{"e4", "title", "", nullptr}}},
           {"复利", {{"e5", "transcript", "Slowly over time 随着时间慢慢复利", 4.0}}},
           // Every word in one line: words on two lines do not match.
           {"magic interest", {}},
           // A translation list holding a number is ignored, the line itself still searched.
           {"compounding", {{"e6", "transcript", "slowly compounding", 0.0}}},
           {"nothing-like-this", {}},
       }) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search(c.query), c.hits);
  }
  EXPECT_EQ(search("compound", "s2"), (std::vector<Hit>{{"x1", "title", "", nullptr}}));
  EXPECT_TRUE(search("compound", "no-such-show").empty());
}

TEST(ShowSearchNotes, EveryTagReadsAsOneSpace) {
  // A tag is a '<', something, and the next '>': it splits words; anything else stays text.
  struct Case {
    std::string notes, query;
    std::optional<std::string> snippet;  // none: no hit
  };
  const std::vector<Case> cases = {
      {"<p>up</p>stream", "up stream", "up stream"},
      {"<p>up</p>stream", "upstream", std::nullopt},
      {"<a\nhref=\"x\">link</a>", "href", std::nullopt},
      {"<a\nhref=\"x\">link</a>", "link", "link"},
      {"1 < 2 and 3 > 2", "and", std::nullopt},
      {"1 < 2 and 3 > 2", "1 2", "1 2"},
      {"x<>y", "x<>y", "x<>y"},
      {"a<b, no end", "a<b", "a<b, no end"},
      {"<<i>deep", "<", std::nullopt},
      {"<<i>deep", "deep", "deep"},
      {"<><b>bold</b>", "<>", "<> bold"},
  };
  LibraryApp lib;
  Show show = podcast_show("s1", "Notes");
  std::vector<Episode> eps;
  for (size_t i = 0; i < cases.size(); ++i) {
    Episode e = show_episode(show, "e" + std::to_string(i), "Episode", 1000 + static_cast<long long>(i));
    e.notes = cases[i].notes;
    eps.push_back(e);
  }
  store_fetched_show(lib.state(), show, eps);
  const std::string path = (lib.dir() / "vernair.db").string();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].notes + " / " + cases[i].query);
    std::optional<std::string> snippet;
    for (const ShowSearchHit& hit : search_show_task(path, "s1", cases[i].query))
      if (hit.episode.id == "e" + std::to_string(i)) snippet = hit.snippet;
    EXPECT_EQ(snippet, cases[i].snippet);
  }
}

TEST_F(ShowSearch, RunsBesideTheLibraryLockAndAnOpenWriteTransaction) {
  // The main connection is in the middle of a write, and the library lock is held.
  lib.db().exec("BEGIN IMMEDIATE");
  lib.db().exec("UPDATE episodes SET title='Uncommitted compound interest' WHERE id='e5'");
  std::unique_lock held(lib.state().db_mutex);
  auto answer = std::async(std::launch::async, [&] {
    return lib.run("search_show", R"({"showId":"s1","query":"compound interest"})");
  });
  bool done = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(done) << "the search waited for the library lock";
  auto a = answer.get();
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.size(), 4u) << "the uncommitted title is not seen";
  lib.db().exec("ROLLBACK");
}

TEST(ShowSearchTask, UnopenableLibraryIsAnError) {
  vernair::test::TempDir dir;
  for (const std::string& path : {(dir / "missing.db").string(), std::string("vernair\0.db", 11)}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(search_show_task(path, "s1", "x"), DbError);
  }
  // Through the command, the message reaches the interface as it stands.
  LibraryApp lib;
  std::filesystem::remove(lib.dir() / "vernair.db");
  // (the open connection keeps its own handle; the search opens the file by name)
  EXPECT_EQ(lib.err("search_show", R"({"showId":"s1","query":"x"})"), "unable to open database file");
}

// Transcripts are scanned in their stored form before they are read; a line that matches
// must never be missed, whatever that form holds.
TEST(ShowSearchRaw, StoredFormNeverHidesAMatch) {
  struct Case {
    std::string name;
    std::string segments;       // the stored JSON text
    std::optional<std::string> zh;  // the stored translation list
    std::string query;
  };
  const std::vector<Case> cases = {
      {"upper case in the line", R"([{"start":1,"end":2,"text":"COMPOUND Growth"}])", {}, "compound growth"},
      {"Kelvin sign lower-cases to k", R"([{"start":1,"end":2,"text":"5 )" "\u212A" R"(elvin"}])", {}, "kelvin"},
      {"dotted capital I lower-cases to i", R"([{"start":1,"end":2,"text":")" "\u0130" R"("}])", {}, "i"},
      {"escaped letters", R"([{"start":1,"end":2,"text":"\u0068ello"}])", {}, "hello"},
      {"escaped quote in the term", R"([{"start":1,"end":2,"text":"say \"hi\" now"}])", {}, "\"hi\""},
      {"escaped slash", R"([{"start":1,"end":2,"text":"a\/b"}])", {}, "a/b"},
      {"escaped Chinese translation", R"([{"start":1,"end":2,"text":"money"}])", R"(["\u590d\u5229"])", "复利"},
      {"term split over line and translation", R"([{"start":1,"end":2,"text":"Money"}])", R"(["复利"])", "money 复利"},
  };
  LibraryApp lib;
  Show show = podcast_show("raw", "Raw");
  std::vector<Episode> eps;
  for (size_t i = 0; i < cases.size(); ++i)
    eps.push_back(show_episode(show, "r" + std::to_string(i), "#" + std::to_string(i), static_cast<long long>(i)));
  store_fetched_show(lib.state(), show, eps);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string id = "r" + std::to_string(i);
    save_transcript(lib.db(), {id, "rss", "en", {{1, 2, "placeholder"}}});
    lib.db().prepare("UPDATE transcripts SET segments=?1 WHERE episode_id=?2").bind(1, cases[i].segments).bind(2, id).run();
    if (cases[i].zh) blob_put(lib.db(), id, "zh", *cases[i].zh);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Json hits = lib.ok("search_show", Json{{"showId", "raw"}, {"query", cases[i].query}}.dump());
    bool found = false;
    for (const Json& h : hits)
      if (h["episode"]["id"] == "r" + std::to_string(i)) {
        found = true;
        EXPECT_EQ(h["field"], "transcript");
        EXPECT_EQ(h["time"], 1.0);
      }
    EXPECT_TRUE(found) << dump_json(hits);
  }
}

// ---- the searchable text ----

namespace {

// A show whose lines hold what lower-casing, the index pieces and query syntax could get
// wrong, and the kinds of words the benchmark asks for.
class IndexedSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    Show show = podcast_show("s1", "Signals", "signals");
    std::vector<Episode> eps;
    for (int i = 0; i < 8; ++i) {
      Episode e = show_episode(show, "e" + std::to_string(i),
                               i == 2 ? "A conversation about markets" : "Episode " + std::to_string(i),
                               2000000000000LL - i * 86400000LL);
      if (i == 3) e.notes = "<p>lighthouse</p><p>keepers</p>";
      eps.push_back(e);
    }
    store_fetched_show(lib.state(), show, eps);
    Db& db = lib.db();
    save_transcript(db, {"e0", "rss", "en",
                         {{0, 1, "The market opened"}, {1, 2, "İstanbul and the \u212Aelvin sign"},
                          {2, 3, "ΟΔΟΣ ends in a final sigma"}, {3, 4, R"(say "hi" NEAR(a* -b:c) now)"},
                          {4, 5, ""}, {5, 6, "harbour lights"}, {6, 7, "violin strings"}}});
    blob_put(db, "e0", "zh", R"(["市场开盘","伊斯坦布尔",null,"说“嗨”","空","港口灯光","小提琴"])");
    save_transcript(db, {"e1", "rss", "en",
                         {{0, 2, "Money grows 😀"}, {2, 4, "the zeppelin \u3000 flies"}, {4, 6, "ﬁne ẞ STRASSE a中b"},
                          {6, 8, "harbour violin together"}}});
    blob_put(db, "e1", "zh", R"(["复利的力量","飞艇"])");
    save_transcript(db, {"e2", "rss", "en", {{0, 1, "the conversation goes on"}}});
    save_transcript(db, {"e3", "rss", "en", {{0, 1, "lighthouse keepers and the sea"}}});
    save_transcript(db, {"e4", "rss", "en", {{0, 1, "no translation here"}, {1, 2, "the end"}}});
    blob_put(db, "e4", "zh", R"(["数字",5])");  // not a list of texts: no translations
    save_transcript(db, {"e5", "rss", "en", {{3.5, 4, "复利 compound"}, {4, 5, "the 复利 again"}}});
    blob_put(db, "e5", "zh", "not json");
    save_transcript(db, {"e6", "rss", "en", {{0, 1, "zeppelin"}}});
    index_pending();
  }

  // What the background indexer does after the writes.
  void index_pending() {
    for (const std::string& id : search_index_pending(lib.db())) search_index_episode(lib.db(), id);
  }

  std::string path() const { return (lib.dir() / "vernair.db").string(); }

  long long count(const std::string& sql) {
    auto st = lib.db().prepare_uncached(sql);
    st.step();
    return st.int64(0);
  }

  // Every query answers exactly as the plain scan of the transcripts.
  void expect_as_scan(const std::vector<std::string>& queries) {
    for (const std::string& q : queries) {
      SCOPED_TRACE(q);
      EXPECT_EQ(search_show_task(path(), "s1", q), search_show_scan(path(), "s1", q));
    }
  }

  LibraryApp lib;
};

const std::vector<std::string> kQueries = {
    "conversation markets", "lighthouse", "zeppelin", "the", "harbour violin", "复利", "zebra crossing", "斑马",
    // A match must begin at a character: half a character never counts.
    "the market", "MARKET opened", "i̇stanbul", "istanbul", "kelvin", "οδος", "οδοσ", "ς", "\"hi\"", "near(a*",
    "-b:c)", "*", "(", "\"", "😀", "money 😀", "🙂", "fine", "ﬁne", "ß", "strasse", "a中b", "中b", "a中", "复利的",
    "复利的力量", "力量 money", "money 复利", "市场", "市", "场开", "the 复利", "复利 compound", "数字", "港口 harbour",
    "zeppelin 飞艇", "e", "t", "th", "x", "  ", "lights 港口灯光", "violin lights"};

}  // namespace

TEST_F(IndexedSearch, AnswersAsThePlainScanOfTheTranscripts) {
  // Every transcript's text is current: the answers below come from the index.
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_docs WHERE current=1"), count("SELECT COUNT(*) FROM transcripts"));
  expect_as_scan(kQueries);
  EXPECT_EQ(search_show_task(path(), "s1", "zeppelin"),
            (std::vector<ShowSearchHit>{
                {list_episodes_query(lib.db(), "s1", 10)[1], "transcript", "the zeppelin flies 飞艇", 2.0},
                {list_episodes_query(lib.db(), "s1", 10)[6], "transcript", "zeppelin", 0.0}}));
}

TEST_F(IndexedSearch, EveryPieceOfEveryLineIsFound) {
  // Each run of one to five characters of a line (and its translation), in upper and
  // lower case, finds what the scan finds.
  std::vector<std::string> queries;
  for (const std::string text : {"İstanbul and the \u212Aelvin sign 伊斯坦布尔", "ΟΔΟΣ ends in a final sigma",
                                 R"(say "hi" NEAR(a* -b:c) now 说“嗨”)", "Money grows 😀 复利的力量",
                                 "ﬁne ẞ STRASSE a中b"}) {
    std::vector<size_t> at;
    for (size_t i = 0; i < text.size();) {
      at.push_back(i);
      next_char(text, i);
    }
    at.push_back(text.size());
    for (size_t i = 0; i + 1 < at.size(); ++i)
      for (size_t len = 1; len <= 5 && i + len < at.size(); ++len) {
        std::string piece = text.substr(at[i], at[i + len] - at[i]);
        queries.push_back(piece);
        queries.push_back(to_lower_unicode(piece));
      }
  }
  expect_as_scan(queries);
}

TEST_F(IndexedSearch, WritersKeepTheTextTheIndexWasMadeFrom) {
  Db& db = lib.db();
  // A translation stored a few lines at a time, as the interface does while translating.
  // Each write leaves the episode stale (searched in its transcript) until the indexer takes
  // out the rows of the text as it was and puts in those of the new one.
  save_transcript(db, {"e7", "rss", "en", {{0, 1, "first"}, {1, 2, "second"}, {2, 3, "third"}}});
  for (const char* zh : {R"([null,"第二",null])", R"(["第一","第二",null])", R"(["第一","再来","第三","多余"])"}) {
    lib.ok("set_blob", Json{{"episodeId", "e7"}, {"kind", "zh"}, {"data", zh}}.dump());
    SCOPED_TRACE(zh);
    expect_as_scan({"第一", "第二", "再来", "第三", "多余", "second 再来", "third"});
    index_pending();
    expect_as_scan({"第一", "第二", "再来", "第三", "多余", "second 再来", "third"});
  }
  // A new transcript drops the translation; a broken list stores no translations.
  save_transcript(db, {"e1", "rss", "en", {{0, 1, "replaced line"}}});
  blob_put(db, "e0", "zh", "[1]");
  expect_as_scan({"复利", "飞艇", "money", "replaced", "市场", "market"});
  index_pending();
  expect_as_scan({"复利", "飞艇", "money", "replaced", "市场", "market"});
  EXPECT_EQ(search_show_task(path(), "s1", "飞艇"), std::vector<ShowSearchHit>{});
  // Other kinds of blobs leave the text alone.
  blob_put(db, "e3", "summary", "lighthouse");
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_docs WHERE current=1"), count("SELECT COUNT(*) FROM transcripts"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_retired"), 0);
  // Rows taken out with the text they were made from leave the index as a fresh build of
  // the same texts would be.
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_blocks WHERE search_blocks MATCH '666972 697273 727374'"), 1);  // "first"
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_blocks WHERE search_blocks MATCH 'e5868de69da5'"), 1);  // "再来"
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_blocks WHERE search_blocks MATCH 'e9a39ee88987'"), 0);  // "飞艇" (gone)
  db.exec("INSERT INTO search_blocks(search_blocks) VALUES('integrity-check')");
}

TEST_F(IndexedSearch, TextChangedBehindTheWritersIsReadFromTheTranscript) {
  Db& db = lib.db();
  db.exec("UPDATE transcripts SET segments='[{\"start\":9.0,\"end\":10.0,\"text\":\"edited by hand\"}]' WHERE episode_id='e6'");
  db.exec("UPDATE blobs SET data='[\"手改\"]' WHERE episode_id='e1' AND kind='zh'");
  db.exec("DELETE FROM transcripts WHERE episode_id='e2'");
  auto pending = search_index_pending(db);
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::string>{"e1", "e2", "e6"}));
  expect_as_scan({"zeppelin", "edited", "手改", "复利", "conversation goes"});
  EXPECT_EQ(search_show_task(path(), "s1", "edited").at(0).time, 9.0);

  for (const std::string& id : search_index_pending(db)) search_index_episode(db, id);
  EXPECT_TRUE(search_index_pending(db).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_retired"), 0);
  // Documents given up (a transcript gone, a text of unknown rows numbered afresh) leave no
  // line table behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_line_tables"), count("SELECT COUNT(*) FROM search_docs"));
  expect_as_scan({"zeppelin", "edited", "手改", "复利", "conversation goes"});
}

TEST(IndexedSearchStart, LibraryFromBeforeIsIndexedInTheBackground) {
  // As a library of an earlier version: no searchable text, or one of its earlier forms,
  // which are dropped: first a copy of every line beside the index, then rows of their own
  // for a block's segments and for its translations.
  const std::vector<std::string> forms = {
      "DROP TRIGGER search_retire_transcript_insert; DROP TRIGGER search_retire_transcript_update;"
      "DROP TRIGGER search_retire_transcript_delete; DROP TRIGGER search_retire_zh_insert;"
      "DROP TRIGGER search_retire_zh_update; DROP TRIGGER search_retire_zh_delete;"
      "DROP TABLE search_blocks; DROP TABLE search_retired; DROP TABLE search_docs;"
      "CREATE VIRTUAL TABLE search_fts USING fts5(tokens, content='', detail=none, columnsize=0, tokenize='ascii');"
      "CREATE TABLE search_docs (doc INTEGER PRIMARY KEY, episode_id TEXT NOT NULL UNIQUE, current INTEGER);"
      "CREATE TABLE search_lines (doc INTEGER, idx INTEGER, start REAL, seg TEXT, zh TEXT);"
      "INSERT INTO search_docs VALUES (1, 'e0', 1);",
      "DROP TABLE search_blocks;"
      "CREATE VIRTUAL TABLE search_fts USING fts5(tokens, content='', detail=none, columnsize=0, tokenize='ascii');"
      "INSERT INTO search_docs(episode_id, current, indexed) SELECT episode_id, 1, 1 FROM transcripts;"};
  for (const std::string& form : forms) {
    SCOPED_TRACE(form.substr(0, 60));
    vernair::test::TempDir dir;
    const std::string path = (dir / "vernair.db").string();
    {
      auto db = open_library(dir.path());
      Show show = podcast_show("s1", "Old", "old");
      AppState state;
      state.data_dir = dir.path();
      state.db = std::move(db);
      std::vector<Episode> eps;
      for (int i = 0; i < 40; ++i) eps.push_back(show_episode(show, "e" + std::to_string(i), "Episode " + std::to_string(i), 1000 + i));
      store_fetched_show(state, show, eps);
      for (int i = 0; i < 40; ++i) {
        std::vector<Segment> segs;
        for (int k = 0; k < 50; ++k) segs.push_back({k * 1.0, k + 1.0, "line " + std::to_string(k) + " of " + std::to_string(i)});
        save_transcript(*state.db, {"e" + std::to_string(i), "rss", "en", segs});
        blob_put(*state.db, "e" + std::to_string(i), "zh", R"(["第一行"])");
      }
      state.db->exec(form);
    }
    auto state = std::make_shared<AppState>();
    state->data_dir = dir.path();
    state->db = open_library(dir.path());
    EXPECT_EQ(state->with_db([](Db& db) { return search_index_pending(db); }).size(), 40u);
    const std::vector<std::string> queries = {"line 7 of", "of 39", "第一行", "49", "line 3 第一行"};
    std::vector<std::vector<ShowSearchHit>> expected;
    for (const auto& q : queries) expected.push_back(search_show_scan(path, "s1", q));
    ASSERT_EQ(expected[1].size(), 40u);  // "39" and "of": line 39 of every episode

    start_search_index_catch_up(state);
    // Searching meanwhile answers as before, whatever part is indexed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t pending = 40;
    while (pending > 0 && std::chrono::steady_clock::now() < until) {
      for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(search_show_task(path, "s1", queries[i]), expected[i]);
      pending = state->with_db([](Db& db) { return search_index_pending(db); }).size();
    }
    EXPECT_EQ(pending, 0u);
    for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(search_show_task(path, "s1", queries[i]), expected[i]);
    // The indexer's merging in steps (FTS5's own at commit is off) leaves the index whole.
    while (search_index_state().running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state->with_db([](Db& db) {
      auto st = db.prepare_uncached("SELECT v FROM search_blocks_config WHERE k='automerge'");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.int64(0), 0);
      db.exec("INSERT INTO search_blocks(search_blocks) VALUES('integrity-check')");
    });

    // A write wakes the indexer again.
    state->with_db([](Db& db) { save_transcript(db, {"e3", "rss", "en", {{0, 1, "a new line"}}}); });
    until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state->with_db([](Db& db) { return search_text_current(db, "e3"); }) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(state->with_db([](Db& db) { return search_text_current(db, "e3"); }));
    EXPECT_EQ(search_show_task(path, "s1", "new line").size(), 1u);
    while (search_index_state().running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
