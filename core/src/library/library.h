// Shows and episodes: the two records the interface receives, the shared queries that build
// them from the library, and the only writers of their rows.
#pragma once

#include "base/app.h"
#include "base/common.h"
#include "base/db.h"
#include "base/sql_query.h"

#include <optional>
#include <string>
#include <vector>

namespace vernair {

// The pseudo-show that owns episodes opened from a single link.
inline constexpr const char* kSingleShowId = "single";

struct Show {
  std::string id;
  std::string kind;
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> cover;
  std::string feed_url;
  std::optional<std::string> link;
  std::optional<std::string> description;
  long long updated_at = 0;  // ms since the epoch: the last fetch
  long long unplayed = 0;    // episodes whose progress is exactly 0 (0 for a fetched show)
  bool operator==(const Show&) const = default;
};

struct Episode {
  std::string id;
  std::string show_id;
  std::string guid;
  std::string title;
  std::optional<long long> published;  // ms since the epoch
  std::optional<double> duration;      // seconds
  std::optional<std::string> audio_url;
  std::optional<std::string> video_id;
  std::optional<std::string> link;
  std::optional<std::string> cover;
  std::optional<std::string> notes;  // only episode_by_id reads it; lists carry none
  std::optional<std::string> transcript_url;
  std::optional<std::string> transcript_type;
  double progress = 0;  // playback position in seconds; 0 = never played
  bool has_transcript = false;
  std::optional<std::string> show_title;  // none when the show row is gone
  bool deep = false;
  bool operator==(const Episode&) const = default;
};

struct ShowPreview {
  Show show;
  std::vector<Episode> episodes;
  long long fetched_at = 0;  // ms since the epoch
};

// JSON forms: every member present in declared order, absent values as null, non-finite
// numbers as null.
Json show_json(const Show& show);
Json episode_json(const Episode& episode);
Json episodes_json(const std::vector<Episode>& episodes);
Json show_preview_json(const ShowPreview& preview);
// The compact JSON text of a preview (invalid UTF-8 replaced).
std::string serialize_show_preview(const ShowPreview& preview);

// Shared reads: the caller holds the database lock. Database failures throw DbError, and a
// column of an unexpected storage class fails the whole read.
// The episode with its notes, or none.
std::optional<Episode> episode_by_id(Db& db, const std::string& id);
// Episodes newest first, without notes. No show id: every show's but the pseudo-show's (and
// none whose show row is gone). A negative limit means no limit.
std::vector<Episode> list_episodes_query(Db& db, const std::optional<std::string>& show_id, long long limit);
// A show from a row of id, kind, title, author, cover, feed_url, link, description,
// updated_at and the unplayed count (a count that does not read as an integer gives 0).
Show show_from_row(const Query& row);
// Every show but the pseudo-show, by title (ASCII letters without case), with unplayed counts.
std::vector<Show> list_shows_query(Db& db);

// Upserts the show row on its own, then its episodes as one batch, all under the database
// lock. A failing show statement leaves the episodes untouched; a failing batch leaves the
// show row written. Throws DbError with the failing statement's text.
void store_fetched_show(AppState& state, const Show& show, const std::vector<Episode>& episodes);
// Upserts a batch of episodes in one transaction (all or none); the caller holds the lock.
// Progress, show id, guid and video id of a stored episode never change; a missing cover,
// audio address, duration or notes keeps the stored one. Throws DbError.
void upsert_episodes(Db& db, const std::vector<Episode>& episodes);

}  // namespace vernair
