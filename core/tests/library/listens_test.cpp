// The listening log: local day and hour buckets (in the process's time zone), clamping, the
// translated flag, and the statistics rows joined with their shows and episodes.
#include "library/library.h"
#include "support/library_fixture.h"
#include "library/listens.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace vernair;
using namespace std::chrono;
using vernair::test::LibraryApp;
using vernair::test::ScopedEnv;

namespace {

// The calendar arithmetic is pure UTC and ignores TZ, so the same instant can be given under each
// time zone. The change to local time is thus left entirely to the code under test.
system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min, int s = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

// Sets the time log_listen reads; the system clock comes back at the end of the scope.
class TestClock {
 public:
  explicit TestClock(system_clock::time_point t) : now_(t) {
    // The installed function reads now_ through this object's address. The clock must therefore
    // stay where it was built, and later calls to set take effect without installing it again.
    set_listen_clock([this] { return now_; });
  }
  // Must take the function away before the object goes, or the next log_listen would read a
  // destroyed member.
  ~TestClock() { set_listen_clock({}); }
  void set(system_clock::time_point t) { now_ = t; }

 private:
  system_clock::time_point now_;
};

// Ids are pasted in without escaping, so they must not contain quotes or backslashes. The seconds
// are written from a double, so 30 is sent as 30.0; a test that needs an integer writes its JSON
// by hand.
std::string listen(const std::string& episode, double seconds, bool translated, const std::string& show = "show1") {
  return R"({"episodeId":")" + episode + R"(","showId":")" + show + R"(","seconds":)" + Json(seconds).dump() +
         R"(,"translated":)" + (translated ? "true" : "false") + "}";
}

// day/hour/episode=seconds[,t] of every stored row.
std::vector<std::string> buckets(LibraryApp& lib, const std::string& since = "") {
  // The empty default for since sorts before any day text and so selects every row.
  std::vector<std::string> out;
  for (const auto& r : lib.ok("listening_stats", R"({"since":")" + since + R"("})"))
    out.push_back(r["day"].get<std::string>() + "/" + std::to_string(r["hour"].get<int>()) + "/" +
                  r["episodeId"].get<std::string>() + "=" + r["seconds"].dump() + (r["translated"] == true ? ",t" : ""));
  // Sorted so that the tests do not depend on the order of rows within a day. A test of the
  // command's own order has to call it directly.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ListeningLog, OneRowPerLocalHourAndEpisode) {
  // The zone is fixed before anything is logged, otherwise the expected hours would depend on the
  // machine running the test.
  ScopedEnv tz("TZ", "UTC");
  LibraryApp lib;
  TestClock clock(utc(2026, 5, 4, 10, 5));
  EXPECT_EQ(lib.ok("log_listen", listen("e1", 30, false)), nullptr);
  // The last second of the hour still falls into bucket 10, where e1 adds up to 30 + 30 = 60. One
  // second later, at 11:00, a new row begins and the old one stays as it is.
  clock.set(utc(2026, 5, 4, 10, 59, 59));
  lib.ok("log_listen", listen("e1", 30, false));
  lib.ok("log_listen", listen("e2", 12.5, false));
  EXPECT_EQ(buckets(lib), (std::vector<std::string>{"2026-05-04/10/e1=60.0", "2026-05-04/10/e2=12.5"}));

  clock.set(utc(2026, 5, 4, 11, 0));
  lib.ok("log_listen", listen("e1", 30, false));
  EXPECT_EQ(buckets(lib), (std::vector<std::string>{"2026-05-04/10/e1=60.0", "2026-05-04/10/e2=12.5",
                                                    "2026-05-04/11/e1=30.0"}));
}

TEST(ListeningLog, ReportsAreClampedAndTranslatedOnlyRises) {
  ScopedEnv tz("TZ", "UTC");
  LibraryApp lib;
  TestClock clock(utc(2026, 5, 4, 8, 0));
  // One report counts for 0 to 120 seconds: 500 is stored as 120 and -5 as 0. The lower bound
  // keeps a report from taking time off a row.
  lib.ok("log_listen", listen("big", 500, false));
  lib.ok("log_listen", listen("neg", -5, false));
  lib.ok("log_listen", listen("tr", 10, true));
  // The seconds add up to 20 whether translated or not, and the flag set by the first report is
  // not cleared by the second.
  lib.ok("log_listen", listen("tr", 10, false));
  EXPECT_EQ(buckets(lib), (std::vector<std::string>{"2026-05-04/8/big=120.0", "2026-05-04/8/neg=0.0",
                                                    "2026-05-04/8/tr=20.0,t"}));
  // A report of nothing still touches the row and can raise its flag.
  lib.ok("log_listen", listen("neg", -5, true));
  // The limit applies to each report and not to the row's total, so 120 + 7 gives 127. The integer
  // 7 is accepted for seconds as well.
  lib.ok("log_listen", R"({"episodeId":"big","showId":"show1","seconds":7,"translated":false})");
  EXPECT_EQ(buckets(lib), (std::vector<std::string>{"2026-05-04/8/big=127.0", "2026-05-04/8/neg=0.0,t",
                                                    "2026-05-04/8/tr=20.0,t"}));
  // The show of a row is the first one reported.
  lib.ok("log_listen", listen("tr", 1, false, "other"));
  EXPECT_EQ(lib.ok("listening_stats", R"({"since":""})")[2]["showId"], "show1");

  // The number 1 is not taken for true, and a missing member gets no default. Both checks search
  // for a part of the message, which leaves its other wording free.
  EXPECT_NE(lib.err("log_listen", R"({"episodeId":"x","showId":"s","seconds":1,"translated":1})").find("expected a boolean"),
            std::string::npos);
  EXPECT_NE(lib.err("log_listen", R"({"episodeId":"x","showId":"s","translated":true})").find("missing required key seconds"),
            std::string::npos);
}

TEST(ListeningLog, LocalDayTurnsAtLocalMidnight) {
  ScopedEnv tz("TZ", "Asia/Shanghai");  // UTC+8 all year
  LibraryApp lib;
  // At UTC+8, 15:59:59 is 23:59:59 local time on the 27th, and one second later it is midnight on
  // the 28th. In UTC both reports share a day, so grouping by UTC would be caught here.
  TestClock clock(utc(2026, 12, 27, 15, 59, 59));
  lib.ok("log_listen", listen("e1", 10, false));
  clock.set(utc(2026, 12, 27, 16, 0, 0));
  lib.ok("log_listen", listen("e1", 20, false));
  EXPECT_EQ(buckets(lib), (std::vector<std::string>{"2026-12-27/23/e1=10.0", "2026-12-28/0/e1=20.0"}));

  // `since` is inclusive and compares day texts; rows come by day.
  EXPECT_EQ(buckets(lib, "2026-12-28"), (std::vector<std::string>{"2026-12-28/0/e1=20.0"}));
  // No row reaches this day, and the answer is an empty list. Comparing days as text works because
  // year, month and day have fixed widths, so text order is date order.
  EXPECT_EQ(buckets(lib, "2026-12-29"), (std::vector<std::string>{}));
  // Calls the command directly, because buckets sorts its result and would hide a wrong order.
  Json all = lib.ok("listening_stats", R"({"since":"2026-12-27"})");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["day"], "2026-12-27");
  EXPECT_EQ(all[1]["day"], "2026-12-28");
}

