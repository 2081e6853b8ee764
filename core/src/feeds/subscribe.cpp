/*
 * Turns pasted text into a show or a single episode, keeps subscribed shows up to date and exports
 * them as OPML. resolve_feed_input tries the known kinds of address in a fixed order and answers
 * either a fetched show, which the commands then store or preview, or one episode it has already
 * stored under the pseudo-show. preview_show leaves the show and its fetch time as blobs under the
 * show's id; cached_show derives an id from its input and reads them back without a request.
 * refresh_all spreads the fetches over several workers, each fetch under a permit and a time
 * limit, and then stores the results one by one.
 */
#include "feeds/subscribe.h"

#include "base/commands.h"
#include "feeds/feeds.h"
#include "library/image.h"
#include "library/lib.h"
#include "base/model.h"
#include "base/runtime.h"
#include "base/services.h"
#include "media/youtube.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <semaphore>

namespace vernair {

namespace {

namespace fs = std::filesystem;

// Host names the input is recognised by. Requests go through the service table instead, so
// a pasted address is read on the configured host.
constexpr std::string_view kYoutubeDomain = "youtube.com";
constexpr const char* kYoutubeWebHost = "https://www.youtube.com";
constexpr std::string_view kApplePodcastsHost = "podcasts.apple.com";
constexpr std::string_view kPlatformDomain = "xiaoyuzhoufm.com";

constexpr const char* kNoFeedFound = "没有识别出订阅源。支持 YouTube 频道/视频、Apple Podcasts、小宇宙和 RSS 链接";
constexpr const char* kNoEpisodes = "这个订阅源里没有可播放的节目";

re2::StringPiece sp(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr const char* kNotALink = "这不是链接。想按名字找节目，请用搜索";

bool is_web_address(std::string_view url) { return starts_with(url, "http://") || starts_with(url, "https://"); }

// What follows the scheme and authority of a URL: path, query and fragment.
std::string after_authority(const std::string& url) {
  auto scheme = url.find("://");
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", from);
  return end == std::string::npos ? std::string() : url.substr(end);
}

// The same address on a service's configured host.
std::string on_service(const std::string& url, std::string_view service) {
  // The scheme, host and port of the given address are all replaced; only what follows them is
  // kept.
  return service_base(service) + after_authority(url);
}

std::string youtube_feed_base() { return service_base("youtube") + "/feeds/videos.xml"; }

// A relative reference resolved against a base, as the URL parser does it.
std::string resolve_reference(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  if (!u) fail("out of memory");
  // Frees the handle on every way out, including the fail calls below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, ref.c_str(), 0);
  if (rc != CURLUE_OK) fail(curl_url_strerror(rc));
  char* out = nullptr;
  rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) fail(curl_url_strerror(rc));
  // The text belongs to libcurl, so it is copied before curl_free releases it.
  std::string s(out);
  curl_free(out);
  return s;
}

// Returns only a show with at least one episode and fails otherwise. Callers therefore need no
// check for an empty feed.
FetchedShow feed_path(const std::string& feed_url, const RequestOptions& opts) {
  std::optional<std::string> first_error;
  try {
    FetchedShow f = fetched_from_feed(fetch_feed(feed_url, "podcast", opts));
    if (!f.episodes.empty()) return f;
  } catch (const Failure& e) {
    // Kept rather than thrown at once, because the fallback may still succeed. If the fallback
    // throws too, this first message is the one reported.
    first_error = e.what();
  }
  if (contains(feed_url, "playlist_id=UULF")) {
    // An empty or missing uploads playlist: the channel's own feed lists the same videos.
    std::string second = replace_all(feed_url, "playlist_id=UULF", "channel_id=UC");
    try {
      FetchedShow f = fetched_from_feed(fetch_feed(second, "podcast", opts));
      if (!f.episodes.empty()) return f;
    } catch (const Failure& e) {
      fail(first_error ? *first_error : std::string(e.what()));
    }
    // Both addresses have been tried and the second one answered without episodes, so this message
    // stands even if the first attempt threw.
    fail(kNoEpisodes);
  }
  fail(first_error ? *first_error : std::string(kNoEpisodes));
}

// Stores the episode under the pseudo-show and answers it as the library holds it.
Episode store_single(AppState& state, const Episode& ep) {
  return state.with_db([&](Db& db) {
    upsert_episodes(db, {ep});
    return episode_by_id(db, ep.id).value_or(ep);
  });
}

// Builds the episode from the video's own details, with no channel feed involved. Its publication
// time is the moment of adding, not the date of the video.
Episode single_video(AppState& state, const std::string& video_id, const RequestOptions& opts) {
  VideoInfo info = fetch_video_info(video_id, opts);
  Episode ep;
  // The id depends on the video id alone, so pasting the same video again gives the same episode
  // id. The "single:" prefix keeps it apart from a hash of the bare video id.
  ep.id = short_hash("single:" + video_id, 20);
  ep.show_id = kSingleShowId;
  ep.guid = video_id;
  ep.title = info.title.empty() ? video_id : info.title;
  ep.published = now_millis();
  ep.duration = info.duration;
  ep.video_id = video_id;
  ep.link = service_base("youtube") + "/watch?v=" + video_id;
  ep.cover = youtube_thumbnail(video_id);
  ep.notes = info.author + "\n\n" + info.description;
  return store_single(state, ep);
}

// Goes from the cheapest test to the dearest: a list or channel id in the address, then an address
// that is a feed already, and only then a download of the page.
std::string youtube_page_feed(const std::string& url, const RequestOptions& opts) {
  // The "?" or "&" must stand right before "list=", so the playlist_id of a feed address does not
  // match here and is left to the feeds/videos.xml test.
  static const RE2 list_re("[?&]list=([A-Za-z0-9_-]+)");
  static const RE2 channel_re("youtube\\.com/channel/(UC[A-Za-z0-9_-]{22})");
  std::string id;
  if (RE2::PartialMatch(sp(url), list_re, &id)) return youtube_feed_base() + "?playlist_id=" + id;
  if (RE2::PartialMatch(sp(url), channel_re, &id)) return channel_uploads_feed_url(id);
  if (contains(url, "feeds/videos.xml")) return url;
  const std::string page = fetch_with_retry(on_service(url, "youtube"), opts);
  static const RE2 canonical_re(R"re(<link rel="canonical" href="https://www\.youtube\.com/channel/(UC[A-Za-z0-9_-]{22})")re");
  static const RE2 external_re(R"re("externalId":"(UC[A-Za-z0-9_-]{22})")re");
  static const RE2 channel_id_re(R"re("channelId":"(UC[A-Za-z0-9_-]{22})")re");
  // The first pattern that matches wins, with the page's canonical link tried before the ids in
  // its embedded data.
  for (const RE2* re : {&canonical_re, &external_re, &channel_id_re})
    if (RE2::PartialMatch(sp(page), *re, &id)) return channel_uploads_feed_url(id);
  fail("没有在这个页面找到 YouTube 频道");
}

// Reads the number after "/id" and asks the lookup service for the show's feed: ".../id123?i=9"
// gives 123. The episode part is ignored, so the whole show is resolved.
std::string apple_feed(const std::string& url, const RequestOptions& opts) {
  static const RE2 id_re("/id(\\d+)");
  std::string id;
  if (!RE2::PartialMatch(sp(url), id_re, &id)) fail("无法识别 Apple Podcasts 链接");
  HttpRequest req;
  req.url = service_base("itunes") + "/lookup?id=" + id + "&entity=podcast";
  req.options = opts;
  HttpResponse r = http_request(req);
  Json reply;
  try {
    reply = parse_outside_json(r.body);
  } catch (const JsonTextError& e) {
    fail(fmt("响应不是有效的 JSON（{}）", e.what()));
  }
  // Tested with contains first, so a reply of another shape leaves a null pointer and ends in the
  // message below.
  const Json* results = reply.is_object() && reply.contains("results") ? &reply["results"] : nullptr;
  if (results && results->is_array() && !results->empty()) {
    const Json& first = (*results)[0];
    if (first.is_object())
      if (auto it = first.find("feedUrl"); it != first.end() && it->is_string()) {
        std::string feed = it->get<std::string>();
        // Only web feeds are followed; anything else in a reply is not a public feed.
        if (is_web_address(feed)) return feed;
      }
  }
  fail("这档节目没有公开 RSS（可能是 Apple 独家）");
}

// The start of a page after any byte-order marks and white space.
std::string page_head(const std::string& body) {
  std::string_view rest(body);
  // A loop, because marks and white space may repeat or follow each other in any order.
  while (true) {
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    else if (!rest.empty() && std::string_view(" \t\r\n\f\v").find(rest.front()) != std::string_view::npos) rest.remove_prefix(1);
    else break;
  }
  if (rest.empty()) return "";
  // Cuts to 800 bytes only when byte 800 begins a character, so the cut cannot split a UTF-8
  // sequence. When it falls inside one, the text stays at full length.
  if (rest.size() > 800 && (static_cast<unsigned char>(rest[800]) & 0xC0) != 0x80) rest = rest.substr(0, 800);
  return std::string(rest);
}

// Last resort for an address of no known kind. If the body looks like a feed, the address itself
// is the answer and feed_path fetches it again; otherwise the first matching feed link in the page
// is followed.
std::string other_page_feed(const std::string& url, const RequestOptions& opts) {
  const std::string body = fetch_with_retry(url, opts);
  const std::string head = page_head(body);
  if (starts_with(head, "<?xml") || contains(head, "<rss") || contains(head, "<feed")) return url;
  static const RE2 feed_link_re(R"re(<link[^>]+type="application/(?:rss|atom)\+xml"[^>]*href="([^"]+)")re");
  std::string href;
  if (!RE2::PartialMatch(sp(body), feed_link_re, &href)) fail(kNoFeedFound);
  std::string feed = resolve_reference(url, html_to_text(href));
  // A page may name any scheme; only web feeds are fetched.
  if (!is_web_address(feed)) fail(kNoFeedFound);
  return feed;
}

}  // namespace

std::string channel_uploads_feed_url(const std::string& channel_id) {
  // Swaps the two leading characters of the channel id for "UULF", so "UCabc" gives "UULFabc". The
  // min keeps substr from throwing on an id shorter than two characters. feed_path looks for this
  // marker when it needs its fallback.
  return youtube_feed_base() + "?playlist_id=UULF" + channel_id.substr(std::min<size_t>(2, channel_id.size()));
}

// Exactly one half of the answer is set: a show that is fetched but not yet stored, or an episode
// that is already stored. The order of the tests decides which reading wins when an address fits
// several.
ResolvedFeed resolve_feed_input(AppState& state, const std::string& input, const RequestOptions& opts) {
  const std::string trimmed = trim(input);
  {
    // The maker's addresses are tested before the checks on plain words, with the scheme added
    // when it was left out.
    const std::string candidate = starts_with(trimmed, "http") ? trimmed : "https://" + trimmed;
    if (auto id = match_morvel_source(candidate))
      return {fetch_morvel_source(state, rss_service_origin() + "/sources/" + *id, kMorvelKind, opts), std::nullopt};
    if (auto label = match_morvel_site(candidate))
      return {fetch_morvel_source(state, "https://" + *label + "." + site_domain() + "/", kMorvelKind, opts),
              std::nullopt};
  }
  if (trimmed.empty()) fail("请粘贴链接");
  // Plain words are not an address: "https://" before them would only fail as a request.
  if (!is_web_address(trimmed) && !starts_with(trimmed, "@") &&
      (trimmed.find_first_of(" \t\r\n") != std::string::npos || trimmed.find('.') == std::string::npos))
    fail(kNotALink);

  std::string url;
  if (is_web_address(trimmed)) url = trimmed;
  else if (starts_with(trimmed, "@")) url = std::string(kYoutubeWebHost) + "/" + trimmed;
  else url = "https://" + trimmed;

  // An address with both a video and a list counts as the video only in the "watch?v=" form. Other
  // forms with "list=" go on to the feed tests.
  if (auto vid = youtube_video_id(url); vid && (!contains(url, "list=") || contains(url, "watch?v=")))
    return {std::nullopt, single_video(state, *vid, opts)};

  if (contains(url, kYoutubeDomain)) return {feed_path(youtube_page_feed(url, opts), opts), std::nullopt};
  if (contains(url, kApplePodcastsHost)) return {feed_path(apple_feed(url, opts), opts), std::nullopt};

  const std::string platform = std::string(kPlatformDomain);
  if (contains(url, platform + "/podcast/")) {
    FetchedShow f = fetched_from_feed(parse_platform_show_page(on_service(url, "xiaoyuzhou"), opts));
    if (f.episodes.empty()) fail(kNoEpisodes);
    return {std::move(f), std::nullopt};
  }
  if (contains(url, platform + "/episode/")) {
    // The single episode is wrapped in a feed so that fetched_from_feed converts it like any
    // other.
    ParsedFeed one;
    one.episodes.push_back(fetch_platform_episode(on_service(url, "xiaoyuzhou"), opts));
    Episode ep = std::move(fetched_from_feed(one).episodes.front());
    // Replaces the id and show id set by the conversion, so the episode belongs to the pseudo-show
    // and the same guid always leads to the same episode.
    ep.id = short_hash("single:" + ep.guid, 20);
    ep.show_id = kSingleShowId;
    return {std::nullopt, store_single(state, ep)};
  }
  return {feed_path(other_page_feed(url, opts), opts), std::nullopt};
}

// ---- Refresh ----

namespace {

// Held by refresh_all for its whole run; a second call meanwhile returns at once.
std::atomic<bool> g_refresh_running{false};
// In milliseconds. Atomic because workers read it at the start of each fetch while
// set_refresh_fetch_limit may change it.
std::atomic<long long> g_fetch_limit_ms{kRefreshFetchLimit.count()};

// The stored show's id and kind with everything else as fetched.
Show refreshed_record(const Show& stored, const Show& fetched) {
  Show r = fetched;
  r.id = stored.id;
  r.kind = stored.kind;
  return r;
}

struct RefreshOutcome {
  Show stored;
  std::optional<FetchedShow> fetched;  // none: the fetch failed or ran out of time
};

using Permits = std::counting_semaphore<kRefreshInFlight>;

// One show of refresh_all: waits for a permit, then fetches within the time limit. A fetch
// past the limit is cancelled through the network layer, and its result is dropped.
RefreshOutcome refresh_one_show(AppState& state, Permits& permits, const Show& show) {
  // Comes before the timer is set, so time spent waiting for a permit does not count against the
  // show's limit.
  permits.acquire();
  // Gives the permit back on every way out, exceptions included.
  struct Release {
    Permits& p;
    ~Release() { p.release(); }
  } release{permits};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Timer and fetch both try to move this away from 0, and only one can. If the timer wins, a
  // result that arrives later is dropped; if the fetch wins, the timer leaves the cancel flag
  // alone.
  auto phase = std::make_shared<std::atomic<int>>(0);  // 0 running, 1 ended, 2 timed out
  // The timer can fire after this function has returned, so it holds both flags by shared pointer
  // instead of referring to locals.
  runtime::after(std::chrono::milliseconds(g_fetch_limit_ms.load()), [cancel, phase] {
    int running = 0;
    if (phase->compare_exchange_strong(running, 2)) cancel->store(true);
  });
  RequestOptions opts;
  // A plain pointer; the local shared pointer keeps the flag alive until the fetch has returned.
  opts.cancel = cancel.get();
  RefreshOutcome out{show, std::nullopt};
  try {
    FetchedShow f = fetch_morvel_source(state, show.feed_url, show.kind, opts);
    int running = 0;
    if (phase->compare_exchange_strong(running, 1)) out.fetched = std::move(f);
  } catch (const std::exception&) {
    // Marks the fetch as ended so that a later timer does nothing. The outcome stays without a
    // show, which refresh_all skips.
    phase->store(1);
  }
  return out;
}

// Clears the running flag when refresh_all ends, also when it ends by an exception.
struct RunningReset {
  ~RunningReset() { g_refresh_running.store(false); }
};

std::string local_date_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// A missing or null member is simply none. A member of another type also sets ok to false, and
// nothing here sets it back, so several calls can share one flag.
std::optional<std::string> opt_text_member(const Json& j, const char* key, bool& ok) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) ok = false;
  else return it->get<std::string>();
  return std::nullopt;
}

// A stored preview's show, or none when the text does not read as one.
std::optional<Show> show_from_json_text(const std::string& text) {
  Json j;
  try {
    j = parse_outside_json(text);
  } catch (const JsonTextError&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto req = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = req("id"), kind = req("kind"), title = req("title"), feed = req("feedUrl");
  auto upd = j.find("updatedAt");
  // These five members are required and must have the right type; without them the stored text
  // counts as no preview at all.
  if (!id || !kind || !title || !feed || upd == j.end() || !upd->is_number_integer()) return std::nullopt;
  bool ok = true;
  Show s;
  s.id = *id;
  s.kind = *kind;
  s.title = *title;
  s.feed_url = *feed;
  s.author = opt_text_member(j, "author", ok);
  s.cover = opt_text_member(j, "cover", ok);
  s.link = opt_text_member(j, "link", ok);
  s.description = opt_text_member(j, "description", ok);
  s.updated_at = upd->get<long long>();
  // May be absent, and then the field keeps its default. A value that is present but not an
  // integer rejects the whole text.
  if (auto un = j.find("unplayed"); un != j.end()) {
    if (!un->is_number_integer()) return std::nullopt;
    s.unplayed = un->get<long long>();
  }
  if (!ok) return std::nullopt;
  return s;
}

// A signed decimal integer: an optional sign, then digits only; else 0.
long long parse_fetched_at(const std::string& text) {
  std::string_view v(text);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  for (char c : v)
    if (c < '0' || c > '9') return 0;
  // from_chars takes a minus sign but no plus sign, so the sign was cut off above and only a minus
  // is put back. "+15" gives 15, "-7" gives -7 and "12a" gives 0.
  std::string digits = (negative ? "-" : "") + std::string(v);
  long long out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // A number too large for long long ends here as well and gives 0.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return out;
}

}  // namespace

void set_refresh_fetch_limit(std::chrono::milliseconds limit) {
  // Zero or a negative limit restores the default. Fetches already running keep the limit they
  // started with.
  g_fetch_limit_ms.store(limit.count() > 0 ? limit.count() : kRefreshFetchLimit.count());
}

// Goes character by character, so the ampersands it writes are not escaped again. Single quotes
// stay as they are, which suits values placed between double quotes.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// What XML 1.0 allows in an attribute: valid UTF-8 without the C0 controls, U+FFFE and
// U+FFFF. A stored title with a NUL would make the whole file unreadable; tab and line
// breaks would turn into spaces when read back, so they become spaces here.
std::string xml_allowed(std::string_view text) {
  // Repairing the UTF-8 first lets the loop below compare whole three-byte sequences.
  std::string valid = lossy_utf8(text), out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
    } else if (c < 0x20) {
      continue;
    } else if (c == 0xEF && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(valid[i + 2]) == 0xBE || static_cast<unsigned char>(valid[i + 2]) == 0xBF)) {
      // The bytes EF BF BE and EF BF BF are U+FFFE and U+FFFF. Adding 2 here and 1 in the loop
      // header skips all three.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Writes one flat outline per show, with the title in both text and title. An empty list still
// gives a complete document.
std::string opml_document(const std::vector<Show>& shows) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<opml version=\"2.0\">\n"
      "  <head><title>Vernair</title></head>\n"
      "  <body>\n";
  for (const Show& s : shows) {
    const std::string title = xml_escape(xml_allowed(s.title));
    out += "    <outline type=\"rss\" text=\"" + title + "\" title=\"" + title + "\" xmlUrl=\"" +
           xml_escape(xml_allowed(s.feed_url)) + "\"/>\n";
  }
  out += "  </body>\n</opml>\n";
  return out;
}

namespace cmd {

// Only a show is stored here, since resolve_feed_input has already stored a single episode. Both
// keys are in the answer, one of them null.
Json add_subscription(AppHandle&, AppState& s, const std::string& input) {
  ResolvedFeed r = resolve_feed_input(s, input);
  Json out = Json::object();
  if (r.show) {
    store_fetched_show(s, r.show->show, r.show->episodes);
    out["show"] = show_json(r.show->show);
    out["episode"] = nullptr;
  } else {
    out["show"] = nullptr;
    out["episode"] = episode_json(*r.episode);
  }
  return out;
}

// Stores the episodes but does not subscribe: the show itself goes only into the blob cache.
Json preview_show(AppHandle&, AppState& s, const std::string& input) {
  ResolvedFeed r = resolve_feed_input(s, input);
  if (!r.show) fail("这是单集链接，不是频道");
  const FetchedShow& f = *r.show;
  return s.with_db([&](Db& db) {
    upsert_episodes(db, f.episodes);
    // Taken once, so the cached time and the answered time agree.
    const long long fetched_at = now_millis();
    // The cache only speeds up the next look at the show; the preview stands without it.
    try {
      blob_put(db, f.show.id, "show-json", dump_json(show_json(f.show)));
    } catch (const std::exception&) {
    }
    try {
      blob_put(db, f.show.id, "fetched-at", std::to_string(fetched_at));
    } catch (const std::exception&) {
    }
    ShowPreview p{f.show, list_episodes_query(db, f.show.id, 300), fetched_at};
    return show_preview_json(p);
  });
}

Json refresh_show(AppHandle&, AppState& s, const std::string& id) {
  std::optional<Show> stored = s.with_db([&](Db& db) -> std::optional<Show> {
    // The columns must stay in the order show_from_row reads them. The tenth is a constant 0, not
    // a column of the table.
    Query q(db, "SELECT id,kind,title,author,cover,feed_url,link,description,updated_at,0 FROM shows WHERE id=?1");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    return show_from_row(q);
  });
  if (!stored) fail("节目不存在");
  // The pseudo-show of single videos has no address to fetch.
  if (stored->feed_url.empty()) fail("这个节目没有订阅地址，不能刷新");
  // Called without options, so the time limit of refresh_all does not apply, and a failure reaches
  // the caller instead of being skipped.
  FetchedShow f = fetch_morvel_source(s, stored->feed_url, stored->kind);
  Show record = refreshed_record(*stored, f.show);
  store_fetched_show(s, record, f.episodes);
  return show_json(record);
}

Json refresh_all(AppHandle&, AppState& s) {
  auto summary = [](long long shows, long long fresh, bool skipped) {
    Json j = Json::object();
    j["shows"] = shows;
    j["newEpisodes"] = fresh;
    j["skipped"] = skipped;
    return j;
  };
  // exchange tests and sets in one step, so of two calls at the same time only one goes on.
  // RunningReset is created after this line, so a skipped call cannot clear the flag of the run in
  // progress.
  if (g_refresh_running.exchange(true)) return summary(0, 0, true);
  RunningReset reset;

  std::vector<Show> shows = s.with_db([](Db& db) { return list_shows_query(db); });
  std::erase_if(shows, [](const Show& sh) { return sh.kind == kSingleShowId; });

  // As many workers as there are permits take the shows in turn on the blocking pool; the
  // time limits fire on the event loop, which no fetch holds.
  Permits permits(kRefreshInFlight);
  // One slot per show, sized before the workers start. Each worker writes only to the index it
  // drew, so the vector needs no lock.
  std::vector<std::optional<RefreshOutcome>> outcomes(shows.size());
  std::atomic<size_t> next{0};
  // With fewer shows than permits there is one worker per show. With no shows there are none, and
  // the summary is all zeros.
  const size_t workers = std::min<size_t>(kRefreshInFlight, shows.size());
  std::vector<std::future<void>> running;
  running.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    auto done = std::make_shared<std::promise<void>>();
    running.push_back(done->get_future());
    // Every worker is awaited below, so what it refers to outlives it.
    runtime::post_blocking([&, done] {
      // The atomic increment hands out each index once, so a slow show holds up only its own
      // worker while the others take the rest.
      for (size_t i = next++; i < shows.size(); i = next++) {
        try {
          outcomes[i] = refresh_one_show(s, permits, shows[i]);
        } catch (...) {
          // Catching everything lets the worker go on with the next show and still reach
          // set_value, which the caller waits for.
          outcomes[i] = RefreshOutcome{shows[i], std::nullopt};
        }
      }
      done->set_value();
    });
  }
  // Must come before the outcomes are read and before this function returns, because the workers
  // refer to its locals.
  for (auto& f : running) f.get();

