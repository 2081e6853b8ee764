/*
 * Reads shows and episodes from the library, upserts fetched ones and turns both into the JSON the
 * interface receives. Episode queries are assembled by filling `{}` slots with a shared column
 * list, and the row reader picks the columns up by position, so list and reader have to change
 * together. Fetched data takes the opposite path: the show row is written first, then its episodes
 * in one transaction. Query functions leave locking to their caller; the commands at the end run
 * them inside with_db and build the JSON from the returned records.
 */
#include "library/library.h"

#include "base/commands.h"

#include <algorithm>
#include <cmath>

namespace vernair {

namespace {

// The 17 columns of an episode row; every query using it names episodes `e` and left-joins
// shows as `s`.
const std::string kEpCols =
    "e.id,e.show_id,e.guid,e.title,e.published,e.duration,e.audio_url,e.video_id,e.link,e.cover,e.notes,"
    "e.transcript_url,e.transcript_type,e.progress,\n    EXISTS(SELECT 1 FROM transcripts t WHERE t.episode_id=e.id), "
    "s.title, e.deep";

// Lists never carry the notes: they are the one large column.
const std::string& ep_cols_list() {
  // Putting NULL in the place of e.notes, rather than dropping it, keeps all 17 positions, so
  // episode_from_row serves both lists and finds index 10 absent here. The 7 is the length of
  // "e.notes".
  static const std::string cols = [] {
    std::string c = kEpCols;
    c.replace(c.find("e.notes"), 7, "NULL");
    return c;
  }();
  return cols;
}

// Fills the first `{}` only, so a pattern with two slots takes two calls, left to right. A pattern
// without a slot makes replace throw std::out_of_range. Only SQL fragments go in this way; values
// are bound as parameters.
std::string with_slot(std::string pattern, const std::string& fill) {
  pattern.replace(pattern.find("{}"), 2, fill);
  return pattern;
}

// The indexes follow the order of kEpCols. The show title in column 15 is optional because the
// left join yields NULL when the show row is gone.
Episode episode_from_row(const Query& r) {
  Episode e;
  e.id = r.text(0);
  e.show_id = r.text(1);
  e.guid = r.text(2);
  e.title = r.text(3);
  e.published = r.opt_integer(4);
  e.duration = r.opt_real(5);
  e.audio_url = r.opt_text(6);
  e.video_id = r.opt_text(7);
  e.link = r.opt_text(8);
  e.cover = r.opt_text(9);
  e.notes = r.opt_text(10);
  e.transcript_url = r.opt_text(11);
  e.transcript_type = r.opt_text(12);
  e.progress = r.real(13);
  e.has_transcript = r.flag(14);
  e.show_title = r.opt_text(15);
  e.deep = r.flag(16);
  return e;
}

std::vector<Episode> read_episodes(Query& q) {
  std::vector<Episode> out;
  while (q.step()) out.push_back(episode_from_row(q));
  return out;
}

template <class T> Json opt(const std::optional<T>& v) { return v ? Json(*v) : Json(nullptr); }

// nlohmann writes non-finite floats as null already; keep it explicit for the stored forms.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json opt_number(const std::optional<double>& v) { return v ? number(*v) : Json(nullptr); }

// A record's members appended in declared order. Its keys are distinct, so the keyed
// insert's search is skipped: long episode lists are built several times faster.
class Members {
 public:
  explicit Members(size_t n) : j_(Json::object()) { j_.get_ref<Json::object_t&>().reserve(n); }
  Members& add(const char* key, Json value) {
    // Json objects are vectors of pairs, which is why appending works. Nothing looks for an
    // existing key, so adding the same key twice would leave both members in the object.
    j_.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
    return *this;
  }
  // Moves the object out, so this has to be the last call on a builder.
  Json take() { return std::move(j_); }

 private:
  Json j_;
};

// On a conflict kind and feed_url keep their stored values. A missing cover keeps the old one, but
// a missing author, link or description overwrites what was stored with NULL.
const char* kShowUpsert =
    "INSERT INTO shows(id,kind,title,author,cover,feed_url,link,description,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)\n"
    "ON CONFLICT(id) DO UPDATE SET title=excluded.title, author=excluded.author, cover=COALESCE(excluded.cover, shows.cover),\n"
    "link=excluded.link, description=excluded.description, updated_at=excluded.updated_at";

// Progress is in neither column list: a new row starts at the table's default 0 and a stored one
// keeps its position. With 1800 stored as duration, an incoming NULL leaves 1800 while 1750
// replaces it. DO UPDATE also keeps the rowid, which recent_episodes sorts by; INSERT OR REPLACE
// would assign a new one.
const char* kEpisodeUpsert =
    "INSERT INTO episodes(id,show_id,guid,title,published,duration,audio_url,video_id,link,cover,notes,transcript_url,transcript_type,deep)\n"
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)\n"
    "ON CONFLICT(id) DO UPDATE SET title=excluded.title, published=excluded.published, duration=COALESCE(excluded.duration, episodes.duration),\n"
    "audio_url=COALESCE(excluded.audio_url, episodes.audio_url), link=excluded.link, cover=COALESCE(excluded.cover, episodes.cover),\n"
    "notes=COALESCE(excluded.notes, episodes.notes), transcript_url=excluded.transcript_url, transcript_type=excluded.transcript_type, deep=excluded.deep";

}  // namespace

