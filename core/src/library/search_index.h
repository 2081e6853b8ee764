// The searchable text of stored transcripts. Every line (a segment with its Chinese
// translation, joined as the show search joins them) is kept beside a full-text index of
// its short pieces, so a search reads only the lines that can hold its words.
//
// The index holds, per line, every piece of one and two characters and every piece of three
// ASCII characters of the lower-cased line that has no white space in it. Query terms never
// hold white space, so a line containing a term holds each of the term's pieces: a line the
// index does not give cannot match, and every line it gives is checked against the terms.
#pragma once

#include "base/app.h"
#include "base/db.h"
#include "library/transcript.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

// Tables, the index and the triggers that mark an episode's text stale whenever its
// transcript or its `zh` blob changes; idempotent, run by the schema batch.
extern const char* const kSearchSchema;

// Line ids in the index: the segment index in the high bits, the episode's document number
// in the low. The index gives lines in id order, so a search sees the first lines of every
// episode before the later ones, and stops once every episode has its (first) hit.
inline constexpr int kSearchDocBits = 20;

// The lower-cased form that search terms and texts are compared in: the full Unicode
// lower-case mapping (ASCII text takes the short way to the same result).
std::string search_lower(std::string_view s);

// The searchable text of a transcript just saved (its translation was dropped with it).
// A failure leaves the episode stale rather than failing the save.
void search_index_lines(Db& db, const std::string& episode_id, const std::vector<Segment>& segments);

// Rebuilds the searchable text of one episode from its stored transcript and `zh` blob
// (removing it when the episode has no transcript). Caller holds the database lock; the
// work runs in a savepoint of its own, so it commits with the caller's transaction.
void search_index_episode(Db& db, const std::string& episode_id);

// After the episode's `zh` blob was written with `zh_data`: only the lines whose translation
// changed are indexed again when the text was current before the write (`was_current`),
// else the whole episode is rebuilt. Caller holds the database lock.
void search_index_translation(Db& db, const std::string& episode_id, const std::string& zh_data, bool was_current);

// Whether the episode's searchable text matches its transcript and translation.
bool search_text_current(Db& db, const std::string& episode_id);

// Episodes whose searchable text is missing or stale, and texts whose transcript is gone.
std::vector<std::string> search_index_pending(Db& db);

// Brings every pending episode up to date on the blocking pool, one episode per hold of
// the library lock; the search answers from the transcripts meanwhile.
void start_search_index_catch_up(const std::shared_ptr<AppState>& state);

// The index tokens of a lower-cased line, space-separated (what the index stores for it).
std::string search_line_tokens(std::string_view low);

// The tokens a line must hold to contain a lower-cased term.
std::vector<std::string> search_term_tokens(std::string_view term);

}  // namespace vernair