  long long stored_shows = 0, fresh = 0;
  for (const auto& slot : outcomes) {
    if (!slot || !slot->fetched) continue;
    const RefreshOutcome& o = *slot;
    // Has to be counted before the show is stored, since afterwards every fetched episode would be
    // found. With 50 fetched and 47 already there, 3 are new.
    long long existing = s.with_db([&](Db& db) {
      long long n = 0;
      for (const Episode& ep : o.fetched->episodes) {
        try {
          Stmt st = db.prepare("SELECT 1 FROM episodes WHERE id=?1");
          st.bind(1, ep.id);
          if (st.step()) ++n;
        } catch (const std::exception&) {
        }
      }
      return n;
    });
    try {
      store_fetched_show(s, refreshed_record(o.stored, o.fetched->show), o.fetched->episodes);
    } catch (const std::exception&) {
      // A show that could not be stored adds to neither count, and the remaining shows are still
      // handled.
      continue;
    }
    ++stored_shows;
    fresh += static_cast<long long>(o.fetched->episodes.size()) - existing;
  }
  return summary(stored_shows, fresh, false);
}

// Answers null when the show text is missing or unreadable or when no episodes are stored, so the
// interface can fall back to a real preview.
Json cached_show(AppHandle&, AppState& s, const std::string& input) {
  const std::string trimmed = trim(input);
  const std::string url = starts_with(trimmed, "http") ? trimmed : "https://" + trimmed;
  std::string id;
  // The id must equal the one the preview was stored under, so addresses of the maker's sources
  // are first brought to one fixed form. Any other input is hashed as typed, apart from outer
  // white space.
  if (auto source = match_morvel_source(url)) id = short_hash(rss_service_origin() + "/sources/" + *source, 16);
  else if (auto label = match_morvel_site(url)) id = short_hash(channel_site_url(*label), 16);
  else id = short_hash(trimmed, 16);
  return s.with_db([&](Db& db) -> Json {
    auto text = blob_get(db, id, "show-json");
    if (!text) return nullptr;
    auto show = show_from_json_text(*text);
    if (!show) return nullptr;
    auto at = blob_get(db, id, "fetched-at");
    // A missing or unreadable time gives 0 instead of discarding the preview.
    long long fetched_at = at ? parse_fetched_at(*at) : 0;
    auto episodes = list_episodes_query(db, id, 300);
    if (episodes.empty()) return nullptr;
    return show_preview_json(ShowPreview{*show, std::move(episodes), fetched_at});
  });
}

Json export_opml(AppHandle&, AppState& s) {
  std::vector<Show> shows = s.with_db([](Db& db) { return list_shows_query(db); });
  // Leaves out shows without a web feed, such as the pseudo-show with its empty address.
  std::erase_if(shows, [](const Show& sh) { return !starts_with(sh.feed_url, "http"); });
  std::optional<fs::path> folder = xdg_user_dir("DOWNLOAD");
  if (!folder)
    if (const char* home = std::getenv("HOME"); home && *home) folder = fs::path(home);
  if (!folder) fail("找不到下载文件夹");
  // The name carries only the local day, so a second export on the same day goes to the same path.
  const fs::path path = *folder / ("Vernair-" + local_date_text() + ".opml");
  try {
    write_file_whole(path.string(), opml_document(shows), true);
  } catch (const Failure& f) {
    fail(fmt("导出订阅列表失败（{}）", f.what()));
  }
  // A file path may hold bytes that are not valid UTF-8, which a JSON text cannot carry.
  return lossy_utf8(path.string());
}

}  // namespace cmd

}  // namespace vernair