Json show_json(const Show& s) {
  // The number only reserves space for the members added below. Adding a member without raising it
  // costs a reallocation, nothing more.
  return Members(10)
      .add("id", s.id)
      .add("kind", s.kind)
      .add("title", s.title)
      .add("author", opt(s.author))
      .add("cover", opt(s.cover))
      .add("feedUrl", s.feed_url)
      .add("link", opt(s.link))
      .add("description", opt(s.description))
      .add("updatedAt", s.updated_at)
      .add("unplayed", s.unplayed)
      .take();
}

Json episode_json(const Episode& e) {
  return Members(17)
      .add("id", e.id)
      .add("showId", e.show_id)
      .add("guid", e.guid)
      .add("title", e.title)
      .add("published", opt(e.published))
      .add("duration", opt_number(e.duration))
      .add("audioUrl", opt(e.audio_url))
      .add("videoId", opt(e.video_id))
      .add("link", opt(e.link))
      .add("cover", opt(e.cover))
      .add("notes", opt(e.notes))
      .add("transcriptUrl", opt(e.transcript_url))
      .add("transcriptType", opt(e.transcript_type))
      .add("progress", number(e.progress))
      .add("hasTranscript", e.has_transcript)
      .add("showTitle", opt(e.show_title))
      .add("deep", e.deep)
      .take();
}

Json episodes_json(const std::vector<Episode>& episodes) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(episodes.size());
  for (const auto& e : episodes) out.push_back(episode_json(e));
  return out;
}

Json show_preview_json(const ShowPreview& p) {
  Json j = Json::object();
  j["show"] = show_json(p.show);
  j["episodes"] = episodes_json(p.episodes);
  j["fetchedAt"] = p.fetched_at;
  return j;
}

std::string serialize_show_preview(const ShowPreview& p) { return dump_json(show_preview_json(p)); }

Show show_from_row(const Query& r) {
  Show s;
  s.id = r.text(0);
  s.kind = r.text(1);
  s.title = r.text(2);
  s.author = r.opt_text(3);
  s.cover = r.opt_text(4);
  s.feed_url = r.text(5);
  s.link = r.opt_text(6);
  s.description = r.opt_text(7);
  s.updated_at = r.integer(8);
  try {
    s.unplayed = r.integer(9);
  } catch (const DbError&) {
    s.unplayed = 0;
  }
  return s;
}

std::optional<Episode> episode_by_id(Db& db, const std::string& id) {
  Query q(db, with_slot("SELECT {} FROM episodes e LEFT JOIN shows s ON s.id=e.show_id WHERE e.id=?1", kEpCols));
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return episode_from_row(q);
}

std::vector<Episode> list_episodes_query(Db& db, const std::optional<std::string>& show_id, long long limit) {
  std::string sql = with_slot("SELECT {} FROM episodes e LEFT JOIN shows s ON s.id=e.show_id {} ORDER BY e.published DESC LIMIT ?1",
                              ep_cols_list());
  // The first call used up the first slot, so this one fills the WHERE slot. For an episode
  // without a show row s.kind is NULL, the comparison is NULL too, and the row drops out.
  sql = with_slot(sql, show_id ? "WHERE e.show_id=?2" : "WHERE s.kind != 'single'");
  Query q(db, sql);
  q.bind(1, limit);
  // Parameter ?2 exists only in the variant with a show id; binding it in the other would be out
  // of range.
  if (show_id) q.bind(2, *show_id);
  return read_episodes(q);
}

std::vector<Show> list_shows_query(Db& db) {
  // The subquery is the tenth column, index 9, which show_from_row reads as the unplayed count. An
  // episode leaves this count with its first set_progress, because that stores at least 0.01.
  Query q(db,
          "SELECT s.id,s.kind,s.title,s.author,s.cover,s.feed_url,s.link,s.description,s.updated_at,\n"
          "         (SELECT COUNT(*) FROM episodes e WHERE e.show_id=s.id AND e.progress=0) FROM shows s "
          "WHERE s.kind != 'single' ORDER BY s.title COLLATE NOCASE");
  std::vector<Show> out;
  while (q.step()) out.push_back(show_from_row(q));
  return out;
}

