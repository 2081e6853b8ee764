// Stored transcripts read back, and the small text readers shared by the library search and
// the transcript code: translation lists and word splitting.
#pragma once

#include "base/common.h"
#include "base/db.h"
#include "library/transcript.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

// A malformed stored JSON text; the message names the fault with its line and column.
struct JsonError : std::runtime_error {
  explicit JsonError(const std::string& m) : std::runtime_error(m) {}
};

// Where a string value lies in the JSON text it was read from: its literal, quotes included.
// {0, 0} for a value that is not a string.
struct TextSpan {
  uint32_t off = 0, len = 0;
};

// Reads a segments text: one JSON array whose elements are objects with exactly one start,
// end and text each (other members skipped) or [start, end, text] arrays. With `spans`,
// also where each segment's text lies.
std::vector<Segment> parse_segments(std::string_view text, std::vector<TextSpan>* spans = nullptr);

// The stored transcript of an episode, or none. Caller holds the database lock.
// Throws DbError, or JsonError when the stored segments do not read.
std::optional<Transcript> load_transcript_row(Db& db, const std::string& episode_id);

// A stored translation list: a JSON array of strings and nulls (null = no translation).
// Throws JsonError on any other shape.
std::vector<std::optional<std::string>> parse_string_list(std::string_view text,
                                                          std::vector<TextSpan>* spans = nullptr);

// The text a JSON string literal (quotes included) stands for; none for anything else.
std::optional<std::string> json_string_literal(std::string_view literal);

// The maximal runs of characters that are not Unicode White_Space. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace vernair
