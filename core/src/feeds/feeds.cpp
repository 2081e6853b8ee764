// Feed reading's small public helpers, the platform's show and episode pages, and the
// podcast directory search. The feed document itself is read in feed_read.cpp.
#include "feeds/feed_parts.h"

#include "base/model.h"
#include "base/services.h"

#include <libxml/HTMLparser.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace vernair {

namespace {

// The character a numeric reference's digits name: none when a digit is not of its base,
// or the number is past Unicode or a surrogate.
std::optional<uint32_t> referenced_char(std::string_view digits, bool hex) {
  const int base = hex ? 16 : 10;
  uint64_t v = 0;
  for (char ch : digits) {
    const int dv = hex_digit(ch);
    if (dv < 0 || dv >= base) return std::nullopt;
    v = v * base + dv;
    if (v > 0x10FFFF) return std::nullopt;
  }
  if (v >= 0xD800 && v <= 0xDFFF) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string html_to_text(std::string_view text) {
  static const RE2 numeric("&#(x?)([0-9a-fA-F]+);");
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece x, digits;
  const char* last = text.data();
  while (RE2::FindAndConsume(&input, numeric, &x, &digits)) {
    const char* match_start = digits.data() - 2 - x.size();
    out.append(last, match_start);
    last = input.data();
    if (auto c = referenced_char(std::string_view(digits.data(), digits.size()), !x.empty())) feed_parts::append_utf8(out, *c);
  }
  out.append(last, text.data() + text.size());
  out = replace_all(out, "&quot;", "\"");
  out = replace_all(out, "&apos;", "'");
  out = replace_all(out, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&nbsp;", " ");
  out = replace_all(out, "&amp;", "&");
  return out;
}

std::string decode_html_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    i = amp + 1;
    size_t semi = text.find(';', i);
    if (semi == std::string_view::npos || semi - i > 40 || semi == i) {
      out += '&';
      continue;
    }
    std::string_view ref = text.substr(i, semi - i);
    if (ref[0] == '#') {
      bool hex = ref.size() > 1 && ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      bool all = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
      if (!all) {
        out += '&';
        continue;
      }
      if (auto c = referenced_char(digits, hex)) feed_parts::append_utf8(out, *c);
      i = semi + 1;
      continue;
    }
    std::string name(ref);
    if (name == "apos") {
      out += '\'';
    } else if (const htmlEntityDesc* e = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()))) {
      feed_parts::append_utf8(out, e->value);
    } else {
      out += '&';
      continue;
    }
    i = semi + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::optional<std::string> youtube_video_id(std::string_view text) {
  static const RE2 re(R"((?:youtube\.com/(?:watch\?(?:.*&)?v=|shorts/|live/|embed/)|youtu\.be/)([A-Za-z0-9_-]{11}))");
  std::string id;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &id)) return id;
  return std::nullopt;
}

ParsedFeed fetch_feed(const std::string& url, const std::string& kind, const RequestOptions& opts) {
  if (kind == kPlatformKind) return parse_platform_show_page(url, opts);
  RequestOptions o = opts;
  if (o.max_body == 0 || o.max_body > kMaxFeedBytes) o.max_body = kMaxFeedBytes;
  return parse_feed(feed_parts::decode_feed_response(get_with_retry(url, o)), url, kFeedItemLimit);
}

std::string platform_show_url(const std::string& pid) { return service_base("xiaoyuzhou") + "/podcast/" + pid; }
std::string platform_episode_url(const std::string& eid) { return service_base("xiaoyuzhou") + "/episode/" + eid; }

Json extract_next_data(std::string_view page) {
  static const RE2 re(R"((?s)<script id="__NEXT_DATA__"[^>]*>(.*?)</script>)");
  re2::StringPiece body;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), re, &body)) fail("小宇宙页面结构变化，读取失败");
  try {
    return parse_outside_json(std::string_view(body.data(), body.size()));
  } catch (const JsonTextError& e) {
    fail(fmt("小宇宙页面的数据读不出来（{}）", e.what()));
  }
}

std::optional<FeedEpisode> parse_feed_items(const Json& item, const std::string& show_id) {
  auto eid = json_text_at(item, {"eid"});
  if (!eid) return std::nullopt;
  FeedEpisode ep;
  ep.id = feed_parts::episode_id(show_id, *eid);
  ep.show_id = show_id;
  ep.guid = *eid;
  ep.title = json_text_at(item, {"title"}).value_or("");
  if (auto p = json_text_at(item, {"pubDate"})) ep.published = parse_rfc2822_date(*p);
  if (const Json* d = json_at(item, {"duration"}); d && d->is_number()) ep.duration = d->get<double>();
  ep.audio_url = json_text_at(item, {"enclosure", "url"});
  if (!ep.audio_url) ep.audio_url = json_text_at(item, {"media", "source", "url"});
  ep.link = platform_episode_url(*eid);
  ep.cover = json_text_at(item, {"image", "picUrl"});
  ep.notes = json_text_at(item, {"shownotes"});
  if (!ep.notes) ep.notes = json_text_at(item, {"description"});
  return ep;
}