void store_fetched_show(AppState& state, const Show& show, const std::vector<Episode>& episodes) {
  state.with_db([&](Db& db) {
    db.prepare(kShowUpsert)
        .bind(1, show.id)
        .bind(2, show.kind)
        .bind(3, show.title)
        .bind(4, show.author)
        .bind(5, show.cover)
        .bind(6, show.feed_url)
        .bind(7, show.link)
        .bind(8, show.description)
        .bind(9, show.updated_at)
        .run();
    upsert_episodes(db, episodes);
  });
}

void upsert_episodes(Db& db, const std::vector<Episode>& episodes) {
  // SQLite refuses BEGIN inside an open transaction, so callers must not hold one;
  // store_fetched_show runs its show statement on its own before coming here. It stands outside
  // the try because a failed BEGIN leaves nothing to roll back.
  db.exec("BEGIN DEFERRED");
  // Some errors make SQLite roll back by itself. The autocommit test in the handler detects that,
  // so ROLLBACK is sent only while the transaction is still open.
  try {
    for (const auto& e : episodes) {
      // The connection's statement cache hands the same prepared statement back each time.
      db.prepare(kEpisodeUpsert)
          .bind(1, e.id)
          .bind(2, e.show_id)
          .bind(3, e.guid)
          .bind(4, e.title)
          .bind(5, e.published)
          .bind(6, e.duration)
          .bind(7, e.audio_url)
          .bind(8, e.video_id)
          .bind(9, e.link)
          .bind(10, e.cover)
          .bind(11, e.notes)
          .bind(12, e.transcript_url)
          .bind(13, e.transcript_type)
          .bind(14, e.deep ? 1 : 0)
          .run();
    }
    db.exec("COMMIT");
  } catch (...) {
    // A batch is written whole or not at all (COMMIT itself may fail and leave it open).
    if (!sqlite3_get_autocommit(db.raw())) sqlite3_exec(db.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace vernair

namespace vernair::cmd {

Json list_shows(AppHandle&, AppState& s) {
  auto shows = s.with_db([](Db& db) { return list_shows_query(db); });
  Json out = Json::array();
  for (const auto& show : shows) out.push_back(show_json(show));
  return out;
}

Json list_episodes(AppHandle&, AppState& s, const std::optional<std::string>& show_id, std::optional<long long> limit) {
  // Without a limit from the interface at most 300 episodes are returned.
  auto eps = s.with_db([&](Db& db) { return list_episodes_query(db, show_id, limit.value_or(300)); });
  return episodes_json(eps);
}

Json recent_episodes(AppHandle&, AppState& s) {
  auto eps = s.with_db([](Db& db) {
    // Takes episodes that were played, have a transcript or were opened from a single link. The
    // rowid order means most recently added first, not most recently played, and fetching a known
    // episode again doesn't move it up.
    Query q(db, with_slot("SELECT {} FROM episodes e LEFT JOIN shows s ON s.id=e.show_id\n"
                          "         WHERE e.progress > 0 OR EXISTS(SELECT 1 FROM transcripts t WHERE t.episode_id=e.id) OR s.kind='single'\n"
                          "         ORDER BY e.rowid DESC LIMIT ?1",
                          ep_cols_list()));
    q.bind(1, 60LL);
    return read_episodes(q);
  });
  return episodes_json(eps);
}

Json get_episode(AppHandle&, AppState& s, const std::string& id) {
  auto e = s.with_db([&](Db& db) { return episode_by_id(db, id); });
  return e ? episode_json(*e) : Json(nullptr);
}

Json set_progress(AppHandle&, AppState& s, const std::string& id, double seconds) {
  // Any report marks the episode as listened to: never store 0 (the unplayed mark).
  double value = std::max(seconds, 0.01);
  // An unknown id matches no row, which is not an error.
  s.with_db([&](Db& db) { db.prepare("UPDATE episodes SET progress=?2 WHERE id=?1").bind(1, id).bind(2, value).run(); });
  return nullptr;
}

Json remove_show(AppHandle&, AppState& s, const std::string& id) {
  // Kept episodes have no show title afterwards. They still appear in recent_episodes and under
  // the old show id, but not in the list across all shows.
  s.with_db([&](Db& db) {
    // Transcribed episodes are the user's work: they stay, still naming the removed show.
    db.prepare("DELETE FROM episodes WHERE show_id=?1 AND id NOT IN (SELECT episode_id FROM transcripts)").bind(1, id).run();
    // Comes second so that, if it fails, the show is still listed and can be removed again.
    db.prepare("DELETE FROM shows WHERE id=?1").bind(1, id).run();
  });
  return nullptr;
}

}  // namespace vernair::cmd