TEST(ListeningLog, DaylightSavingChangesTheLocalHour) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  LibraryApp lib;
  // Spring forward: 01:59 CET is followed by 03:00 CEST.
  TestClock clock(utc(2026, 3, 29, 0, 30));
  // Here 00:30 UTC is 01:30 at UTC+1. The next report, 01:30 UTC, is 03:30 at UTC+2, so that day
  // has no bucket for hour 2.
  lib.ok("log_listen", listen("spring", 10, false));
  clock.set(utc(2026, 3, 29, 1, 30));
  lib.ok("log_listen", listen("spring", 10, false));
  // Fall back: 02:30 CEST and, an hour later, 02:30 CET are the same local hour.
  clock.set(utc(2026, 10, 25, 0, 30));
  lib.ok("log_listen", listen("autumn", 10, false));
  clock.set(utc(2026, 10, 25, 1, 30));
  lib.ok("log_listen", listen("autumn", 10, false));
  // A bucket is known by its day and local hour without the UTC offset. The two autumn reports, an
  // hour apart, therefore merge into 10 + 10 = 20 seconds, and one bucket can cover two real
  // hours.
  EXPECT_EQ(buckets(lib), (std::vector<std::string>{"2026-03-29/1/spring=10.0", "2026-03-29/3/spring=10.0",
                                                    "2026-10-25/2/autumn=20.0"}));
}

