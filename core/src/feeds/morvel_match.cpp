// Mirror shows: the RSS service's entries as episodes, and the pairing of mirrored entries
// with the original feed's episodes (by title, then by similar title near the same time).
#include "feeds/morvel.h"

#include "base/model.h"
#include "base/services.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace vernair {

namespace {

// Code points of a UTF-8 text (invalid bytes become U+FFFD).
std::vector<UChar32> code_points(std::string_view s) {
  // U8_NEXT moves i past at least one byte and gives a negative value for a malformed sequence, so
  // the loop ends on any input and bad bytes stay visible as a character that is neither letter
  // nor digit.
  std::vector<UChar32> out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// Four bytes hold any code point in UTF-8. A value that cannot be encoded, such as a surrogate,
// sets err and adds nothing.
void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(buf, len, 4, c, err);
  if (!err) out.append(buf, static_cast<size_t>(len));
}

// Letters and digits of any script: the Alphabetic property or a number category.
bool is_alnum(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// A word character for word boundaries: letters of any script (CJK included), marks,
// decimal digits, connector punctuation and the joiners.
bool is_word(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  auto t = u_charType(c);
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK ||
         t == U_DECIMAL_DIGIT_NUMBER || t == U_CONNECTOR_PUNCTUATION;
}

bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Accepts decimal digits of any script; episode_number sorts out the non-ASCII ones itself.
bool is_digit(UChar32 c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

// Does not check that obj is an object; mirror_episodes has done so for each entry before it asks.
std::optional<std::string> text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An integer that fits a signed 64-bit number; fractions and anything else give none.
std::optional<long long> int64_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Unsigned values are tested first because those above 9223372036854775807 would turn negative
  // in the cast; they give none instead.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (it->is_number_integer()) return it->get<long long>();
  return std::nullopt;
}

// Highest score, ties going to the later episode.
std::optional<std::pair<size_t, double>> best_by_similarity(const std::vector<UpstreamEpisode>& eps,
                                                            std::string_view title) {
  // Empty only for an empty list. When no title shares a word the last episode is returned with
  // score 0, so callers must test the score before using it.
  std::optional<std::pair<size_t, double>> best;
  for (size_t i = 0; i < eps.size(); ++i) {
    double s = title_similarity(title, eps[i]);
    if (!best || s >= best->second) best = {i, s};
  }
  return best;
}

}  // namespace

// Drops spaces, punctuation and case, so "EP 12: Foo-Bar!" and "ep12 foo bar" both become
// "ep12foobar" and count as the same title.
std::string title_key(std::string_view title) {
  std::string out;
  for (UChar32 c : code_points(to_lower_unicode(title)))
    if (is_alnum(c)) append_utf8(out, c);
  return out;
}

std::set<std::string> title_word_set(std::string_view title) {
  std::set<std::string> words;
  std::string piece;
  size_t chars = 0;
  auto flush = [&] {
    // The length is counted in code points, not bytes, so a two-character Chinese word is dropped
    // although it takes six bytes. "The AI of Rust 101" leaves "the", "rust" and "101".
    if (chars >= 3) words.insert(piece);
    piece.clear();
    chars = 0;
  };
  for (UChar32 c : code_points(to_lower_unicode(title))) {
    if (is_alnum(c)) {
      append_utf8(piece, c);
      ++chars;
    } else {
      flush();
    }
  }
  // The last word has no separator after it and would be lost without this call.
  flush();
  return words;
}

double title_similarity(std::string_view title, const UpstreamEpisode& upstream) {
  auto a = title_word_set(title);
  auto b = title_word_set(upstream.title);
  if (a.empty() || b.empty()) return 0;
  size_t shared = 0;
  for (const auto& w : a) shared += b.count(w);
  // Dividing by the smaller set lets a shortened title score fully: "Rust Compilers" against
  // "Building Fast Rust Compilers" shares 2 of 2 words and gives 1.0. Both sets are known to be
  // non-empty here, so the divisor is not zero.
  return static_cast<double>(shared) / static_cast<double>(std::min(a.size(), b.size()));
}

std::vector<UpstreamEpisode> episodes_within_hours(const std::vector<UpstreamEpisode>& upstream, long long time,
                                                   long long hours) {
  std::vector<UpstreamEpisode> out;
  const long long window = hours * 3600000LL;
  for (const auto& e : upstream) {
    // An episode without a time is never near; it can still be paired by title in
    // match_original_episode.
    if (!e.published) continue;
    // Compared without overflow for times far apart.
    long long hi = std::max(*e.published, time), lo = std::min(*e.published, time);
    // With lo negative, hi - lo could exceed the largest value. The test is rearranged so that it
    // cannot overflow itself, and a distance that large is outside the window anyway.
    if (lo < 0 && hi > std::numeric_limits<long long>::max() + lo) continue;
    if (hi - lo <= window) out.push_back(e);
  }
  return out;
}

// Runs from the strongest evidence to the weakest, and the order matters: an equal title wins
// whatever the dates say, and the looser score of 0.3 is accepted only because the times agree as
// well. Without a time only the title steps apply.
std::optional<UpstreamEpisode> match_original_episode(const std::vector<UpstreamEpisode>& upstream,
                                                      std::string_view title, std::optional<long long> published) {
  const std::string key = title_key(title);
  for (const auto& e : upstream)
    if (title_key(e.title) == key) return e;
  if (published) {
    auto near = episodes_within_hours(upstream, *published, 36);
    auto best = best_by_similarity(near, title);
    // With three words in the smaller set one shared word is enough (0.33); with four it is not
    // (0.25). The index belongs to near, not to upstream.
    if (best && best->second >= 0.3) return near[best->first];
    auto close = episodes_within_hours(upstream, *published, 12);
    // Here the time alone decides, so it must point to a single episode; with two or more in the
    // window there is no telling which, and the search goes on.
    if (close.size() == 1) return close.front();
  }
  auto best = best_by_similarity(upstream, title);
  // Without support from the time nearly all words must agree: 4 of 5 passes (0.8), 3 of 4 does
  // not (0.75).
  if (best && best->second >= 0.8) return upstream[best->first];
  return std::nullopt;
}

std::optional<uint32_t> episode_number(std::string_view title) {
  // "EP" at a word boundary or "#", white space, leading zeros, then 1-4 digits ending at a
  // word boundary. Boundaries treat CJK characters as word characters, so "第EP12期" has none.
  const auto cs = code_points(title);
  const size_t n = cs.size();
  // True where a word character meets a non-word character or an end of the text. Both ends are
  // guarded, so i may be 0 or n.
  auto boundary = [&](size_t i) {
    bool before = i > 0 && is_word(cs[i - 1]);
    bool after = i < n && is_word(cs[i]);
    return before != after;
  };
  for (size_t start = 0; start < n; ++start) {
    size_t p = start;
    // The boundary keeps "ep" inside a word from counting, as in "deep 12". A "#" needs none, so
    // "Room#5" gives 5.
    if ((cs[p] == 'e' || cs[p] == 'E') && p + 1 < n && (cs[p + 1] == 'p' || cs[p + 1] == 'P') && boundary(p)) {
      p += 2;
    } else if (cs[p] == '#') {
      p += 1;
    } else {
      continue;
    }
    while (p < n && is_space(cs[p])) ++p;
    // Zeros are skipped apart from the four-digit limit, so "EP00012" still gives 12.
    size_t zeros = 0;
    while (p + zeros < n && cs[p + zeros] == '0') ++zeros;
    // Greedy first, then give back: fewer zeros, then fewer digits.
    for (size_t z = zeros + 1; z-- > 0;) {
      // For "EP012" the first try skips the zero and reads 12. For "EP0" skipping it leaves no
      // digit, so the next round gives the zero back and the result is 0.
      size_t d0 = p + z, digits = 0;
      while (d0 + digits < n && digits < 4 && is_digit(cs[d0 + digits])) ++digits;
      for (size_t len = digits; len >= 1; --len) {
        // A number must not stop in the middle of a longer run: for "#12345" four digits are read,
        // but no boundary follows them or any shorter part, so this "#" gives nothing and the scan
        // moves on.
        if (!boundary(d0 + len)) continue;
        uint32_t v = 0;
        for (size_t k = d0; k < d0 + len; ++k) {
          // A digit of another script ends the whole search with none, even if a usable number
          // follows later in the title.
          if (cs[k] < '0' || cs[k] > '9') return std::nullopt;
          v = v * 10 + static_cast<uint32_t>(cs[k] - '0');
        }
        return v;
      }
    }
  }
  return std::nullopt;
}

std::vector<UpstreamEpisode> find_original_feed(const std::string& source_id, const std::string& term,
                                                const RequestOptions& opts) {
  try {
    auto feed_url = featured_upstream_feed(source_id);
    // The table's feed wins and the term is then not used, which is why fetch_rss_source can pass
    // an empty one for a source it has found there.
    if (!feed_url) {
      auto hits = search_directory(term, "US", opts);
      if (hits.empty()) return {};
      feed_url = hits.front().feed_url;
    }
    RequestOptions o = opts;
    // A limit of 0 counts as not set. The caller may ask for less than the feed maximum but not
    // for more.
    if (o.max_body == 0 || o.max_body > kMaxFeedBytes) o.max_body = kMaxFeedBytes;
    auto r = get_with_retry(*feed_url, o);
    auto type = r.headers.find("content-type");
    // Parsed without an item limit, because a mirrored entry may belong to an episode far back in
    // the original feed.
    auto parsed = parse_feed(decode_feed_body(r.body, type == r.headers.end() ? "" : type->second), *feed_url,
                             kNoItemLimit);
    std::vector<UpstreamEpisode> out;
    for (const auto& e : parsed.episodes)
      if (e.audio_url) out.push_back({e.published, e.duration, e.title, *e.audio_url});
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<Episode> mirror_episodes(const Json& entries, bool mirror, const std::vector<UpstreamEpisode>& upstream,
                                     const std::vector<ChannelVideo>& videos, const std::string& show_id,
                                     std::vector<TitleTranslation>& translations) {
  std::vector<Episode> out;
  if (!entries.is_array()) return out;
  const std::string& prefix = transcript_site_prefix();
  size_t taken = 0;
  for (const auto& entry : entries) {
    // Counts entries before any check, so skipped ones use up the limit as well.
    if (taken++ >= kFeedItemLimit) break;
    if (!entry.is_object()) continue;
    auto id = text_member(entry, "id");
    auto title = text_member(entry, "title");
    if (!id || !title) continue;
    if (auto zh = text_member(entry, "titleZh"); zh && !zh->empty() && *zh != *title)
      translations.push_back({*title, *zh});

    Episode ep;
    ep.link = text_member(entry, "link");
    ep.published = int64_member(entry, "publishedTs");
    auto audio = entry.find("audio");
    // The entry's own audio comes first. Only without it is the original feed searched, and only
    // that path sets a duration.
    if (audio != entry.end() && audio->is_object() && audio->contains("url") && (*audio)["url"].is_string()) {
      ep.audio_url = (*audio)["url"].get<std::string>();
    } else if (auto m = match_original_episode(upstream, *title, ep.published)) {
      ep.audio_url = m->audio_url;
      ep.duration = m->duration;
    }
    // A video named by the link is preferred; the episode number is a fallback and takes the first
    // video in feed order with the same number. Since num holds a value here, videos without a
    // number cannot match.
    if (ep.link) ep.video_id = youtube_video_id(*ep.link);
    if (!ep.video_id) {
      if (auto num = episode_number(*title)) {
        for (const auto& v : videos)
          if (v.number == num) {
            ep.video_id = v.video_id;
            break;
          }
      }
    }
    // An ordinary entry with neither audio nor video is left out, while a mirrored one stays even
    // so.
    if (!ep.audio_url && !ep.video_id && !mirror) continue;
    // Only a link that begins with the transcript site's prefix gives a transcript address; what
    // follows the prefix becomes the episode's part of the path.
    if (mirror && ep.link && ep.link->size() >= prefix.size() && ep.link->compare(0, prefix.size(), prefix) == 0)
      ep.transcript_url =
          service_base("morvel-transcripts") + "/quillnest/v1/episodes/" + ep.link->substr(prefix.size()) + "/transcript";
    // Hashed from the show and the service's entry id, so an episode keeps its id when its title
    // or audio match changes between fetches.
    ep.id = short_hash(show_id + ":" + *id, 20);
    ep.show_id = show_id;
    ep.guid = *id;
    ep.title = *title;
    if (auto image = text_member(entry, "image")) ep.cover = image;
    else if (ep.video_id) ep.cover = youtube_thumbnail(*ep.video_id);
    ep.notes = text_member(entry, "summary");
    // Set by the kind of source alone, so a mirrored episode carries this type even when it got no
    // transcript address above.
    ep.transcript_type = mirror ? "quillnest" : "morvel-rss";
    auto ready = entry.find("rewriteReady");
    // Only the boolean true counts; a missing value, a number or a text leaves the episode not
    // deep.
    ep.deep = ready != entry.end() && ready->is_boolean() && ready->get<bool>();
    out.push_back(std::move(ep));
  }
  return out;
}

}  // namespace vernair
