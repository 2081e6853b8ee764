// Readers of ready-made transcripts: feed files (WebVTT, SRT, JSON), the transcript
// service, close-reading page text and YouTube timed text.
#include "feeds/feeds.h"
#include "library/library_text.h"
#include "library/transcript.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

namespace vernair {

namespace {

// Answers null for a value that is not an object as well as for a missing key, so the readers
// below can probe unchecked JSON without throwing. The pointer leads into obj and is valid only as
// long as obj is.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string plain_caption_text(std::string_view markup) {
  static const RE2 tag("<[^>]+>");
  std::string s(markup);
  RE2::GlobalReplace(&s, tag, "");
  s = html_to_text(s);
  std::string out;
  // Rejoining the words with single spaces removes line breaks, doubled blanks and blanks at the
  // ends. Markup without any words gives an empty string, which the callers skip.
  for (auto w : split_whitespace(s)) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

namespace {

// Caption files give times in milliseconds at best: 00:01:18,091 is 78.091, not the
// 78.09100000000001 that adding up the fields gives.
double to_millisecond(double seconds) { return std::round(seconds * 1000) / 1000; }

Segment piece(double start, double end, std::string text) {
  return Segment{to_millisecond(start), to_millisecond(end), std::move(text)};
}

// Only pieces with usable times are kept (see segment_times_valid).
void keep_valid(std::vector<Segment>& pieces) {
  std::erase_if(pieces, [](const Segment& s) { return !segment_times_valid(s); });
}

}  // namespace

std::string xml_caption_text(std::string_view content) {
  // YouTube's XML captions carry HTML inside XML, escaped once or twice ("&amp;#39;",
  // "&lt;i&gt;", "&amp;lt;i&amp;gt;"). The cue's own elements (word timings, line breaks)
  // are removed first, then references decoded until none is left, then what is shaped
  // as a tag: a name right after the "<". So "a &amp;lt; b" keeps what was said, "a < b".
  // A line break is a space.
  static const RE2 line_break(R"((?i)<br\s*/?>)");
  static const RE2 xml_tag("<[^>]*>");
  static const RE2 html_tag(R"(</?[A-Za-z][A-Za-z0-9]*(?:\s[^<>]*)?/?>)");
  std::string s(content);
  RE2::GlobalReplace(&s, line_break, " ");
  RE2::GlobalReplace(&s, xml_tag, "");
  // Each round undoes one level of escaping: "&amp;lt;" becomes "&lt;", then "<", and the next
  // round changes nothing and stops. The cap of eight bounds the work on deeply nested input.
  for (int round = 0; round < 8; ++round) {
    std::string decoded = decode_html_references(s);
    if (decoded == s) break;
    s = std::move(decoded);
  }
  // Repeated because an escaped "<br>" only takes shape after decoding. It must come before
  // html_tag, which would remove it without leaving a space and join the words on either side.
  RE2::GlobalReplace(&s, line_break, " ");
  RE2::GlobalReplace(&s, html_tag, "");
  std::string out;
  for (auto w : split_whitespace(s)) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

// Reads one to three fields separated by colons, each step multiplying the total so far by 60.
// "00:01:18,091" goes 0, 1, then 1 * 60 + 18.091 = 78.091; "1:02" gives 62. The comma of SRT
// becomes a point first. A field that is not a number, or a fourth field, gives nullopt.
std::optional<double> parse_cue_time(std::string_view text) {
  std::string t = replace_all(trim(text), ",", ".");
  double value = 0;
  size_t fields = 0, from = 0;
  while (true) {
    size_t colon = t.find(':', from);
    std::string field = trim(std::string_view(t).substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    auto v = parse_decimal_strict(field);
    if (!v) return std::nullopt;
    value = value * 60 + *v;
    ++fields;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (fields < 1 || fields > 3) return std::nullopt;
  return to_millisecond(value);
}

std::vector<Segment> parse_vtt_srt(std::string_view raw) {
  std::string text(raw);
  // A byte-order mark would otherwise sit inside the first block's time line.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  // Blocks are split at "\n\n", which a file with "\r\n" line ends would never contain.
  text = replace_all(text, "\r\n", "\n");
  std::vector<Segment> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t gap = text.find("\n\n", from);
    std::string_view block = std::string_view(text).substr(from, gap == std::string::npos ? std::string::npos : gap - from);
    // One past the end is the stop value for the loop, so a last block without a blank line after
    // it is still read.
    from = gap == std::string::npos ? text.size() + 1 : gap + 2;

    std::vector<std::string_view> lines;
    for (size_t b = 0; b <= block.size();) {
      size_t nl = block.find('\n', b);
      lines.push_back(block.substr(b, nl == std::string_view::npos ? std::string_view::npos : nl - b));
      if (nl == std::string_view::npos) break;
      b = nl + 1;
    }
    // The time line is searched for, not expected first, so an SRT number or a WebVTT cue name
    // above it is passed over. Blocks without an arrow, such as the "WEBVTT" header, are skipped
    // whole.
    auto time_line = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return l.find("-->") != l.npos; });
    if (time_line == lines.end()) continue;
    size_t arrow = time_line->find("-->");
    auto start = parse_cue_time(time_line->substr(0, arrow));
    // WebVTT may put settings after the end time, as in "00:05.000 align:start", so only the first
    // word is read as the time.
    auto words = split_whitespace(time_line->substr(arrow + 3));
    if (!start || words.empty()) continue;
    auto end = parse_cue_time(words.front());
    if (!end) continue;
    if (*end < *start) continue;  // a cue that ends before it starts cannot be shown
    std::string joined;
    for (auto it = time_line + 1; it != lines.end(); ++it) {
      if (it != time_line + 1) joined += ' ';
      joined.append(*it);
    }
    std::string cue = plain_caption_text(joined);
    if (cue.empty()) continue;
    out.push_back(Segment{*start, *end, std::move(cue)});
  }
  return out;
}

// Expects an object with a "segments" array and answers an empty list for anything else,
// unreadable JSON included. Entries without a text body or a numeric startTime are skipped one by
// one; the rest are still read.
std::vector<Segment> parse_json_transcript(std::string_view text) {
  Json v = parse_outside_json_or_discarded(text);
  std::vector<Segment> out;
  const Json* segs = member(v, "segments");
  if (!segs || !segs->is_array()) return out;
  for (const auto& e : *segs) {
    const Json* body = member(e, "body");
    const Json* st = member(e, "startTime");
    if (!body || !body->is_string() || !st || !st->is_number()) continue;
    std::string t = trim(body->get<std::string>());
    if (t.empty()) continue;
    double start = st->get<double>();
    const Json* en = member(e, "endTime");
    // Without an end time the line lasts two seconds: a start of 12.5 ends at 14.5.
    double end = en && en->is_number() ? en->get<double>() : start + 2.0;
    out.push_back(piece(start, end, std::move(t)));
  }
  keep_valid(out);
  return out;
}

std::vector<Segment> parse_quillnest_segments(const Json& items) {
  std::vector<Segment> out;
  if (!items.is_array()) return out;
  for (const auto& e : items) {
    const Json* t = member(e, "text");
    if (!t || !t->is_string()) continue;
    std::string text = trim(t->get<std::string>());
    if (text.empty()) continue;
    const Json* s = member(e, "start_seconds");
    out.push_back(Segment{s && s->is_number() ? s->get<double>() : 0.0, 0, std::move(text)});
  }
  // Only starts are given, so each piece ends where the next kept one begins and the last gets
  // eight seconds. Starts 0, 4.5 and 9 give ends 4.5, 9 and 17. This has to wait until pieces
  // without text are gone, or their starts would cut the others short.
  for (size_t i = 0; i < out.size(); ++i) out[i].end = i + 1 < out.size() ? out[i + 1].start : out[i].start + 8.0;
  // Rounding comes after the ends are filled in, so an end and the start it was copied from round
  // to the same value.
  for (auto& p : out) p = piece(p.start, p.end, std::move(p.text));
  keep_valid(out);
  return out;
}

// Turns untimed page text into segments: trims the lines, drops blank ones and a short heading,
// joins the rest with spaces and has split_timed_sentences lay the sentences out from 0 to the
// duration. Text with nothing left gives an empty list.
std::vector<Segment> text_to_timed_segments(std::string_view text, double duration) {
  std::vector<std::string> lines;
  for (size_t b = 0; b <= text.size();) {
    size_t nl = text.find('\n', b);
    std::string_view l = text.substr(b, nl == std::string_view::npos ? std::string_view::npos : nl - b);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    std::string t = trim(l);
    if (!t.empty()) lines.push_back(std::move(t));
    if (nl == std::string_view::npos) break;
    b = nl + 1;
  }
  size_t dropped = 0;
  // At most three leading lines are dropped, and the first that does not look like a heading ends
  // the search, so a "#" or "Podcast" further down stays. The 159 limit is in bytes and keeps a
  // long opening paragraph that merely mentions such a word.
  while (dropped < 3 && dropped < lines.size()) {
    const std::string& l = lines[dropped];
    bool header = l.size() <= 159 && (l.find("Podcast") != l.npos || l.find("transcri") != l.npos ||
                                      l.find('#') != l.npos || l.find("May contain") != l.npos);
    if (!header) break;
    ++dropped;
  }
  std::string joined;
  for (size_t i = dropped; i < lines.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += lines[i];
  }
  if (joined.empty()) return {};
  // A duration under a minute, zero included, is raised to 60 seconds so the sentences have some
  // time to share.
  return split_timed_sentences(joined, 0, std::max(duration, 60.0));
}

// Answers "ja", "ko", "zh" or nullopt from the characters alone. next_char moves i forward, which
// is why the loop has no step of its own.
std::optional<std::string> guess_cjk_language(std::string_view text) {
  bool kana = false, hangul = false;
  int han = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (c >= 0x3040 && c <= 0x30FF) kana = true;
    else if (c >= 0xAC00 && c <= 0xD7AF) hangul = true;
    else if (c >= 0x4E00 && c <= 0x9FFF) ++han;
  }
  // Kana is tested first because Japanese mixes it with Han characters: "日本語の本" has four Han
  // characters and one kana, and is "ja". Without kana or hangul, a single Han character is too
  // little to decide on.
  if (kana) return "ja";
  if (hangul) return "ko";
  if (han >= 2) return "zh";
  return std::nullopt;
}

std::vector<Segment> parse_json_timed_text(std::string_view body) {
  Json v = parse_outside_json_or_discarded(body);
  std::vector<Segment> out;
  const Json* events = member(v, "events");
  if (!events || !events->is_array()) return out;
  for (const auto& e : *events) {
    const Json* start = member(e, "tStartMs");
    if (!start || !start->is_number()) continue;
    const Json* dur = member(e, "dDurationMs");
    // A missing duration counts as 0, so the event ends where it starts; keep_valid then decides
    // whether it stays.
    double d = dur && dur->is_number() ? dur->get<double>() : 0;
    std::string text;
    if (const Json* segs = member(e, "segs"); segs && segs->is_array())
      for (const auto& s : *segs)
        if (const Json* u = member(s, "utf8"); u && u->is_string()) text += u->get<std::string>();
    // The parts were joined without separators, so any blanks between words are those the parts
    // carry. Events without parts end up empty here and are skipped.
    text = plain_caption_text(text);
    if (text.empty()) continue;
    // Milliseconds already: rounded as they are, not after a division.
    double st = start->get<double>();
    out.push_back(Segment{std::round(st) / 1000, std::round(st + d) / 1000, std::move(text)});
  }
  keep_valid(out);
  return out;
}

std::vector<Segment> parse_xml_timed_text(std::string_view body) {
  // The (?s) lets a cue's content run over several lines, and the lazy match ends it at the first
  // closing tag. The \b after the name keeps longer element names that begin with "p" or "text"
  // from matching.
  static const RE2 cue(R"re((?s)<(text|p)\b([^>]*)>(.*?)</(?:text|p)>)re");
  // The leading \b stops "d" from matching at the end of a longer attribute name such as "id".
  static const RE2 attr(R"re(\b(start|dur|t|d)="([\d.]+)")re");
  std::vector<Segment> out;
  re2::StringPiece input(body.data(), body.size());
  std::string name, attrs, content;
  while (RE2::FindAndConsume(&input, cue, &name, &attrs, &content)) {
    std::optional<double> start;
    double dur = 0;
    re2::StringPiece a(attrs);
    std::string key, value;
    while (RE2::FindAndConsume(&a, attr, &key, &value)) {
      double v = parse_decimal_strict(value).value_or(0);
      // The two formats differ in unit as well as in names: "text" elements give start and dur in
      // seconds, "p" elements give t and d in milliseconds. So start="1.5" and t="1500" both mean
      // 1.5.
      if (name == "text") {
        if (key == "start") start = v;
        else if (key == "dur") dur = v;
      } else {
        if (key == "t") start = v / 1000;
        else if (key == "d") dur = v / 1000;
      }
    }
    if (!start) continue;
    std::string text = xml_caption_text(content);
    if (text.empty()) continue;
    out.push_back(piece(*start, *start + dur, std::move(text)));
  }
  keep_valid(out);
  return out;
}

// Cuts the code at the first "_" or "-" and lowercases it: "zh-Hans" gives "zh", "pt_BR" gives
// "pt". A code without either is taken whole.
std::string language_prefix(std::string_view code) {
  size_t cut = code.find_first_of("_-");
  return to_lower_ascii(code.substr(0, cut));
}

Json caption_track_list(const std::vector<CaptionTrack>& tracks) {
  Json out = Json::array();
  std::vector<std::string> seen;
  // Written tracks go first, so a language that has both kinds is listed once, as written.
  // Automatic "en", written "en" and automatic "ja" give "en" with auto false, then "ja" with auto
  // true.
  for (bool automatic : {false, true})
    for (const auto& t : tracks) {
      if (t.automatic != automatic) continue;
      if (std::find(seen.begin(), seen.end(), t.language) != seen.end()) continue;
      seen.push_back(t.language);
      Json j = Json::object();
      j["language"] = t.language;
      j["auto"] = t.automatic;
      out.push_back(std::move(j));
    }
  return out;
}

std::optional<CaptionTrack> choose_caption_track(const std::vector<CaptionTrack>& tracks,
                                                 const std::optional<std::string>& audio_language,
                                                 std::string_view video_title, std::string_view episode_title) {
  // The titles are only a last resort for the spoken language, used when the video names none and
  // does not have exactly one automatic track. The video's title is tried before the episode's.
  auto guess = guess_cjk_language(video_title);
  if (!guess) guess = guess_cjk_language(episode_title);
  std::optional<std::string> spoken;
  size_t automatic = std::count_if(tracks.begin(), tracks.end(), [](const CaptionTrack& t) { return t.automatic; });
  if (audio_language) {
    // The spoken language is settled from the strongest evidence down: the stated audio language,
    // then a lone automatic track, then the titles. With several automatic tracks none of them
    // singles out a language, so the titles decide.
    spoken = language_prefix(*audio_language);
  } else if (automatic == 1) {
    for (const auto& t : tracks)
      if (t.automatic) spoken = language_prefix(t.language);
  } else {
    spoken = guess;
  }
  auto first = [&](auto pred) -> std::optional<CaptionTrack> {
    for (const auto& t : tracks)
      if (pred(t)) return t;
    return std::nullopt;
  };
  if (spoken) {
    // Within a language a written track beats an automatic one, but the spoken language beats both
    // kinds of English. With written "en", a lone automatic "ja" and no stated audio language, the
    // automatic "ja" is chosen.
    if (auto t = first([&](const CaptionTrack& c) { return !c.automatic && language_prefix(c.language) == *spoken; })) return t;
    if (auto t = first([&](const CaptionTrack& c) { return c.automatic && language_prefix(c.language) == *spoken; })) return t;
  }
  if (auto t = first([](const CaptionTrack& c) { return !c.automatic && language_prefix(c.language) == "en"; })) return t;
  if (auto t = first([](const CaptionTrack& c) { return c.automatic && language_prefix(c.language) == "en"; })) return t;
  if (auto t = first([](const CaptionTrack& c) { return !c.automatic; })) return t;
  if (!tracks.empty()) return tracks.front();
  return std::nullopt;
}

// Gives each cue to one line by its midpoint and returns one slot per line, null where no cue
// landed. The lines must be sorted by start, since the search is binary.
std::vector<std::optional<std::string>> align_caption_cues(const std::vector<Segment>& lines,
                                                           const std::vector<Segment>& cues) {
  std::vector<std::optional<std::string>> slots(lines.size());
  if (lines.empty()) return slots;
  for (const auto& cue : cues) {
    double mid = (cue.start + cue.end) * 0.5;
    auto it = std::upper_bound(lines.begin(), lines.end(), mid, [](double m, const Segment& l) { return m < l.start; });
    size_t target = it == lines.begin() ? 0 : static_cast<size_t>(it - lines.begin()) - 1;
    // A cue may fall up to two seconds past its line's end; beyond that it belongs to a gap and is
    // dropped.
    if (mid > lines[target].end + 2.0) continue;
    std::string t = trim(cue.text);
    if (t.empty()) continue;
    // Cues sharing a line are joined in cue order without a space, which suits Chinese text.
    if (slots[target]) *slots[target] += t;
    else slots[target] = std::move(t);
  }
  return slots;
}

bool alignment_covers(const std::vector<std::optional<std::string>>& slots) {
  size_t filled = std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
  // Whole-number arithmetic keeps the 60 % limit exact: of 10 slots, 6 filled gives 60 >= 60 and
  // passes, 5 gives 50 and fails. An empty list passes as 0 >= 0, so callers must rule that out
  // themselves.
  return filled * 10 >= slots.size() * 6;
}

}  // namespace vernair
