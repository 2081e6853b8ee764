// The maker's own sources: RSS-service sources (ordinary, mirrored podcasts and the maker's
// own podcast) and the deep-reading channel sites, turned into shows like any feed; mirrored
// episodes get their audio from the original feed by matching titles and times; and the
// reading of an episode's web page. The fetching functions block their thread: call them from
// tasks (command bodies), not from the blocking pool, which their concurrent requests use.
#pragma once

#include "base/app.h"
#include "base/common.h"
#include "feeds/feeds.h"
#include "library/library.h"
#include "net/net.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

// ---- Configuration (values in morvel_shows.cpp and the service table) ----

// The show kind of the maker's sources, and the author every such show carries.
inline constexpr const char* kMorvelKind = "morvel";
inline constexpr const char* kMorvelAuthor = "岚舟精读";

// The RSS service's origin (service "morvel-rss"), without a trailing slash.
std::string rss_service_origin();
// The maker's domain: a deep-reading channel site lives on "<label>.<domain>".
const std::string& site_domain();
// The labels of the maker's own service hosts; a URL under one of them is never a site.
const std::vector<std::string>& reserved_site_labels();
// The YouTube channel of the maker's own podcast (source "tidalquay").
const std::string& own_podcast_channel();
// The site URL of a channel label: "https://<label>.<domain>/" (service "morvel-site").
std::string channel_site_url(const std::string& label);
// Outside transcription site: links under this prefix name the episode's transcript.
const std::string& transcript_site_prefix();

// One row of the built-in table of featured shows.
struct FeaturedShow {
  std::string key;  // an RSS-service source id or a channel-site label
  std::string title;
  std::string artwork;
  std::optional<std::string> upstream_feed;  // mirror rows only
};
const std::vector<FeaturedShow>& featured_shows();
std::optional<std::string> featured_title(std::string_view key);
std::optional<std::string> featured_artwork(std::string_view key);
std::optional<std::string> featured_upstream_feed(std::string_view key);
// Replaces the table for the rest of the process (tests); an empty list restores the
// built-in rows.
void replace_featured_shows(std::vector<FeaturedShow> rows);

// ---- Fetching ----

// A show with its episodes, not yet stored.
struct FetchedShow {
  Show show;
  std::vector<Episode> episodes;
};

// The library records of a parsed feed (unplayed 0, progress 0, deep false).
FetchedShow fetched_from_feed(const ParsedFeed& feed);

// Fetches a show of any kind by feed URL and kind. Kind "morvel" reads the maker's RSS
// service or a deep-reading channel site; every other kind is fetch_feed's result. The
// only stored data are title translations in the translation cache (under the state's
// database lock, never held across a request). Throws Failure with the user-facing message.
FetchedShow fetch_morvel_source(AppState& state, const std::string& url, const std::string& kind,
                                const RequestOptions& opts = {});

// The source id of an RSS-service source URL (white space around it ignored), or none.
std::optional<std::string> match_morvel_source(std::string_view url);
// The label of a deep-reading channel site URL, or none (also under a reserved label).
std::optional<std::string> match_morvel_site(std::string_view url);

// The decoded content of the first <meta property|name="NAME" ... content="..."> tag, or
// none (also when it decodes to nothing).
std::optional<std::string> meta_content(std::string_view html, std::string_view name);
// An absolute href as is; else the base without trailing "/" joined with the href by one "/".
std::string join_site_url(std::string_view base, std::string_view href);

// A source-language title and its Chinese title, for the translation cache.
struct TitleTranslation {
  std::string text;
  std::string zh;
  bool operator==(const TitleTranslation&) const = default;
};

// The items of a channel site's data file as episodes (items without a text "s" or "t" are
// left out); Chinese titles are appended to `translations`.
std::vector<Episode> parse_reading_channel(const Json& items, const std::string& site_url,
                                           const std::string& show_id,
                                           std::vector<TitleTranslation>& translations);

// Writes the pairs to the translation cache ("zh-CN") in one transaction; failures are
// swallowed (a failing pair is skipped, a failing commit rolls everything back).
void store_title_translations(AppState& state, const std::vector<TitleTranslation>& translations);

// The videos of a YouTube channel feed, in feed order.
struct ChannelVideo {
  std::string video_id;
  std::optional<uint32_t> number;
  bool operator==(const ChannelVideo&) const = default;
};
std::vector<ChannelVideo> parse_channel_videos(std::string_view feed_xml);

// YouTube's thumbnail image of a video.
std::string youtube_thumbnail(const std::string& video_id);

// ---- Mirror shows and episode matching ----

// One episode of an original feed that has audio.
struct UpstreamEpisode {
  std::optional<long long> published;  // ms since the epoch
  std::optional<double> duration;
  std::string title;
  std::string audio_url;
  bool operator==(const UpstreamEpisode&) const = default;
};

// The original feed's episodes with audio, from the featured table's feed of the source or
// else the first hit of a directory search for the term. Never fails: empty on any failure.
std::vector<UpstreamEpisode> find_original_feed(const std::string& source_id, const std::string& term,
                                                const RequestOptions& opts = {});

// The RSS service's entries (at most the first 300 are read) as episodes; Chinese titles are
// appended to `translations`.
std::vector<Episode> mirror_episodes(const Json& entries, bool mirror, const std::vector<UpstreamEpisode>& upstream,
                                     const std::vector<ChannelVideo>& videos, const std::string& show_id,
                                     std::vector<TitleTranslation>& translations);

// The original episode of a mirrored title: the same title key; else, with a time, the best
// similar title within 36 hours (score at least 0.3) or the only episode within 12 hours;
// else a very similar title (score at least 0.8) at any time.
std::optional<UpstreamEpisode> match_original_episode(const std::vector<UpstreamEpisode>& upstream,
                                                      std::string_view title, std::optional<long long> published);

// Lower-cased letters and digits (any script) of a title, in order.
std::string title_key(std::string_view title);
// The distinct lower-cased words of at least three characters.
std::set<std::string> title_word_set(std::string_view title);
// Shared words over the smaller word set (0 when either is empty).
double title_similarity(std::string_view title, const UpstreamEpisode& upstream);
// The episodes, in order, published no farther than `hours` from the time (bound included).
std::vector<UpstreamEpisode> episodes_within_hours(const std::vector<UpstreamEpisode>& upstream, long long time,
                                                   long long hours);
// The number after "EP" or "#" in a title ("EP12", "ep 012", "#12"), or none.
std::optional<uint32_t> episode_number(std::string_view title);

// ---- Episode pages ----

// What an episode's web page offers.
struct EpisodePage {
  std::optional<std::string> audio;
  std::optional<std::string> deep_read;   // the close-reading article, HTML
  std::optional<std::string> transcript;  // plain text
  bool operator==(const EpisodePage&) const = default;
};

// Reads the parts out of a page's HTML.
EpisodePage parse_episode_page(std::string_view html);
// Fetches the page and reads it. Throws Failure with the shared client's message.
EpisodePage extract_episode_page(const std::string& url, const RequestOptions& opts = {});

// The inner HTML of the first div/article/section/pre whose class attribute holds the class
// name, up to its own closing tag; none when there is none or it is never closed.
std::optional<std::string> extract_class_block(std::string_view html, std::string_view class_name);

// The small Markdown subset of the maker's rewrites (paragraphs, h2/h3, lists, quotes, bold,
// links, code) as HTML, with &, < and > escaped.
std::string markdown_to_html(std::string_view text);

}  // namespace vernair
