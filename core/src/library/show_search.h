// Searching one show's episodes: titles (with their cached Chinese translations), show notes,
// and transcripts (with their stored Chinese translations), on a connection of its own.
#pragma once

#include "base/common.h"
#include "library/library.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

struct ShowSearchHit {
  Episode episode;   // as the episode list gives it (no notes)
  std::string field;  // "title", "notes" or "transcript"
  std::string snippet;  // the text around the match; "" for a title
  std::optional<double> time;  // a transcript hit's line start in seconds
  bool operator==(const ShowSearchHit&) const = default;
};

// {episode, field, snippet, time}
Json show_search_hit_json(const ShowSearchHit& hit);

// The blocking body of the search: opens the library file read-only, looks at the show's
// newest 5000 episodes and answers at most one hit per episode, title hits first, then notes,
// then transcripts, newest first within each. Every term of the query must occur in one text
// (a title, the notes, or one transcript line with its translation). Transcript lines are
// found through the searchable text where it is current, else in the stored transcript.
// Throws DbError when the file cannot be opened or the episodes or notes cannot be read.
std::vector<ShowSearchHit> search_show_task(const std::string& db_path, const std::string& show_id,
                                            const std::string& query);

// The same search reading every transcript whole, never the searchable text: the rule that
// the indexed search answers exactly as.
std::vector<ShowSearchHit> search_show_scan(const std::string& db_path, const std::string& show_id,
                                            const std::string& query);

// White space collapsed, then up to 25 characters before the term's first occurrence and
// 45 from it, with "…" where the text goes on.
std::string search_snippet(std::string_view text, std::string_view term);

}  // namespace vernair
