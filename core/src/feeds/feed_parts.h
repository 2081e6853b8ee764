// The pieces of feed reading that its files share: the episodes a reading keeps, the
// mending of a document that is not well-formed, and the decoding of fetched bytes.
// Internal to feeds/: everything public is in feeds.h.
#pragma once

#include "feeds/feeds.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vernair::feed_parts {

void append_utf8(std::string& out, uint32_t cp);

// Whether the bytes are valid UTF-8 throughout.
bool valid_utf8(std::string_view bytes);

// UTF-8 text from bytes meant as UTF-8: each byte of an invalid sequence is read as the
// Windows-1252 character it is, as publishing tools that mix the two intend.
std::string utf8_or_windows1252(std::string_view bytes);

// "<short hash of show id>:<key>", 20 digits.
std::string episode_id(const std::string& show_id, const std::string& key);

// An iTunes duration: seconds, or "h:m:s" with any number of parts; none unless above 0.
std::optional<double> parse_duration(const std::optional<std::string>& text);

// The episodes kept: the `limit` newest by date, dated ones before undated ones and, among
// equal or missing dates, the earlier in the document. Feeds list their items newest first
// as often as oldest first, so every item is looked at; only the kept ones are held.
class NewestEpisodes {
 public:
  NewestEpisodes(std::string show_id, size_t limit) : show_id_(std::move(show_id)), limit_(limit) {}

  // Whether an item of this date would be kept (later items of the same date rank lower).
  bool would_keep(std::optional<long long> published) const;

  // Every readable item's key is claimed in document order, kept or not, so that a key of
  // one item never moves to another when the set of kept items changes.
  std::string claim_key(const std::string& key, const FeedEpisode& ep);

  void add(FeedEpisode ep, std::string key);

  // The kept episodes in document order.
  std::vector<FeedEpisode> take();

 private:
  struct Kept {
    FeedEpisode ep;
    size_t seq;
  };
  static bool ranks_above(const Kept& a, const Kept& b);

  std::string show_id_;
  size_t limit_;
  size_t seq_ = 0;
  std::vector<Kept> heap_;
  std::unordered_set<std::string> keys_;
};

// Where the document starts: byte-order marks and white space are skipped, and so is a
// line of text that a server printed before it.
std::string_view document_start(std::string_view text);

// The text (valid UTF-8: the reader has converted other bytes already) mended for a second
// reading in the parser's recovery mode.
std::string repair_markup(std::string_view text);

// A fetched feed's body as UTF-8 text.
std::string decode_feed_response(HttpResponse r);

}  // namespace vernair::feed_parts
