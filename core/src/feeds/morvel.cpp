// Fetching the maker's sources: RSS-service sources read page by page from its JSON
// interface, and deep-reading channel sites read from their compact episode list.
#include "feeds/morvel.h"

#include "library/lib.h"
#include "base/model.h"
#include "base/runtime.h"
#include "base/services.h"

#include <re2/re2.h>

#include <future>

namespace vernair {

namespace {

// Turns a source address into a show with its episodes. fetch_morvel_source picks the path: an
// ordinary feed is only copied into library records, an RSS-service source goes to
// fetch_rss_source, and a channel site to fetch_channel_site. Both of these start their requests
// side by side, wait for them to finish, then build the show from the replies and pass the title
// pairs gathered on the way to store_title_translations. That write comes last, so the database is
// not held while a request runs. Failures of the main data throw, while extras such as videos, the
// site's front page or cached titles are dropped quietly.
constexpr size_t kEntryPageLimit = 3;
const char* const kOwnPodcastSource = "tidalquay";
const char* const kMirrorPrefix = "quillnest-";

// The result points at the caller's bytes without copying them, so the text must outlive its use.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// A missing key, a value of another type and a parent that is no object all give none, so callers
// can probe outside JSON without checking its shape first.
std::optional<std::string> text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "https://host:port/path" -> "host:port"
std::string authority_of(const std::string& origin) {
  auto s = origin.find("://");
  std::string rest = s == std::string::npos ? origin : origin.substr(s + 3);
  return rest.substr(0, rest.find('/'));
}

// Used for the host named in an error message. An IPv6 host keeps its brackets, because cutting at
// the first colon would split it: "[::1]:8080" gives "[::1]", while "localhost:8080" gives
// "localhost".
std::string host_name_of(const std::string& origin) {
  std::string a = authority_of(origin);
  if (!a.empty() && a.front() == '[') return a.substr(0, a.find(']') + 1);
  return a.substr(0, a.find(':'));
}

// Milliseconds of 12:00 UTC on a "%Y-%m-%d" date, or none unless the whole text is one.
std::optional<long long> noon_of_date(const std::string& s) {
  // Single-digit months and days pass, as in "2024-3-1", but a date followed by a time does not.
  static const RE2 re(R"(([0-9]{1,4})-([0-9]{1,2})-([0-9]{1,2}))");
  int y = 0, m = 0, d = 0;
  if (!RE2::FullMatch(s, re, &y, &m, &d)) return std::nullopt;
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  // The extra day applies to February of a leap year only: 2024-02-29 passes and 2023-02-29 gives
  // none.
  if (d > month_days[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  // Days since 1970-01-01 of a civil date.
  long long yy = m <= 2 ? y - 1 : y;
  // Rounds down to the 400-year era even when yy is -1, which happens for January and February of
  // year 0; plain division would round towards zero.
  long long era = (yy >= 0 ? yy : yy - 399) / 400;
  long long yoe = yy - era * 400;
  // Counts days from 1 March, which puts the leap day at the end of the counted year. For
  // 2024-03-01 doy is 0, doe is 24 * 365 + 6 = 8766, and days is 5 * 146097 + 8766 - 719468 =
  // 19783.
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long long days = era * 146097 + doe - 719468;
  return days * 86400000LL + 43200000LL;
}

// The service is asked for its whole source list, which is then searched for the id. An unknown id
// and a reply without a "sources" array end in the same failure.
Json fetch_source_record(const std::string& origin, const std::string& id, const RequestOptions& opts) {
  Json list = fetch_http_body(origin + "/api/sources", opts);
  if (list.is_object()) {
    auto it = list.find("sources");
    if (it != list.end() && it->is_array())
      for (const auto& src : *it)
        if (text_member(src, "id") == id) return src;
  }
  fail(host_name_of(origin) + " 上没有这个频道");
}

// Up to three pages of 100 entries, following the cursor while the service says there is more.
Json fetch_entries(const std::string& origin, const std::string& id, const RequestOptions& opts) {
  Json collected = Json::array();
  std::string cursor;
  for (size_t page = 0; page < kEntryPageLimit; ++page) {
    // The id goes into the path as it stands: match_morvel_source lets through only letters,
    // digits, "_" and "-". The cursor comes from the service and can hold anything, so it is
    // encoded.
    std::string url = origin + "/api/sources/" + id + "/entries?limit=100";
    if (!cursor.empty()) url += "&cursor=" + percent_encode(cursor);
    Json reply = fetch_http_body(url, opts);
    // An odd reply ends the paging but keeps the entries of earlier pages. A request that throws
    // loses them all, since nothing here catches it.
    if (!reply.is_object()) break;
    if (auto it = reply.find("entries"); it != reply.end() && it->is_array())
      for (const auto& e : *it) collected.push_back(e);
    if (collected.size() >= kFeedItemLimit) break;
    auto next = text_member(reply, "nextCursor");
    auto more = reply.find("hasMore");
    // Going on needs both a non-empty cursor and a "hasMore" that is the boolean true. Without a
    // new cursor the next round would ask for the same page again.
    if (!next || next->empty() || more == reply.end() || !more->is_boolean() || !more->get<bool>()) break;
    cursor = *next;
  }
  return collected;
}

// The videos only add video ids to the maker's podcast, so a failure gives an empty list and the
// episodes are built without them.
std::vector<ChannelVideo> fetch_channel_videos(const RequestOptions& opts) {
  try {
    return parse_channel_videos(
        fetch_with_retry(service_base("youtube") + "/feeds/videos.xml?channel_id=" + own_podcast_channel(), opts));
  } catch (const std::exception&) {
    return {};
  }
}

// Combines the source record, its entries, the original feed for mirrors and the channel's videos
// for the one own podcast. The record and the entries are required and their failures reach the
// caller; the other two come back empty when they fail.
FetchedShow fetch_rss_source(AppState& state, const std::string& id, const RequestOptions& opts) {
  const std::string origin = rss_service_origin();
  const bool mirror = id.rfind(kMirrorPrefix, 0) == 0;
  // Decides when the original feed can be fetched. With a feed in the featured table it joins the
  // parallel requests; otherwise the search has to wait for the source's name.
  const bool upstream_known = mirror && featured_upstream_feed(id).has_value();

  // The four requests run together; each keeps its own retries.
  auto source = runtime::spawn_blocking([=] { return fetch_source_record(origin, id, opts); });
  // The lambdas capture by value, so each task works on its own copy of the origin, id and
  // options.
  auto entries = runtime::spawn_blocking([=] { return fetch_entries(origin, id, opts); });
  auto upstream_f = runtime::spawn_blocking([=] {
    return upstream_known ? find_original_feed(id, "", opts) : std::vector<UpstreamEpisode>{};
  });
  auto videos_f = runtime::spawn_blocking(
      [=] { return id == kOwnPodcastSource ? fetch_channel_videos(opts) : std::vector<ChannelVideo>{}; });
  // Waits for all four before the first get, since get rethrows a task's failure and would
  // otherwise leave this function while the other requests are still running.
  source.wait();
  entries.wait();
  upstream_f.wait();
  videos_f.wait();

  // Read first, so when both required requests failed the user sees the failure of the source
  // record.
  Json src = source.get();
  Json items = entries.get();
  auto upstream = upstream_f.get();
  auto videos = videos_f.get();

  std::string plain = replace_all(text_member(src, "name").value_or(id), " · 文稿", "");
  // Checked before the directory search below, which would be wasted on a source without entries.
  if (items.empty()) fail("这个频道还没有节目");
  // Without a known feed the directory is searched by the title, known only now.
  if (mirror && !upstream_known) upstream = find_original_feed(id, plain, opts);

  Show show;
  // Built from the configured origin even when the given URL named the built-in host. The show id
  // is a hash of this address and the episode ids are hashed from the show id, so changing its
  // form would give the same source new ids.
  show.feed_url = origin + "/sources/" + id;
  show.id = short_hash(show.feed_url, 16);
  std::vector<TitleTranslation> translations;
  auto episodes = mirror_episodes(items, mirror, upstream, videos, show.id, translations);

  show.kind = kMorvelKind;
  show.title = featured_title(id).value_or(plain);
  show.author = kMorvelAuthor;
  show.cover = featured_artwork(id);
  // Without featured artwork the show borrows the cover of the first episode that has one.
  if (!show.cover)
    for (const auto& e : episodes)
      if (e.cover) {
        show.cover = e.cover;
        break;
      }
  show.link = text_member(src, "siteUrl");
  show.description = text_member(src, "description");
  show.updated_at = now_millis();
  store_title_translations(state, translations);
  return {std::move(show), std::move(episodes)};
}

// The episode list is required, the front page is not: with an empty page each lookup below finds
// nothing and the next fallback applies.
FetchedShow fetch_channel_site(AppState& state, const std::string& label, const RequestOptions& opts) {
  const std::string site = channel_site_url(label);
  auto page_f = runtime::spawn_blocking([=]() -> std::string {
    try {
      return fetch_with_retry(site, opts);
    } catch (const std::exception&) {
      return "";  // the page only adds a name, a cover and a description
    }
  });
  // Relies on the site address ending in "/", as the episode links in parse_reading_channel do.
  auto data_f = runtime::spawn_blocking([=] { return fetch_with_retry(site + "data/episodes.json", opts); });
  page_f.wait();
  data_f.wait();
  const std::string page = page_f.get();
  const std::string data = data_f.get();

  Json parsed;
  try {
    parsed = parse_outside_json(data);
  } catch (const JsonTextError&) {
    fail("精读频道数据格式不对");
  }
  // Starts as an empty array, so a missing "episodes", one of the wrong type and an empty one all
  // meet the same check below.
  Json items = Json::array();
  if (parsed.is_object())
    if (auto it = parsed.find("episodes"); it != parsed.end() && it->is_array()) items = *it;
  if (items.empty()) fail("这个精读频道还没有节目");

  std::optional<std::string> site_name = meta_content(page, "og:site_name");
  if (!site_name) site_name = meta_content(page, "og:title");
  // The name is sought in og:site_name, then og:title, then the title element, and at last the
  // host name stands in, so site_name is set from here on.
  if (!site_name) {
    static const RE2 title_re("<title>([^<]+)</title>");
    std::string t;
    if (RE2::PartialMatch(page, title_re, &t)) site_name = html_to_text(t);
  }
  if (!site_name) site_name = label + "." + site_domain();

  Show show;
  show.id = short_hash(site, 16);
  show.kind = kMorvelKind;
  // Keeps the part before the first " · ", so "Name · Tagline" becomes "Name". Without the
  // separator find gives npos and substr returns the whole text.
  show.title = featured_title(label).value_or(trim(site_name->substr(0, site_name->find(" · "))));
  show.author = kMorvelAuthor;
  show.cover = featured_artwork(label);
  if (!show.cover)
    if (auto img = meta_content(page, "og:image")) show.cover = join_site_url(site, *img);
  show.feed_url = site;
  show.link = site;
  show.description = meta_content(page, "description");
  if (!show.description) show.description = meta_content(page, "og:description");
  show.updated_at = now_millis();

  std::vector<TitleTranslation> translations;
  auto episodes = parse_reading_channel(items, site, show.id, translations);
  store_title_translations(state, translations);
  return {std::move(show), std::move(episodes)};
}

}  // namespace

std::optional<std::string> match_morvel_source(std::string_view url) {
  // Published addresses (the interface's catalogue) name the built-in host; they are still
  // sources when the service is pointed elsewhere, and are fetched from the configured base.
  std::string t = trim(url);
  for (const std::string& origin : {rss_service_origin(), service_builtin_base("morvel-rss")}) {
    const auto scheme = origin.find("://");
    const std::string host_and_path = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
    // The host is quoted so that its dots match only dots. The pattern is tied to both ends of the
    // text, so a longer path or a query string gives no match.
    const RE2 re("^https?://" + RE2::QuoteMeta(host_and_path) + "/sources/([A-Za-z0-9_-]+)/?$");
    std::string id;
    if (RE2::PartialMatch(t, re, &id)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> match_morvel_site(std::string_view url) {
  // The label holds no dot, so a deeper subdomain does not match, and the domain must be followed
  // by "/" or the end, which rules out a longer host that merely starts with it.
  const RE2 re("^https?://([a-z0-9-]+)\\." + RE2::QuoteMeta(site_domain()) + "(?:/|$)");
  std::string label;
  if (!RE2::PartialMatch(piece(url), re, &label)) return std::nullopt;
  for (const auto& r : reserved_site_labels())
    if (r == label) return std::nullopt;
  return label;
}

std::optional<std::string> meta_content(std::string_view html, std::string_view name) {
  // Matches only tags that write property or name before content, both in double quotes. The name
  // becomes part of the pattern unquoted, so it should be plain text such as "og:image".
  const RE2 re("<meta[^>]+(?:property|name)=\"" + std::string(name) + "\"[^>]+content=\"([^\"]*)\"");
  if (!re.ok()) return std::nullopt;
  std::string v;
  if (!RE2::PartialMatch(piece(html), re, &v)) return std::nullopt;
  v = html_to_text(v);
  if (v.empty()) return std::nullopt;
  return v;
}

std::string join_site_url(std::string_view base, std::string_view href) {
  if (href.size() > 3 && href.substr(0, 4) == "http") return std::string(href);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (href.empty() || href.front() != '/') out += '/';
  out += href;
  return out;
}

std::vector<Episode> parse_reading_channel(const Json& items, const std::string& site_url,
                                           const std::string& show_id,
                                           std::vector<TitleTranslation>& translations) {
  std::vector<Episode> out;
  if (!items.is_array()) return out;
  size_t taken = 0;
  for (const auto& item : items) {
    // Counts items looked at, so those skipped below use up the limit too.
    if (taken++ >= kFeedItemLimit) break;
    auto slug = text_member(item, "s");
    auto title = text_member(item, "t");
    if (!slug || !title) continue;
    // A Chinese title equal to the original is no translation and is not kept.
    if (auto zh = text_member(item, "zh"); zh && !zh->empty() && *zh != *title) translations.push_back({*title, *zh});
    Episode ep;
    auto u = text_member(item, "u");
    // The fallback address appends straight to site_url, which must therefore end in "/".
    ep.link = u ? join_site_url(site_url, *u) : site_url + "ep/" + *slug + "/";
    if (auto d = text_member(item, "d")) ep.published = noon_of_date(*d);
    // YouTube video ids have 11 characters; a value of another length is ignored, and so gives no
    // thumbnail below either.
    if (auto y = text_member(item, "y"); y && y->size() == 11) ep.video_id = y;
    // Derived from the show and the slug alone, so a changed title or date leaves the episode's id
    // as it was.
    ep.id = short_hash(show_id + ":" + *slug, 20);
    ep.show_id = show_id;
    ep.guid = *slug;
    ep.title = *title;
    // Calling find on the item is fine here: the slug and title found above prove that it is an
    // object.
    if (auto du = item.find("du"); du != item.end() && du->is_number()) ep.duration = du->get<double>();
    if (auto c = text_member(item, "c")) ep.cover = join_site_url(site_url, *c);
    else if (ep.video_id) ep.cover = youtube_thumbnail(*ep.video_id);
    ep.notes = text_member(item, "ds");
    ep.transcript_type = kMorvelKind;
    ep.deep = true;
    out.push_back(std::move(ep));
  }
  return out;
}

void store_title_translations(AppState& state, const std::vector<TitleTranslation>& translations) {
  if (translations.empty()) return;
  try {
    state.with_db([&](Db& db) {
      // One transaction spares a commit for each title. If it cannot start, nothing is written.
      if (sqlite3_exec(db.raw(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return;
      for (const auto& t : translations) {
        try {
          tr_cache_put(db, tr_cache_key("zh-CN", t.text), t.zh);
        } catch (const std::exception&) {
          // one bad row does not cost the others
        }
      }
      // A failed COMMIT can leave the transaction open, which would make the next BEGIN on this
      // connection fail; the ROLLBACK closes it.
      if (sqlite3_exec(db.raw(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(db.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    });
  } catch (const std::exception&) {
    // The cache is a convenience; the fetch stands without it.
  }
}

std::vector<ChannelVideo> parse_channel_videos(std::string_view feed_xml) {
  // Pairs each video id with the first title after it. The lazy ".*?" stops it from running on to
  // a later entry's title, and the channel's own title, standing before the first id, is not
  // picked up.
  static const RE2 re(R"((?s)<yt:videoId>\s*([^<]+?)\s*</yt:videoId>.*?<title>([^<]*)</title>)");
  std::vector<ChannelVideo> out;
  re2::StringPiece input = piece(feed_xml);
  std::string id, title;
  while (RE2::FindAndConsume(&input, re, &id, &title)) out.push_back({trim(id), episode_number(title)});
  return out;
}

FetchedShow fetched_from_feed(const ParsedFeed& feed) {
  FetchedShow out;
  const FeedShow& s = feed.show;
  // Filled by position, so the values must follow the order of Show's fields; the closing 0 is the
  // unplayed count.
  out.show = Show{s.id, s.kind, s.title, s.author, s.cover, s.feed_url, s.link, s.description, s.updated_at, 0};
  out.episodes.reserve(feed.episodes.size());
  for (const auto& e : feed.episodes) {
    Episode ep;
    ep.id = e.id;
    ep.show_id = e.show_id;
    ep.guid = e.guid;
    ep.title = e.title;
    ep.published = e.published;
    ep.duration = e.duration;
    ep.audio_url = e.audio_url;
    ep.video_id = e.video_id;
    ep.link = e.link;
    ep.cover = e.cover;
    ep.notes = e.notes;
    ep.transcript_url = e.transcript_url;
    ep.transcript_type = e.transcript_type;
    out.episodes.push_back(std::move(ep));
  }
  return out;
}

FetchedShow fetch_morvel_source(AppState& state, const std::string& url, const std::string& kind,
                                const RequestOptions& opts) {
  // For other kinds the URL is not compared with the maker's addresses at all; the kind alone
  // decides.
  if (kind != kMorvelKind) return fetched_from_feed(fetch_feed(url, kind, opts));
  if (auto id = match_morvel_source(url)) return fetch_rss_source(state, *id, opts);
  if (auto label = match_morvel_site(url)) return fetch_channel_site(state, *label, opts);
  fail("不是精读频道");
}

}  // namespace vernair
