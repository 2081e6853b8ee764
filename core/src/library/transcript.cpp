/*
 * Decodes UTF-8, turns transcripts into JSON and SQLite rows, and shapes timed lines for reading.
 * Nearly all text handling rests on next_char, so lengths and limits are counted in characters
 * rather than bytes. Raw caption pieces are filtered by clean_caption_lines and joined by
 * merge_caption_segments, while split_timed_sentences goes the other way and cuts one untimed text
 * into timed lines. The validity rule for times is shared by the filter, which skips a bad line,
 * and by save_transcript, which refuses the whole transcript.
 */
#include "library/transcript.h"

#include "library/search_index.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vernair {

// ---- text helpers ----

char32_t next_char(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(), because this byte is read without a check.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A stray continuation byte or a sequence cut off by the end of the text consumes one byte, so
  // loops over the text still advance.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is given up here, so the bytes after a broken lead are decoded afresh: E4
    // 41 42 yields U+FFFD, then "A", then "B".
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits. For "。" (E3 80 82) the value goes 0x3, 0xC0, 0x3002.
    v = (v << 6) | (d & 0x3F);
  }
  i += len;
  return v;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    next_char(s, i);
    ++n;
  }
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<double> parse_decimal_strict(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  // Digits are counted on both sides of the point together, so "5." and ".5" pass while "." and
  // "-" fail.
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0 || i != s.size()) return std::nullopt;
  // std::from_chars accepts a leading minus but not a plus, so the plus is cut off. s[0] exists
  // because at least one digit was seen.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // A number too large for a double passes the shape check above but is rejected here.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// ---- records ----

Json segment_json(const Segment& s) {
  Json j = Json::object();
  j["start"] = s.start;
  j["end"] = s.end;
  j["text"] = s.text;
  return j;
}

std::string serialize_segment(const Segment& s) { return dump_json(segment_json(s)); }

Json segments_json(const std::vector<Segment>& segments) {
  Json a = Json::array();
  for (const auto& s : segments) a.push_back(segment_json(s));
  return a;
}

Json transcript_json(const Transcript& t) {
  Json j = Json::object();
  j["episodeId"] = t.episode_id;
  j["source"] = t.source;
  j["language"] = t.language;
  j["segments"] = segments_json(t.segments);
  return j;
}

std::string serialize_transcript(const Transcript& t) { return dump_json(transcript_json(t)); }

std::string transcript_to_json(const std::optional<Transcript>& t) { return t ? serialize_transcript(*t) : "null"; }

bool segment_times_valid(const Segment& s) {
  // Equal start and end are allowed, so a line of zero length is valid.
  return std::isfinite(s.start) && std::isfinite(s.end) && s.start >= 0 && s.start <= s.end &&
         s.end <= kMaxTranscriptSeconds;
}

void save_transcript(Db& db, const Transcript& t) {
  // A time that is not a finite number would be written as null and make the stored
  // transcript unreadable for good; one that ends before it starts, or lies past any
  // episode's end, breaks the player and the alignment of translations.
  for (const auto& s : t.segments)
    if (!segment_times_valid(s)) fail("字幕里有无效的时间，没有保存");
  // Serialised before the savepoint opens, so a failure here leaves the database untouched.
  std::string segments = dump_json(segments_json(t.segments));
  long long now = now_millis();
  // One savepoint: a failed blob delete must never leave the new transcript beside the
  // old translation.
  db.exec("SAVEPOINT save_transcript");
  try {
    // Runs inside the savepoint, so what it changes through this connection is undone together
    // with the transcript if a later step fails.
    search_retire(db, t.episode_id);
    db.prepare("INSERT OR REPLACE INTO transcripts(episode_id,source,language,segments,created_at) VALUES(?1,?2,?3,?4,?5)")
        .bind(1, t.episode_id).bind(2, t.source).bind(3, t.language).bind(4, segments).bind(5, now).run();
    db.prepare("DELETE FROM blobs WHERE episode_id=?1 AND kind NOT IN ('chat', 'chat-archive', 'notes-full', 'ctx')")
        .bind(1, t.episode_id).run();
    db.exec("RELEASE save_transcript");
  } catch (...) {
    // ROLLBACK TO leaves the savepoint open, so RELEASE must follow. The raw call ignores its own
    // errors, which lets the original exception reach the caller.
    sqlite3_exec(db.raw(), "ROLLBACK TO save_transcript; RELEASE save_transcript;", nullptr, nullptr, nullptr);
    throw;
  }
  // The searchable text follows in the background; the search reads the transcript meanwhile.
  search_index_wake();
}

// ---- clean-up and merging ----

namespace {

// Scans forward because UTF-8 is decoded from the lead byte. Returns 0 for empty or blank text,
// which ends_sentence treats as no ending.
char32_t last_non_space(std::string_view s) {
  char32_t last = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c = next_char(s, i);
    if (!is_unicode_space(c)) last = c;
  }
  return last;
}