TEST(ListeningStats, RowsJoinShowAndEpisodeOrFallBackToEmpty) {
  ScopedEnv tz("TZ", "UTC");
  LibraryApp lib;
  Show show;
  show.id = "show1";
  show.kind = "youtube";
  show.title = "Channel";
  show.cover = "https://cdn.test/c.jpg";
  show.feed_url = "https://feeds.test/c";
  Episode ep;
  ep.id = "e1";
  ep.show_id = "show1";
  ep.guid = "g";
  ep.title = "Video one";
  ep.published = 1767225600000;
  ep.duration = 612.5;
  ep.video_id = "abcdefghijk";
  store_fetched_show(lib.state(), show, {ep});
  lib.ok("set_progress", R"({"id":"e1","seconds":33.25})");

  TestClock clock(utc(2026, 1, 2, 9, 15));
  lib.ok("log_listen", listen("e1", 45.5, true));
  // Neither this episode nor its show is stored, yet the report is accepted. The log keeps the
  // bare ids, so listening time is not lost when the library has no matching rows.
  lib.ok("log_listen", listen("gone", 5, false, "gone-show"));

  Json rows = lib.ok("listening_stats", R"({"since":"2026-01-01"})");
  ASSERT_EQ(rows.size(), 2u);
  // Both rows share day and hour, and the test assumes no order between them, so they are brought
  // into a known one first.
  if (rows[0]["episodeId"] != "e1") std::swap(rows[0], rows[1]);
  // Unlike the episode and show records, these rows list their members alphabetically and use no
  // null. Where a join finds nothing, texts become "" and numbers 0, with published an integer and
  // the other two decimals. Code reading the rows cannot tell an unknown duration from one of
  // zero.
  EXPECT_EQ(dump_json(rows[0]),
            R"({"cover":"https://cdn.test/c.jpg","day":"2026-01-02","duration":612.5,"episodeId":"e1",)"
            R"("episodeTitle":"Video one","hour":9,"kind":"youtube","progress":33.25,"published":1767225600000,)"
            R"("seconds":45.5,"showId":"show1","showTitle":"Channel","translated":true,"video":"abcdefghijk"})");
  EXPECT_EQ(dump_json(rows[1]),
            R"({"cover":"","day":"2026-01-02","duration":0.0,"episodeId":"gone","episodeTitle":"","hour":9,"kind":"",)"
            R"("progress":0.0,"published":0,"seconds":5.0,"showId":"gone-show","showTitle":"","translated":false,"video":""})");

  // A show removed later (its episode kept for a transcript) empties only the show's fields.
  lib.db().exec("INSERT INTO transcripts VALUES('e1','asr','en','[]',0)");
  // The transcript has to be in place before this call. Without it the episode would be removed
  // along with the show, and episodeTitle would be empty as well.
  lib.ok("remove_show", R"({"id":"show1"})");
  Json after = lib.ok("listening_stats", R"({"since":""})");
  if (after[0]["episodeId"] != "e1") std::swap(after[0], after[1]);
  EXPECT_EQ(after[0]["showTitle"], "");
  EXPECT_EQ(after[0]["kind"], "");
  EXPECT_EQ(after[0]["cover"], "");
  EXPECT_EQ(after[0]["episodeTitle"], "Video one");
}

TEST(ListeningStats, ColumnOfAnotherKindFailsTheWholeList) {
  ScopedEnv tz("TZ", "UTC");
  LibraryApp lib;
  TestClock clock(utc(2026, 1, 2, 9, 15));
  lib.ok("log_listen", listen("e1", 1, false));
  lib.ok("log_listen", listen("e2", 1, false));
  // The word cannot be read as a number, so SQLite stores it as text whatever the column's type.
  // The row of e1 is intact, but the command answers with the error and returns no part of the
  // list.
  lib.db().exec("UPDATE listens SET seconds='lots' WHERE episode_id='e2'");
  EXPECT_EQ(lib.err("listening_stats", R"({"since":""})"), "Invalid column type Text at index: 4, name: seconds");
}
