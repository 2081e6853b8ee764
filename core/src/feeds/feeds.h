// Feed reading: RSS 2.0 and Atom feeds (YouTube channel and playlist feeds among them), the
// Chinese podcast platform's show and episode pages, and Apple's podcast directory search.
// Everything here fetches and parses; nothing is stored. The fetching functions block their
// thread (they go through net.h): call them from tasks.
#pragma once

#include "base/common.h"
#include "net/net.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

// A show as read from its source, before the library stores it. The library's `Show` adds
// only the unplayed count (0 for a fetched show).
struct FeedShow {
  std::string id;    // short_hash of the feed URL, 16 digits
  std::string kind;  // "podcast", "youtube" or "xiaoyuzhou"
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> cover;
  std::string feed_url;
  std::optional<std::string> link;
  std::optional<std::string> description;
  long long updated_at = 0;  // ms since the epoch: when this record was built
  bool operator==(const FeedShow&) const = default;
};

// An episode as read from its source. The library's `Episode` adds progress (0),
// has_transcript (false), show_title (none) and deep (false).
struct FeedEpisode {
  std::string id;       // short_hash of "<show id>:<guid>", 20 digits
  std::string show_id;
  std::string guid;     // the item's key
  std::string title;
  std::optional<long long> published;  // ms since the epoch
  std::optional<double> duration;      // seconds
  std::optional<std::string> audio_url;
  std::optional<std::string> video_id;
  std::optional<std::string> link;
  std::optional<std::string> cover;
  std::optional<std::string> notes;  // HTML as the source gave it
  std::optional<std::string> transcript_url;
  std::optional<std::string> transcript_type;
  bool operator==(const FeedEpisode&) const = default;
};

// A show with its episodes in document order.
struct ParsedFeed {
  FeedShow show;
  std::vector<FeedEpisode> episodes;
};

// Item limits for parse_feed: how many episodes are kept, the newest by date.
inline constexpr size_t kNoItemLimit = std::numeric_limits<size_t>::max();
inline constexpr size_t kFeedItemLimit = 300;

// Feeds larger than this are refused before parsing (and not downloaded past it).
inline constexpr size_t kMaxFeedBytes = kDefaultMaxBody;

// The show kind of the Chinese podcast platform.
inline constexpr const char* kPlatformKind = "xiaoyuzhou";

// Parses an RSS (2.0, 1.0, 0.9x) or Atom (1.0, 0.3) document (UTF-8, bytes that are not
// read as Windows-1252; an encoding declaration inside is ignored; white space, byte-order
// marks and a server's warning text before it are skipped), read as a stream. Keeps the
// item_limit newest episodes by date (undated ones last, document order among equals), in
// document order. A document that is not well-formed is mended (HTML left unbalanced in a
// text element becomes its text, an item never closed is closed, attributes are quoted and
// kept once) and read again in the parser's recovery mode; items still broken are skipped.
// Throws Failure: "订阅源格式错误：…" for text that is hostile (external entities, entity
// expansion past the parser's limits, excessive depth, over kMaxFeedBytes) or that yields no
// readable item when not well-formed; "不是 RSS 订阅源" for a well-formed non-Atom document
// without a channel.
ParsedFeed parse_feed(std::string_view text, const std::string& feed_url, size_t item_limit,
                      long long now_ms = now_millis());

// RFC 2822 date-time (obsolete forms and zone names included, UTC and other common zone
// names, full month and weekday names, a weekday without its comma, a one-digit hour, a
// zone "+00:00" or "GMT+0000", a date without a time; a wrong weekday is ignored), else
// RFC 3339 and its ISO 8601 neighbours (no seconds, "+0000", a date alone); a time without
// a zone or with an ambiguous zone name gives none. ms since the epoch (UTC), or none.
std::optional<long long> parse_rfc2822_date(std::string_view text);

// Decodes numeric character references and &quot; &apos; &lt; &gt; &nbsp; &amp; (in that
// order); everything else, tags included, stays.
std::string html_to_text(std::string_view text);

// Decodes, in one pass, numeric character references (those naming no character are
// removed, as by html_to_text) and every named reference HTML defines; unknown names stay.
std::string decode_html_references(std::string_view text);

// The 11-character YouTube video id of a watch, shorts, live, embed or short link.
std::optional<std::string> youtube_video_id(std::string_view text);

// Turns the bytes of a fetched feed into UTF-8: a byte-order mark first, UTF-16 when the
// first bytes show it, bytes that are valid UTF-8 as UTF-8 whatever the labels say, else the
// charset of the Content-Type value, then the XML declaration's encoding, else UTF-8 with
// invalid bytes read as Windows-1252. Labels are read as the shared client reads them
// (GB2312 and GBK as GB18030).
std::string decode_feed_body(std::string_view bytes, std::string_view content_type);

// Fetches and parses a show of any kind but the maker's own: "xiaoyuzhou" reads the
// platform's show page, every other kind is a feed (at most kFeedItemLimit items examined).
// Network failures are the shared client's messages.
ParsedFeed fetch_feed(const std::string& url, const std::string& kind, const RequestOptions& opts = {});

// The platform's page addresses.
std::string platform_show_url(const std::string& pid);
std::string platform_episode_url(const std::string& eid);

// The JSON embedded in a platform page's __NEXT_DATA__ script.
// Throws Failure "小宇宙页面结构变化，读取失败" or the JSON reader's error text.
Json extract_next_data(std::string_view page);

// One episode item of the platform's page data, or none without a text "eid".
std::optional<FeedEpisode> parse_feed_items(const Json& item, const std::string& show_id);

// A platform show page (any form of its URL) with all its episodes; the show's id and feed
// URL come from the clean page URL. Throws Failure ("没有找到小宇宙节目", …).
ParsedFeed parse_platform_show_page(const std::string& url, const RequestOptions& opts = {},
                                    long long now_ms = now_millis());

// A platform episode page as one episode of the pseudo-show "single".
// Throws Failure ("没有找到这集节目", …).
FeedEpisode fetch_platform_episode(const std::string& url, const RequestOptions& opts = {});

// One hit of the podcast directory.
struct DirectoryResult {
  std::string title;
  std::string author;
  std::optional<std::string> cover;
  std::string feed_url;
  std::optional<std::string> genre;
  std::optional<long long> episodes;
  bool operator==(const DirectoryResult&) const = default;
};

// {title, author, cover, feedUrl, genre, episodes}, absent values as null.
Json directory_result_json(const DirectoryResult& r);

// A directory hit, or none without a text title or feed URL.
std::optional<DirectoryResult> parse_directory_result(const Json& hit);

// Apple's podcast search (at most 25 hits, in the directory's order).
std::vector<DirectoryResult> search_directory(const std::string& term, const std::string& country,
                                              const RequestOptions& opts = {});

// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string percent_encode(std::string_view text);

}  // namespace vernair
