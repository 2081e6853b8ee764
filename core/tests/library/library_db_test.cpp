// Opening the library: schema, WAL, the `deep` migration and the seed row, on real files.
#include "library/lib.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace vernair;
using vernair::test::TempDir;

namespace {

// Lists the schema objects as "type name table", such as "index episodes_show episodes". Sorting
// by type and then name makes the result independent of creation order, so a test can compare it
// with a fixed list.
std::vector<std::string> schema_rows(Db& db) {
  std::vector<std::string> out;
  // The name filter hides objects SQLite makes for itself, such as the automatic indexes behind
  // TEXT primary keys.
  auto st = db.prepare_uncached("SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master "
                                "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  while (st.step()) out.push_back(st.text(0));
  return out;
}

// Describes each column as name:type:notnull:default:pk. For example, "progress:REAL:1:0:0" is a
// REAL NOT NULL column with default 0 outside the primary key. The last number is the column's
// position in the key, counted from 1.
std::vector<std::string> columns(Db& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.prepare_uncached("SELECT name || ':' || type || ':' || \"notnull\" || ':' || IFNULL(dflt_value,'') || ':' || pk "
                                "FROM pragma_table_info(?1)");
  st.bind(1, table);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

}  // namespace

TEST(LibraryDb, FreshFolderGetsTheWholeSchema) {
  TempDir dir;
  auto db = open_library(dir.path());
  // The comparison is exact, so an added, dropped or renamed table, index or trigger fails here
  // until the list is updated in sorted order. The _config, _data and _idx tables are the ones
  // SQLite's FTS5 keeps behind search_blocks.
  EXPECT_EQ(schema_rows(*db), (std::vector<std::string>{
                                  "index episodes_published episodes",
                                  "index episodes_show episodes",
                                  "table blobs blobs",
                                  "table episodes episodes",
                                  "table listens listens",
                                  "table search_blocks search_blocks",
                                  "table search_blocks_config search_blocks_config",
                                  "table search_blocks_data search_blocks_data",
                                  "table search_blocks_idx search_blocks_idx",
                                  "table search_docs search_docs",
                                  "table search_line_tables search_line_tables",
                                  "table search_retired search_retired",
                                  "table settings settings",
                                  "table shows shows",
                                  "table tr_cache tr_cache",
                                  "table transcripts transcripts",
                                  "trigger search_retire_transcript_delete transcripts",
                                  "trigger search_retire_transcript_insert transcripts",
                                  "trigger search_retire_transcript_update transcripts",
                                  "trigger search_retire_zh_delete blobs",
                                  "trigger search_retire_zh_insert blobs",
                                  "trigger search_retire_zh_update blobs",
                              }));
  EXPECT_EQ(columns(*db, "episodes"),
            (std::vector<std::string>{"id:TEXT:0::1", "show_id:TEXT:1::0", "guid:TEXT:1::0", "title:TEXT:1::0",
                                      "published:INTEGER:0::0", "duration:REAL:0::0", "audio_url:TEXT:0::0",
                                      "video_id:TEXT:0::0", "link:TEXT:0::0", "cover:TEXT:0::0", "notes:TEXT:0::0",
                                      "transcript_url:TEXT:0::0", "transcript_type:TEXT:0::0",
                                      "progress:REAL:1:0:0", "deep:INTEGER:1:0:0"}));
  EXPECT_EQ(columns(*db, "shows"),
            (std::vector<std::string>{"id:TEXT:0::1", "kind:TEXT:1::0", "title:TEXT:1::0", "author:TEXT:0::0",
                                      "cover:TEXT:0::0", "feed_url:TEXT:1::0", "link:TEXT:0::0",
                                      "description:TEXT:0::0", "updated_at:INTEGER:1:0:0"}));
  // The key positions 1, 2 and 3 mean one row per day, hour and episode.
  EXPECT_EQ(columns(*db, "listens"),
            (std::vector<std::string>{"day:TEXT:1::1", "hour:INTEGER:1::2", "episode_id:TEXT:1::3",
                                      "show_id:TEXT:1::0", "seconds:REAL:1::0", "translated:INTEGER:1:0:0"}));
  EXPECT_EQ(columns(*db, "blobs"),
            (std::vector<std::string>{"episode_id:TEXT:1::1", "kind:TEXT:1::2", "data:TEXT:1::0"}));
  auto st = db->prepare_uncached("PRAGMA journal_mode");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "wal");
}

TEST(LibraryDb, SeedShowExistsOnceAndKeepsItsValues) {
  TempDir dir;
  {
    auto db = open_library(dir.path());
    db->exec("UPDATE shows SET title='renamed', author='me' WHERE id='single'");
  }
  auto db = open_library(dir.path());
  // An aggregate without GROUP BY returns one row even when nothing matches, so the count has to
  // be checked too. A count of 1 also means the other columns come from that single row.
  auto st = db->prepare_uncached("SELECT COUNT(*), title, author, kind, feed_url, updated_at FROM shows WHERE id='single'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 1);
  EXPECT_EQ(st.text(1), "renamed");
  EXPECT_EQ(st.text(2), "me");

  // Seeding depends on the row being absent, not on the library being new: once deleted, the row
  // comes back with its default values at the next open.
  db->exec("DELETE FROM shows WHERE id='single'");
  db.reset();
  db = open_library(dir.path());
  auto again = db->prepare_uncached("SELECT title, kind, feed_url, updated_at, author FROM shows WHERE id='single'");
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.text(0), "单独打开");
  EXPECT_EQ(again.text(1), "single");
  EXPECT_EQ(again.text(2), "");
  EXPECT_EQ(again.int64(3), 0);
  // The author is NULL rather than empty text, while feed_url, a NOT NULL column, holds an empty
  // string.
  EXPECT_TRUE(again.is_null(4));
}

// Builds an episodes table without the deep column, then checks the values open_library gives its
// rows.
TEST(LibraryDb, OldLibraryGainsDeepOnlyForCloseReadingEpisodes) {
  TempDir dir;
  {
    auto old = Db::open((dir / "vernair.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The four rows cover the cases: an exact 'morvel' becomes 1, while another type, NULL and the
    // differently cased 'Morvel' stay 0.
    old->exec(
        "CREATE TABLE episodes (id TEXT PRIMARY KEY, show_id TEXT NOT NULL, guid TEXT NOT NULL, title TEXT NOT NULL,"
        " published INTEGER, duration REAL, audio_url TEXT, video_id TEXT, link TEXT, cover TEXT, notes TEXT,"
        " transcript_url TEXT, transcript_type TEXT, progress REAL NOT NULL DEFAULT 0);"
        "INSERT INTO episodes(id,show_id,guid,title,transcript_type) VALUES"
        " ('a','s','g1','A','morvel'),('b','s','g2','B','quillnest'),('c','s','g3','C',NULL),('d','s','g4','D','Morvel');");
  }
  auto read_flags = [&](Db& db) {
    std::vector<std::string> out;
    auto st = db.prepare_uncached("SELECT id || '=' || deep FROM episodes ORDER BY id");
    while (st.step()) out.push_back(st.text(0));
    return out;
  };
  const std::vector<std::string> want{"a=1", "b=0", "c=0", "d=0"};
  {
    auto db = open_library(dir.path());
    EXPECT_EQ(read_flags(*db), want);
    db->exec("UPDATE episodes SET deep=0 WHERE id='a'");  // a later start must not redo the migration
  }
  auto db = open_library(dir.path());
  // Row a still has the type 'morvel', so a repeated migration would turn it back to 1. Reading
  // a=0 shows that the second open left it alone.
  EXPECT_EQ(read_flags(*db), (std::vector<std::string>{"a=0", "b=0", "c=0", "d=0"}));
}

TEST(LibraryDb, FailuresCarryTheDatabaseText) {
  TempDir dir;
  // The file has content but no SQLite header. SQLite reads the header only on first use, so the
  // error may come from a later statement rather than from opening the file.
  test::write_file(dir / "vernair.db", std::string(4096, 'x'));
  try {
    open_library(dir.path());
    FAIL() << "a file that is not a database must not open";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
  // SQLite can create a database file but not its parent folders, and open_library is expected to
  // report that as DbError rather than create them.
  EXPECT_THROW(open_library(dir / "missing" / "deeper"), DbError);
}
