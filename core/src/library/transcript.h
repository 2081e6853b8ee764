// Transcripts: the timed-line records, their one writer, and the clean-up and merging that
// every producer (captions, feed files, recognition) passes its pieces through.
#pragma once

#include "base/common.h"
#include "base/db.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

struct Segment {
  double start = 0;
  double end = 0;
  std::string text;
  bool operator==(const Segment&) const = default;
};

struct Transcript {
  std::string episode_id;
  std::string source;    // "youtube", "youtube-auto", "rss", "morvel", "quillnest", "whisper", "cloud", "shared:…"
  std::string language;  // the source's code, or "auto"
  std::vector<Segment> segments;
  bool operator==(const Transcript&) const = default;
};

// {"start":…,"end":…,"text":…}; times in the shortest form that reads back, 1 as 1.0.
Json segment_json(const Segment& s);
std::string serialize_segment(const Segment& s);
Json segments_json(const std::vector<Segment>& segments);
// {"episodeId":…,"source":…,"language":…,"segments":[…]}
Json transcript_json(const Transcript& t);
std::string serialize_transcript(const Transcript& t);
// The transcript's JSON, or "null" when there is none.
std::string transcript_to_json(const std::optional<Transcript>& t);

// Longest span a transcript line may reach: far beyond any episode, short of a time that
// could only come from a broken source.
inline constexpr double kMaxTranscriptSeconds = 1e6;

// Whether a line's times are usable: finite, 0 <= start <= end <= kMaxTranscriptSeconds.
// Every producer's pieces are held to it, and so is every stored transcript.
bool segment_times_valid(const Segment& s);

// The only writer of stored transcripts. Replaces the episode's row and drops every blob
// derived from the old transcript (all kinds but chat, chat-archive, notes-full and ctx),
// both in one savepoint. The caller holds the database lock.
// Throws Failure for a line whose times are not valid (segment_times_valid), DbError for
// database failures.
void save_transcript(Db& db, const Transcript& t);

// Whether the text, trimmed at its end, finishes with . ? ! 。 ？ ！ … " or ”.
bool ends_sentence(std::string_view text);

// Drops pieces without speech (music and applause cues, short credits, consecutive
// repeats) or with unusable times, and trims the rest.
std::vector<Segment> clean_caption_lines(const std::vector<Segment>& pieces);

// Joins pieces into sentence-sized lines for reading and translation.
std::vector<Segment> merge_caption_segments(const std::vector<Segment>& pieces);

// Cuts a text into sentences and shares the span [start, end] among them in proportion to
// their lengths in characters, one segment per sentence in order.
//
// A sentence ends at:
//  - 。！？ and their half-width forms ｡ (CJK stops end a sentence wherever they stand);
//  - . ! ? … or "..." followed by white space or the end of the text, unless the word
//    before a "." is a known abbreviation (Mr. Mrs. Ms. Dr. Prof. Sr. Jr. St. vs. etc.
//    e.g. i.e. U.S. No.) or a single letter (an initial such as "J. K.");
//  - closing quotes and brackets right after the stop (" ” ’ ' ) ） 」 』 】 ]) stay with
//    the sentence they close.
// Runs of several stops ("?!", "。。") count as one. Each sentence is trimmed; empty ones
// are dropped. The last sentence ends exactly at `end`.
std::vector<Segment> split_timed_sentences(std::string_view text, double start, double end);

// ---- text helpers shared by the transcript readers ----

// A decimal number: optional sign, digits, optional "." and digits. No exponent, "inf",
// "nan" or hex; nothing else around it.
std::optional<double> parse_decimal_strict(std::string_view s);

// Number of Unicode scalar values (invalid bytes count one each).
size_t char_count(std::string_view s);

// Decodes the next scalar value at i (advancing i); invalid bytes give U+FFFD.
char32_t next_char(std::string_view s, size_t& i);

bool is_unicode_space(char32_t c);

}  // namespace vernair

namespace vernair {

// ---- ready-made transcripts: parsers ----

// Tags removed, character references decoded, white space collapsed.
std::string plain_caption_text(std::string_view markup);
// The text of one cue of YouTube's XML captions, HTML escaped inside XML: the cue's tags
// removed, every HTML reference decoded until none is left, then what is shaped as a tag
// removed ("a < b" stays), a line break read as a space, white space collapsed.
std::string xml_caption_text(std::string_view content);

// Seconds from "00:01:02,500", "01:02.500" or "62.5"; nullopt when unreadable.
std::optional<double> parse_cue_time(std::string_view text);
// WebVTT and SRT cues (header, NOTE and STYLE blocks skipped). A byte-order mark before the
// first cue is ignored and cues that end before they start are dropped.
std::vector<Segment> parse_vtt_srt(std::string_view text);
// {"segments":[{"startTime":…,"endTime":…,"body":…}]}; an unparsable body gives nothing.
std::vector<Segment> parse_json_transcript(std::string_view text);
// The transcript service's items [{text, start_seconds}]: each ends where the next starts.
std::vector<Segment> parse_quillnest_segments(const Json& items);
// Page text spread over max(duration, 60 s), after dropping up to three header lines.
std::vector<Segment> text_to_timed_segments(std::string_view text, double duration);
// "ja", "ko" or "zh" from the characters of a title; nullopt when it shows none.
std::optional<std::string> guess_cjk_language(std::string_view text);

// YouTube timed text: the JSON form ("events") and the XML form (<text>/<p> cues).
std::vector<Segment> parse_json_timed_text(std::string_view body);
std::vector<Segment> parse_xml_timed_text(std::string_view body);

// A caption track of a video, in the player response's order.
struct CaptionTrack {
  std::string base_url;
  std::string language;  // "und" when the response has none
  bool automatic = false;
};
// The code up to its first "_" or "-", lower-cased.
std::string language_prefix(std::string_view code);
// The track list for the interface: written tracks, then automatic ones, without repeating
// a language code already listed.
Json caption_track_list(const std::vector<CaptionTrack>& tracks);
// The track fetch_official_transcript uses, given the audio language and the two titles.
std::optional<CaptionTrack> choose_caption_track(const std::vector<CaptionTrack>& tracks,
                                                 const std::optional<std::string>& audio_language,
                                                 std::string_view video_title, std::string_view episode_title);
// Chinese cues aligned to the stored lines: one slot per line, nullopt where nothing fell.
std::vector<std::optional<std::string>> align_caption_cues(const std::vector<Segment>& lines,
                                                           const std::vector<Segment>& cues);
// Whether enough lines (60 %) received a cue to keep the aligned track.
bool alignment_covers(const std::vector<std::optional<std::string>>& slots);

}  // namespace vernair
