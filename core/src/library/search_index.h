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
// transcript or its `zh` blob changes (keeping the text its index rows were made from);
// idempotent.
extern const char* const kSearchSchema;

// Creates the tables, replacing those of earlier forms.
void search_schema_open(Db& db);

// Index rows: one per block of lines, holding the pieces of its segments and of their
// translations (kept apart, so no piece spans the two). A line holding every query term
// holds all their pieces, so one match of every term's pieces gives the blocks to read. The
// block number is in the high bits, then the episode's document number. The index gives rows
// in id order, so a search sees the first lines of every episode before the later ones, and
// stops once every episode has its (first) hit; a block shares the pieces its lines have in
// common, which keeps the index smaller than the text.
inline constexpr long long kSearchBlockLines = 8;
inline constexpr int kSearchDocBits = 20;

// The lower-cased form that search terms and texts are compared in: the full Unicode
// lower-case mapping (ASCII text takes the short way to the same result).
std::string search_lower(std::string_view s);

// Before a writer replaces the episode's transcript or `zh` blob: keeps the text as it was
// indexed and marks the episode stale. Caller holds the database lock.
void search_retire(Db& db, const std::string& episode_id);

// Wakes the background indexer (when the application started one) after a write.
void search_index_wake();

// Brings one episode's searchable text up to date from its stored transcript and `zh` blob
// (removing it when the episode has no transcript). Caller holds the database lock; the
// work runs in a savepoint of its own, so it commits with the caller's transaction.
void search_index_episode(Db& db, const std::string& episode_id);

// Whether the episode's searchable text matches its transcript and translation.
bool search_text_current(Db& db, const std::string& episode_id);

// Episodes whose searchable text is missing or stale, and texts whose transcript is gone.
std::vector<std::string> search_index_pending(Db& db);

// Brings every pending episode up to date on the blocking pool, now and after every write
// that wakes it; the lock is held only to read an episode's texts and to write its rows.
// The search answers from the transcripts meanwhile.
void start_search_index_catch_up(const std::shared_ptr<AppState>& state);

// Whether the background indexer is at work, and how long it has held the library lock: the
// longest, how many times, how many of them over 50 ms.
struct SearchIndexState {
  bool running = false;
  double longest_hold_ms = 0;
  size_t holds = 0, long_holds = 0;
};
SearchIndexState search_index_state();

// The index tokens of a lower-cased line, space-separated (what the index stores for it).
std::string search_line_tokens(std::string_view low);

// The tokens a line must hold to contain a lower-cased term.
std::vector<std::string> search_term_tokens(std::string_view term);

}  // namespace vernair