ParsedFeed parse_platform_show_page(const std::string& url, const RequestOptions& opts, long long now_ms) {
  Json data = extract_next_data(fetch_with_retry(url, opts));
  const Json* podcast = json_at(data, {"props", "pageProps", "podcast"});
  auto pid = podcast ? json_text_at(*podcast, {"pid"}) : std::nullopt;
  if (!pid) fail("没有找到小宇宙节目");
  ParsedFeed out;
  FeedShow& show = out.show;
  std::string page = platform_show_url(*pid);
  show.id = short_hash(page, 16);
  show.kind = kPlatformKind;
  show.title = json_text_at(*podcast, {"title"}).value_or("");
  show.author = json_text_at(*podcast, {"author"});
  show.cover = json_text_at(*podcast, {"image", "middlePicUrl"});
  if (!show.cover) show.cover = json_text_at(*podcast, {"image", "picUrl"});
  show.description = json_text_at(*podcast, {"description"});
  show.feed_url = page;
  show.link = page;
  show.updated_at = now_ms;
  if (const Json* eps = json_at(*podcast, {"episodes"}); eps && eps->is_array())
    for (const Json& item : *eps)
      if (auto ep = parse_feed_items(item, show.id)) out.episodes.push_back(std::move(*ep));
  return out;
}

FeedEpisode fetch_platform_episode(const std::string& url, const RequestOptions& opts) {
  Json data = extract_next_data(fetch_with_retry(url, opts));
  const Json* episode = json_at(data, {"props", "pageProps", "episode"});
  std::optional<FeedEpisode> ep = episode ? parse_feed_items(*episode, "single") : std::nullopt;
  if (!ep) fail("没有找到这集节目");
  if (!ep->cover) ep->cover = json_text_at(*episode, {"podcast", "image", "middlePicUrl"});
  return std::move(*ep);
}

Json directory_result_json(const DirectoryResult& r) {
  auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["title"] = r.title;
  j["author"] = r.author;
  j["cover"] = opt(r.cover);
  j["feedUrl"] = r.feed_url;
  j["genre"] = opt(r.genre);
  j["episodes"] = opt(r.episodes);
  return j;
}

std::optional<DirectoryResult> parse_directory_result(const Json& hit) {
  if (!hit.is_object()) return std::nullopt;
  auto title = json_text_at(hit, {"collectionName"});
  auto feed = json_text_at(hit, {"feedUrl"});
  if (!title || !feed) return std::nullopt;
  DirectoryResult r;
  r.title = *title;
  r.author = json_text_at(hit, {"artistName"}).value_or("");
  r.cover = json_text_at(hit, {"artworkUrl600"});
  if (!r.cover) r.cover = json_text_at(hit, {"artworkUrl100"});
  r.feed_url = *feed;
  r.genre = json_text_at(hit, {"primaryGenreName"});
  if (auto it = hit.find("trackCount"); it != hit.end()) {
    if (it->is_number_unsigned()) {
      auto u = it->get<unsigned long long>();
      if (u <= static_cast<unsigned long long>(LLONG_MAX)) r.episodes = static_cast<long long>(u);
    } else if (it->is_number_integer()) {
      r.episodes = it->get<long long>();
    }
  }
  return r;
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<DirectoryResult> search_directory(const std::string& term, const std::string& country,
                                              const RequestOptions& opts) {
  // The country is encoded too, so it cannot add parameters of its own to the query.
  std::string url = service_base("itunes") + "/search?media=podcast&entity=podcast&limit=25&country=" +
                    percent_encode(country) + "&term=" + percent_encode(term);
  Json reply = fetch_http_body(url, opts);
  std::vector<DirectoryResult> out;
  const Json* results = json_at(reply, {"results"});
  if (!results || !results->is_array()) return out;
  for (const Json& hit : *results)
    if (auto r = parse_directory_result(hit)) out.push_back(std::move(*r));
  return out;
}

}  // namespace vernair

#include "base/commands.h"

namespace vernair::cmd {

Json search_podcasts(AppHandle&, const std::string& term, const std::optional<std::string>& country) {
  Json out = Json::array();
  for (const auto& r : search_directory(term, country.value_or("US"))) out.push_back(directory_result_json(r));
  return out;
}

}  // namespace vernair::cmd