char32_t first_char(std::string_view s) {
  size_t i = 0;
  return s.empty() ? 0 : next_char(s, i);
}

const RE2& music_pattern() {
  // \s in RE2 is ASCII-only; caption files write cues with ideographic and no-break spaces.
  static const std::string sp = R"([\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";
  // Anchored at both ends, so "[Music]" matches but a spoken line that merely contains "music"
  // does not.
  static const RE2 re("(?i)^" + sp + "*[\\[\\(（【]?" + sp + "*(music|音乐|applause|掌声|laughter|笑声|♪+)" + sp +
                      "*[\\]\\)）】]?" + sp + "*$");
  return re;
}

// Entries must be lower case, because they are looked up inside lower-cased text.
const std::vector<std::string>& stock_phrases() {
  static const std::vector<std::string> p = {"谢谢观看", "感谢观看", "请不吝点赞", "字幕由", "字幕by", "订阅",
                                             "thanks for watching", "thank you for watching", "subtitles by",
                                             "amara.org"};
  return p;
}

// No space goes before CJK ideographs, kana and full-width punctuation; every other piece
// (Latin, Hangul, emoji) is joined with one.
bool joins_without_space(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) ||    // CJK radicals, Kangxi radicals
         (c >= 0x3000 && c <= 0x30FF) ||    // CJK symbols and punctuation, hiragana, katakana
         (c >= 0x31C0 && c <= 0x31FF) ||    // CJK strokes, katakana extensions
         (c >= 0x3200 && c <= 0x4DBF) ||    // enclosed CJK, compatibility, extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||    // unified ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||    // compatibility ideographs
         (c >= 0xFE30 && c <= 0xFE4F) ||    // CJK compatibility forms
         (c >= 0xFF00 && c <= 0xFF9F) ||    // full-width forms, half-width katakana
         (c >= 0x20000 && c <= 0x3FFFF);    // supplementary ideographs
}

}  // namespace

bool ends_sentence(std::string_view text) {
  switch (last_non_space(text)) {
    case U'.': case U'?': case U'!': case U'。': case U'？': case U'！': case U'…': case U'"': case U'”':
      return true;
    default:
      return false;
  }
}

std::vector<Segment> clean_caption_lines(const std::vector<Segment>& pieces) {
  std::vector<Segment> kept;
  for (const auto& p : pieces) {
    if (!segment_times_valid(p)) continue;
    std::string text = p.text;
    // The notes go first so that emptied brackets vanish too: "[♪♪]" becomes "[]", then "", and is
    // dropped below.
    text = trim(replace_all(replace_all(replace_all(text, "♪", ""), "[]", ""), "()", ""));
    if (text.empty()) continue;
    if (RE2::FullMatch(text, music_pattern())) continue;
    // Both limits must hold, so a long or slow line that mentions subscribing is kept. "Thank you
    // for watching" has 22 characters and is dropped when shown for 2 seconds, kept at 5.
    if (p.end - p.start < 4.0 && char_count(text) < 30) {
      std::string lower = to_lower_unicode(text);
      bool stock = std::any_of(stock_phrases().begin(), stock_phrases().end(),
                               [&](const std::string& s) { return lower.find(s) != std::string::npos; });
      if (stock) continue;
    }
    // Compares with the last kept line, so a repeat is still dropped when only discarded cues
    // stood between the two.
    if (!kept.empty() && kept.back().text == text) continue;
    kept.push_back(Segment{p.start, p.end, std::move(text)});
  }
  return kept;
}

std::vector<Segment> merge_caption_segments(const std::vector<Segment>& pieces) {
  size_t n = std::max<size_t>(pieces.size(), 1);
  size_t k = std::count_if(pieces.begin(), pieces.end(), [](const Segment& s) { return ends_sentence(s.text); });
  // Sparse means fewer than one piece in six ends a sentence, as in captions without punctuation.
  // With 12 pieces, one ending gives 6 < 12 and is sparse; two give 12 < 12 and are not. Sparse
  // text gets tighter limits, since punctuation cannot be relied on to close lines.
  bool sparse = 6 * k < n;
  size_t length_limit = sparse ? 180 : 320;
  double time_limit = sparse ? 12.0 : 30.0;

  std::vector<Segment> out;
  std::optional<Segment> cur;
  for (const auto& p : pieces) {
    if (!cur) {
      cur = p;
      continue;
    }
    // Negative when the pieces overlap, which never closes a line by itself.
    double gap = p.start - cur->end;
    double span = p.end - cur->start;
    // Measures the line before the new piece is added, so a finished line may exceed the limit by
    // its last piece. The span above already includes the new piece.
    bool too_long = char_count(cur->text) > length_limit;
    // A sentence ending closes a line only after more than 1.2 seconds, so a one-second "Yes." is
    // joined with what follows.
    bool close = gap > 2.0 || span > time_limit || too_long ||
                 (!sparse && ends_sentence(cur->text) && cur->end - cur->start > 1.2);
    if (close) {
      out.push_back(std::move(*cur));
      cur = p;
      continue;
    }
    if (!joins_without_space(first_char(p.text))) cur->text += ' ';
    cur->text += p.text;
    // An overlapping piece may end before the current line does, and the end must not move
    // backwards.
    cur->end = std::max(cur->end, p.end);
  }
  if (cur) out.push_back(std::move(*cur));
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i - 1].end > out[i].start) out[i - 1].end = out[i].start;
  return out;
}

