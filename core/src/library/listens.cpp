/*
 * Keeps a log of listening time and reads it back for statistics. Each report is stamped with the
 * local day and hour from a replaceable clock, then merged into the row for that hour and episode.
 * Reading joins those rows to their shows and episodes and turns each into a JSON object. Both
 * commands reach the database through with_db, which supplies the locked access that add_listen
 * expects.
 */
#include "library/listens.h"

#include "base/commands.h"
#include "base/sql_query.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

namespace vernair {

namespace {

std::mutex g_clock_mutex;
SystemClock g_clock;

std::chrono::system_clock::time_point listen_now() {
  std::lock_guard g(g_clock_mutex);
  // The clock runs while the mutex is held, so it must not call set_listen_clock itself.
  return g_clock ? g_clock() : std::chrono::system_clock::now();
}

// JSON has no form for NaN or infinity, so those become null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

void set_listen_clock(SystemClock clock) {
  std::lock_guard g(g_clock_mutex);
  g_clock = std::move(clock);
}

LocalHour local_day_hour(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r alone keeps the zone it first saw; tzset picks up a changed TZ.
  tzset();
  localtime_r(&secs, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return LocalHour{day, tm.tm_hour};
}

void add_listen(Db& db, const LocalHour& at, const std::string& episode_id, const std::string& show_id,
                double seconds, bool translated) {
  // One report adds at most two minutes; a negative one still touches the row.
  double clamped = std::clamp(seconds, 0.0, 120.0);
  // Reports of 90 and then 200 seconds in the same hour leave 210 in the row, as the second counts
  // as 120. An existing row keeps its first show_id.
  db.prepare(
        "INSERT INTO listens(day,hour,episode_id,show_id,seconds,translated) VALUES(?1,?2,?3,?4,?5,?6)\n"
        "         ON CONFLICT(day,hour,episode_id) DO UPDATE SET seconds = seconds + excluded.seconds, translated = "
        "MAX(translated, excluded.translated)")
      .bind(1, at.day)
      .bind(2, at.hour)
      .bind(3, episode_id)
      .bind(4, show_id)
      .bind(5, clamped)
      .bind(6, translated ? 1 : 0)
      .run();
}

// The column numbers follow the SELECT in listening_stats; change both together.
Json listening_row_json(const Query& r) {
  Json j = Json::object();
  j["cover"] = r.text(8);
  j["day"] = r.text(0);
  j["duration"] = finite_or_null(r.real(11));
  j["episodeId"] = r.text(2);
  j["episodeTitle"] = r.text(9);
  j["hour"] = r.integer(1);
  j["kind"] = r.text(7);
  j["progress"] = finite_or_null(r.real(12));
  j["published"] = r.integer(13);
  j["seconds"] = finite_or_null(r.real(4));
  j["showId"] = r.text(3);
  j["showTitle"] = r.text(6);
  j["translated"] = r.integer(5) == 1;
  j["video"] = r.text(10);
  return j;
}

}  // namespace vernair

namespace vernair::cmd {

Json log_listen(AppHandle&, AppState& s, const std::string& episode_id, const std::string& show_id, double seconds,
                bool translated) {
  // The whole report goes to the hour in which it is written, even if the listening began before
  // it.
  s.with_db([&](Db& db) { add_listen(db, local_day_hour(listen_now()), episode_id, show_id, seconds, translated); });
  return nullptr;
}

Json listening_stats(AppHandle&, AppState& s, const std::string& since) {
  return s.with_db([&](Db& db) {
    // The left joins keep listens whose show or episode row is gone, with empty texts and zeros in
    // place of its values.
    Query q(db,
            "SELECT l.day, l.hour, l.episode_id, l.show_id, l.seconds, l.translated, COALESCE(s.title,''), "
            "COALESCE(s.kind,''), COALESCE(s.cover,''), COALESCE(e.title,''), COALESCE(e.video_id,''),\n"
            "                COALESCE(e.duration,0), COALESCE(e.progress,0), COALESCE(e.published,0)\n"
            "         FROM listens l LEFT JOIN shows s ON s.id = l.show_id LEFT JOIN episodes e ON e.id = l.episode_id "
            "WHERE l.day >= ?1 ORDER BY l.day");
    // Days compare as text, which matches date order for year-month-day; the given day itself is
    // included.
    q.bind(1, since);
    Json rows = Json::array();
    while (q.step()) rows.push_back(listening_row_json(q));
    return rows;
  });
}

}  // namespace vernair::cmd