// ---- timed sentences ----

namespace {

bool is_closer(char32_t c) {
  switch (c) {
    case U'"': case U'”': case U'’': case U'\'': case U')': case U'）': case U'」': case U'』': case U'】': case U']':
      return true;
    default:
      return false;
  }
}

bool is_cjk_stop(char32_t c) { return c == U'。' || c == U'！' || c == U'？' || c == U'｡'; }
bool is_latin_stop(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'…'; }

// The word right before position `dot` (a "."), lower-cased, with inner dots kept.
bool is_abbreviation(std::string_view text, size_t dot) {
  // Walks back over ASCII letters and dots: at the last dot of "e.g." it collects "e.g". A digit
  // stops it at once, so the dot in "in 1999." has an empty word and can end a sentence.
  size_t b = dot;
  while (b > 0) {
    unsigned char c = static_cast<unsigned char>(text[b - 1]);
    if (std::isalpha(c) || c == '.') --b;
    else break;
  }
  std::string word = to_lower_ascii(text.substr(b, dot - b));
  if (word.empty()) return false;
  if (word.size() == 1) return true;  // an initial
  static const char* known[] = {"mr", "mrs", "ms", "dr", "prof", "sr", "jr", "st", "vs", "etc", "e.g", "i.e",
                                "u.s", "no", "a.m", "p.m"};
  return std::any_of(std::begin(known), std::end(known), [&](const char* k) { return word == k; });
}

}  // namespace

std::vector<Segment> split_timed_sentences(std::string_view text, double start, double end) {
  std::vector<std::string> sentences;
  size_t from = 0, i = 0;
  // Moves the start of the next sentence even when the trimmed piece is empty. Where the loop
  // skips a stop without calling this, the text stays part of the current sentence.
  auto cut = [&](size_t at) {
    std::string s = trim(text.substr(from, at - from));
    if (!s.empty()) sentences.push_back(std::move(s));
    from = at;
  };
  while (i < text.size()) {
    size_t here = i;
    char32_t c = next_char(text, i);
    bool cjk = is_cjk_stop(c);
    if (!cjk && !is_latin_stop(c)) continue;
    // Take the whole run of stops, then any closing quotes or brackets.
    size_t j = i;
    bool all_dots = c == U'.';
    while (j < text.size()) {
      size_t k = j;
      char32_t d = next_char(text, k);
      if (is_cjk_stop(d) || is_latin_stop(d)) {
        // One CJK stop anywhere in the run makes the whole run end the sentence, with no white
        // space needed after it.
        cjk = cjk || is_cjk_stop(d);
        all_dots = all_dots && d == U'.';
        j = k;
      } else {
        break;
      }
    }
    while (j < text.size()) {
      size_t k = j;
      if (!is_closer(next_char(text, k))) break;
      j = k;
    }
    if (!cjk) {
      size_t k = j;
      // Looks ahead through a copy of the position, so the white space is not consumed. The dot in
      // "3.5" fails this test and is passed over.
      bool at_break = j >= text.size() || is_unicode_space(next_char(text, k));
      if (!at_break) {
        i = j;
        continue;
      }
      // Applies only to a lone dot with nothing attached: "etc. and" is not cut, but "etc.) Then"
      // is, because the bracket makes the run two bytes long.
      if (all_dots && j - here == 1 && is_abbreviation(text, here)) {
        i = j;
        continue;
      }
    }
    cut(j);
    i = j;
  }
  // Text after the last stop becomes a sentence of its own.
  cut(text.size());

  std::vector<Segment> out;
  if (sentences.empty()) return out;
  size_t total = 0;
  std::vector<size_t> lengths;
  for (const auto& s : sentences) total += lengths.emplace_back(char_count(s));
  // A reversed span counts as zero, so every sentence then starts and ends at start.
  double span = std::max(0.0, end - start);
  size_t done = 0;
  double t = start;
  for (size_t k = 0; k < sentences.size(); ++k) {
    done += lengths[k];
    // Times come from the running total, so rounding does not build up, and the last one is set
    // directly. For "Hi. Hello there." over 0 to 10 the lengths are 3 and 12, so the cut falls at
    // 10 * 3 / 15 = 2. The total is not zero, since empty sentences were dropped.
    double next = k + 1 == sentences.size() ? std::max(start, end)
                                            : start + span * static_cast<double>(done) / static_cast<double>(total);
    out.push_back(Segment{t, next, std::move(sentences[k])});
    t = next;
  }
  return out;
}

}  // namespace vernair
