#include "feeds/feeds.h"

#include "base/model.h"
#include "base/services.h"

#include <date/date.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <re2/re2.h>

#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace vernair {

namespace {

// ---------------------------------------------------------------------------------------
// Small text helpers

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A plain decimal number (optional sign, fraction and exponent; no "inf" or "nan").
std::optional<double> read_decimal(std::string_view s) {
  static const RE2 number(R"([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)");
  if (!RE2::FullMatch(re2::StringPiece(s.data(), s.size()), number)) return std::nullopt;
  std::string copy(s);
  double v = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------------------
// XML parsing

void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

struct ParseGuard {
  bool external_refused = false;
  std::string refused_name;
  std::string first_error;  // the parser's first error, which names the real fault
  int first_error_line = 0;
};

// Collects the first error instead of printing it.
void record_error(void* ctx, xmlErrorPtr e) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* guard = ctxt ? static_cast<ParseGuard*>(ctxt->_private) : nullptr;
  if (!guard || !e || e->level < XML_ERR_ERROR || !guard->first_error.empty()) return;
  if (e->domain == XML_FROM_NAMESPACE) return;  // an undeclared prefix leaves the element unnamespaced
  guard->first_error = e->message ? trim(e->message) : std::string();
  guard->first_error_line = e->line;
}

// Entities are substituted by the parser itself, so its expansion limits apply. External
// entities and external parameter entities are never loaded: a reference to one stops the
// parse. External DTD subsets are not loaded at all (no DTD loading option, no handler).
xmlEntityPtr guarded_get_entity(void* ctx, const xmlChar* name) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (ctxt->inSubset == 0) {
    if (xmlEntityPtr e = xmlGetPredefinedEntity(name)) return e;
  }
  xmlEntityPtr e = ctxt->myDoc ? xmlGetDocEntity(ctxt->myDoc, name) : nullptr;
  if (e && e->etype != XML_INTERNAL_GENERAL_ENTITY && e->etype != XML_INTERNAL_PREDEFINED_ENTITY) {
    auto* guard = static_cast<ParseGuard*>(ctxt->_private);
    guard->external_refused = true;
    guard->refused_name = reinterpret_cast<const char*>(name);
    xmlStopParser(ctxt);
    return nullptr;
  }
  return e;
}

xmlEntityPtr guarded_get_parameter_entity(void* ctx, const xmlChar* name) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  xmlEntityPtr e = ctxt->myDoc ? xmlGetParameterEntity(ctxt->myDoc, name) : nullptr;
  if (e && e->etype != XML_INTERNAL_PARAMETER_ENTITY) {
    auto* guard = static_cast<ParseGuard*>(ctxt->_private);
    guard->external_refused = true;
    guard->refused_name = std::string("%") + reinterpret_cast<const char*>(name);
    xmlStopParser(ctxt);
    return nullptr;
  }
  return e;
}

xmlParserInputPtr refuse_resolve(void*, const xmlChar*, const xmlChar*) { return nullptr; }

[[noreturn]] void format_error(const std::string& what) { fail("订阅源格式错误：" + what); }

struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

DocPtr parse_xml(std::string_view text) {
  if (text.size() > kMaxFeedBytes) format_error(fmt("订阅源超过 {} MB", kMaxFeedBytes / (1024 * 1024)));
  if (text.empty()) format_error("Document is empty");
  init_libxml();
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
  if (!ctxt) format_error("无法创建解析器");
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> hold(ctxt, xmlFreeParserCtxt);
  ParseGuard guard;
  ctxt->_private = &guard;
  // No XML_PARSE_HUGE: the default depth, text-size and entity-amplification limits stay.
  xmlCtxtUseOptions(ctxt, XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC |
                              XML_PARSE_COMPACT);
  ctxt->sax->serror = record_error;
  ctxt->sax->getEntity = guarded_get_entity;
  ctxt->sax->getParameterEntity = guarded_get_parameter_entity;
  ctxt->sax->resolveEntity = refuse_resolve;
  ctxt->sax->externalSubset = nullptr;
  ctxt->loadsubset = 0;
  ctxt->validate = 0;

  xmlParseDocument(ctxt);
  DocPtr doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;

  if (guard.external_refused) format_error(fmt("不支持外部实体 {}", guard.refused_name));
  if (!ctxt->wellFormed || !doc || !xmlDocGetRootElement(doc.get())) {
    std::string msg = guard.first_error;
    int line = guard.first_error_line;
    if (msg.empty()) {
      const xmlError* e = xmlCtxtGetLastError(ctxt);
      msg = e && e->message ? trim(e->message) : std::string("Document is empty");
      line = e ? e->line : 0;
    }
    if (line > 0) msg += fmt("（第 {} 行）", line);
    format_error(msg);
  }
  return doc;
}

// Element lookups. Elements match by local name and namespace URI; prefixes play no part.
bool named(const xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

std::string_view ns_uri(const xmlNode* n) {
  return n->ns && n->ns->href ? std::string_view(reinterpret_cast<const char*>(n->ns->href)) : std::string_view();
}

template <class Pred> const xmlNode* first_child(const xmlNode* parent, Pred pred) {
  if (!parent) return nullptr;
  for (const xmlNode* c = parent->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && pred(c)) return c;
  return nullptr;
}

// First child with this local name, in any namespace or none.
const xmlNode* xml_child_named(const xmlNode* parent, const char* local) {
  return first_child(parent, [&](const xmlNode* c) { return named(c, local); });
}

// First child with this local name whose namespace URI contains ns_text.
const xmlNode* xml_child_in_namespace(const xmlNode* parent, const char* local, std::string_view ns_text) {
  return first_child(parent, [&](const xmlNode* c) { return named(c, local) && c->ns && contains(ns_uri(c), ns_text); });
}

// First child with this local name in no namespace, an empty one, or an Atom one.
const xmlNode* xml_child_plain(const xmlNode* parent, const char* local) {
  return first_child(parent, [&](const xmlNode* c) {
    if (!named(c, local)) return false;
    std::string_view uri = ns_uri(c);
    return !c->ns || uri.empty() || contains(uri, "Atom");
  });
}

void collect_text(const xmlNode* n, std::string& out) {
  for (const xmlNode* c = n->children; c; c = c->next) {
    switch (c->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (c->content) out += reinterpret_cast<const char*>(c->content);
        break;
      case XML_ELEMENT_NODE: collect_text(c, out); break;
      default: break;  // comments, processing instructions
    }
  }
}

// All character data below the element, trimmed; none when empty or no element.
std::optional<std::string> xml_element_text(const xmlNode* n) {
  if (!n) return std::nullopt;
  std::string raw;
  collect_text(n, raw);
  std::string t = trim(raw);
  if (t.empty()) return std::nullopt;
  return t;
}

// The attribute with this local name and no namespace, untrimmed.
std::optional<std::string> xml_attribute_get(const xmlNode* n, const char* local) {
  if (!n) return std::nullopt;
  xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(local));
  if (!v) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

// Namespace texts: a namespace URI must contain them.
constexpr std::string_view kNsItunes = "itunes";
constexpr std::string_view kNsPodcast = "podcastindex";
constexpr std::string_view kNsYoutube = "youtube";
constexpr std::string_view kNsContent = "purl.org/rss/1.0/modules/content";
constexpr std::string_view kNsMediaGroup = "search.yahoo.com/mrss";
constexpr std::string_view kNsMedia = "mrss";

// YouTube's registered domain, matched in feed URLs.
constexpr std::string_view kYoutubeDomain = "youtube.com";

std::optional<double> parse_duration(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  if (auto v = read_decimal(t)) {
    if (*v > 0) return v;
    return std::nullopt;
  }
  double total = 0;
  size_t start = 0;
  while (true) {
    size_t colon = t.find(':', start);
    std::string part = trim(std::string_view(t).substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    auto v = read_decimal(part);
    if (!v) return std::nullopt;
    total = total * 60 + *v;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (total > 0 && std::isfinite(total)) return total;
  return std::nullopt;
}

// The best Podcast-namespace transcript link: VTT over SRT over JSON; among equals the last.
void choose_transcript(const xmlNode* item, FeedEpisode& ep) {
  int held = 0;
  for (const xmlNode* c = item->children; c; c = c->next) {
    if (!named(c, "transcript") || !c->ns || !contains(ns_uri(c), kNsPodcast)) continue;
    auto url = xml_attribute_get(c, "url");
    if (!url) continue;
    std::string type = to_lower_unicode(xml_attribute_get(c, "type").value_or(""));
    int rank = contains(type, "vtt") ? 4 : (contains(type, "srt") || contains(type, "subrip")) ? 3 : contains(type, "json") ? 2 : 0;
    if (rank == 0) continue;
    if (rank >= held) {
      held = rank;
      ep.transcript_url = *url;
      ep.transcript_type = type;
    }
  }
}

std::string episode_id(const std::string& show_id, const std::string& key) {
  return short_hash(show_id + ":" + key, 20);
}

ParsedFeed parse_atom(const xmlNode* root, const std::string& feed_url, size_t limit, long long now_ms) {
  ParsedFeed out;
  FeedShow& show = out.show;
  bool youtube = contains(feed_url, kYoutubeDomain);
  show.id = short_hash(feed_url, 16);
  show.kind = youtube ? "youtube" : "podcast";
  show.title = xml_element_text(xml_child_named(root, "title")).value_or("");
  show.author = xml_element_text(xml_child_named(xml_child_named(root, "author"), "name"));
  if (youtube && contains(feed_url, "playlist_id=UU") && show.author) show.title = *show.author;
  if (const xmlNode* alt = first_child(root, [](const xmlNode* c) {
        return named(c, "link") && xml_attribute_get(c, "rel") == std::optional<std::string>("alternate");
      }))
    show.link = xml_attribute_get(alt, "href");
  show.feed_url = feed_url;
  show.updated_at = now_ms;

  size_t examined = 0;
  for (const xmlNode* e = root->children; e && examined < limit; e = e->next) {
    if (!named(e, "entry")) continue;
    ++examined;
    FeedEpisode ep;
    ep.video_id = xml_element_text(xml_child_in_namespace(e, "videoId", kNsYoutube));
    const xmlNode* group = xml_child_in_namespace(e, "group", kNsMediaGroup);
    ep.cover = xml_attribute_get(xml_child_in_namespace(group, "thumbnail", kNsMedia), "url");
    ep.notes = xml_element_text(xml_child_in_namespace(group, "description", kNsMedia));
    if (!ep.notes) ep.notes = xml_element_text(xml_child_named(e, "summary"));
    ep.link = xml_attribute_get(xml_child_named(e, "link"), "href");
    if (ep.link && contains(*ep.link, "/shorts/")) continue;
    ep.title = xml_element_text(xml_child_named(e, "title")).value_or("");
    if (auto p = xml_element_text(xml_child_named(e, "published"))) ep.published = parse_rfc2822_date(*p);
    if (ep.notes) ep.notes = first_chars(std::move(*ep.notes), 20000);
    std::string key = ep.video_id ? *ep.video_id : xml_element_text(xml_child_named(e, "id")).value_or("");
    // Entries without any id would all share one episode id; their link tells them apart.
    if (key.empty() && ep.link) key = *ep.link;
    ep.guid = key;
    ep.show_id = show.id;
    ep.id = episode_id(show.id, key);
    out.episodes.push_back(std::move(ep));
  }
  if (!out.episodes.empty()) show.cover = out.episodes.front().cover;
  return out;
}

ParsedFeed parse_rss(const xmlNode* root, const std::string& feed_url, size_t limit, long long now_ms) {
  const xmlNode* channel = xml_child_named(root, "channel");
  if (!channel) fail("不是 RSS 订阅源");
  ParsedFeed out;
  FeedShow& show = out.show;
  show.id = short_hash(feed_url, 16);
  show.kind = "podcast";
  show.title = xml_element_text(xml_child_plain(channel, "title")).value_or("");
  show.author = xml_element_text(xml_child_in_namespace(channel, "author", kNsItunes));
  show.cover = xml_attribute_get(xml_child_in_namespace(channel, "image", kNsItunes), "href");
  if (!show.cover) show.cover = xml_element_text(xml_child_named(xml_child_plain(channel, "image"), "url"));
  show.feed_url = feed_url;
  show.link = xml_element_text(xml_child_plain(channel, "link"));
  if (auto d = xml_element_text(xml_child_plain(channel, "description"))) show.description = first_chars(std::move(*d), 2000);
  show.updated_at = now_ms;

  size_t examined = 0;
  for (const xmlNode* item = channel->children; item && examined < limit; item = item->next) {
    if (!named(item, "item")) continue;
    ++examined;
    FeedEpisode ep;
    if (auto url = xml_attribute_get(xml_child_named(item, "enclosure"), "url")) ep.audio_url = trim(*url);
    ep.link = xml_element_text(xml_child_plain(item, "link"));
    if (ep.link) ep.video_id = youtube_video_id(*ep.link);
    if (!ep.audio_url && !ep.video_id) continue;
    std::string key = xml_element_text(xml_child_named(item, "guid")).value_or(ep.audio_url.value_or(""));
    // Link-only items without a guid would all share one episode id; their link tells them apart.
    if (key.empty() && ep.link) key = *ep.link;
    choose_transcript(item, ep);
    ep.notes = xml_element_text(xml_child_in_namespace(item, "encoded", kNsContent));
    if (!ep.notes) ep.notes = xml_element_text(xml_child_plain(item, "description"));
    if (!ep.notes) ep.notes = xml_element_text(xml_child_in_namespace(item, "summary", kNsItunes));
    if (ep.notes) ep.notes = first_chars(std::move(*ep.notes), 40000);
    ep.title = xml_element_text(xml_child_plain(item, "title")).value_or("");
    if (auto p = xml_element_text(xml_child_named(item, "pubDate"))) ep.published = parse_rfc2822_date(*p);
    ep.duration = parse_duration(xml_element_text(xml_child_in_namespace(item, "duration", kNsItunes)));
    ep.cover = xml_attribute_get(xml_child_in_namespace(item, "image", kNsItunes), "href");
    ep.guid = key;
    ep.show_id = show.id;
    ep.id = episode_id(show.id, key);
    out.episodes.push_back(std::move(ep));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Dates

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  // Folding white space and (nested) comments.
  bool skip_cfws() {
    size_t start = i;
    while (!done()) {
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '(') {
        int depth = 0;
        size_t j = i;
        for (; j < s.size(); ++j) {
          if (s[j] == '\\') { ++j; continue; }
          if (s[j] == '(') ++depth;
          if (s[j] == ')' && --depth == 0) break;
        }
        if (j >= s.size()) return i > start;  // unclosed: leave it, the caller fails
        i = j + 1;
      } else {
        break;
      }
    }
    return i > start;
  }
  // A run of digits between min and max long.
  std::optional<int> digits(size_t min, size_t max) {
    size_t j = i;
    while (j < s.size() && j - i < max && s[j] >= '0' && s[j] <= '9') ++j;
    if (j - i < min || (j < s.size() && s[j] >= '0' && s[j] <= '9')) return std::nullopt;
    int v = 0;
    for (size_t k = i; k < j; ++k) v = v * 10 + (s[k] - '0');
    i = j;
    return v;
  }
  std::string letters() {
    size_t j = i;
    while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) ++j;
    std::string w = to_lower_ascii(s.substr(i, j - i));
    i = j;
    return w;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

std::optional<long long> epoch_ms(int y, int mo, int d, int h, int mi, int sec, int ms, int offset_minutes) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  long long days = date::sys_days(ymd).time_since_epoch().count();
  long long secs = days * 86400 + h * 3600LL + mi * 60LL + sec - offset_minutes * 60LL;
  return secs * 1000 + ms;
}

// RFC 2822 section 3.3 with the obsolete forms of section 4.3.
std::optional<long long> read_rfc2822(std::string_view text) {
  static const std::array<const char*, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  static const std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
  Cursor c{text};
  c.skip_cfws();
  int weekday = -1;
  if (std::isalpha(static_cast<unsigned char>(c.peek()))) {
    std::string w = c.letters();
    for (size_t k = 0; k < kDays.size(); ++k)
      if (w == kDays[k]) weekday = static_cast<int>(k);
    if (weekday < 0) return std::nullopt;
    c.skip_cfws();
    if (!c.eat(',')) return std::nullopt;
    c.skip_cfws();
  }
  auto day = c.digits(1, 2);
  if (!day) return std::nullopt;
  c.skip_cfws();
  std::string mon = c.letters();
  int month = 0;
  for (size_t k = 0; k < kMonths.size(); ++k)
    if (mon == kMonths[k]) month = static_cast<int>(k) + 1;
  if (!month) return std::nullopt;
  c.skip_cfws();
  size_t year_start = c.i;
  auto year = c.digits(2, 9);
  if (!year) return std::nullopt;
  size_t year_len = c.i - year_start;
  if (year_len == 2) *year += *year < 50 ? 2000 : 1900;
  else if (year_len == 3) *year += 1900;
  if (!c.skip_cfws()) return std::nullopt;
  auto hour = c.digits(2, 2);
  c.skip_cfws();
  if (!hour || !c.eat(':')) return std::nullopt;
  c.skip_cfws();
  auto minute = c.digits(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  size_t before = c.i;
  c.skip_cfws();
  if (c.eat(':')) {
    c.skip_cfws();
    auto s = c.digits(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  } else {
    c.i = before;
  }
  if (!c.skip_cfws()) return std::nullopt;
  int offset = 0;
  if (c.peek() == '+' || c.peek() == '-') {
    int sign = c.peek() == '-' ? -1 : 1;
    ++c.i;
    auto z = c.digits(4, 4);
    if (!z || *z % 100 > 59) return std::nullopt;
    offset = sign * (*z / 100 * 60 + *z % 100);
  } else {
    std::string zone = c.letters();
    static const std::array<std::pair<const char*, int>, 10> kZones = {{{"ut", 0}, {"gmt", 0}, {"est", -5}, {"edt", -4},
                                                                       {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6},
                                                                       {"pst", -8}, {"pdt", -7}}};
    bool known = false;
    for (auto& [name, hours] : kZones)
      if (zone == name) {
        offset = hours * 60;
        known = true;
      }
    // Military zone letters carry no reliable offset and read as UTC (RFC 2822, 4.3).
    if (!known && zone.size() == 1 && zone[0] != 'j') known = true;
    if (!known) return std::nullopt;
  }
  c.skip_cfws();
  if (!c.done()) return std::nullopt;
  auto ms = epoch_ms(*year, month, *day, *hour, *minute, second, 0, offset);
  if (ms && weekday >= 0) {
    date::sys_days sd = date::sys_days(date::year_month_day{date::year{*year}, date::month{static_cast<unsigned>(month)},
                                                            date::day{static_cast<unsigned>(*day)}});
    if (static_cast<int>(date::weekday(sd).c_encoding()) != weekday) return std::nullopt;
  }
  return ms;
}

// RFC 3339 date-time: "T", "t" or a space between date and time, optional fraction,
// a required "Z" or numeric offset.
std::optional<long long> read_rfc3339(std::string_view text) {
  Cursor c{text};
  auto y = c.digits(4, 4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2, 2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2, 2);
  if (!d) return std::nullopt;
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  auto h = c.digits(2, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2, 2);
  if (!mi || !c.eat(':')) return std::nullopt;
  auto s = c.digits(2, 2);
  if (!s) return std::nullopt;
  int ms = 0;
  if (c.eat('.')) {
    size_t start = c.i;
    int scale = 100;
    while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
      ms += (c.peek() - '0') * scale;
      scale /= 10;
      ++c.i;
    }
    if (c.i == start) return std::nullopt;
  }
  int offset = 0;
  if (c.eat('Z') || c.eat('z')) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    int sign = c.peek() == '-' ? -1 : 1;
    ++c.i;
    auto oh = c.digits(2, 2);
    if (!oh || !c.eat(':')) return std::nullopt;
    auto om = c.digits(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  return epoch_ms(*y, *mo, *d, *h, *mi, *s, ms, offset);
}

// ---------------------------------------------------------------------------------------
// Charsets

bool names_charset(std::string_view content_type) {
  static const RE2 re(R"((?i)charset\s*=)");
  return RE2::PartialMatch(re2::StringPiece(content_type.data(), content_type.size()), re);
}

// The encoding named by an XML declaration at the very start ("" when none).
std::string declared_encoding(std::string_view bytes) {
  static const RE2 re(R"(^<\?xml[^>]*?encoding\s*=\s*["']([A-Za-z0-9._:\-]+)["'])");
  std::string enc;
  std::string_view head = bytes.substr(0, 1024);
  if (RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), re, &enc)) return to_lower_ascii(enc);
  return {};
}

// Feeds often carry their encoding only in the XML declaration; the shared decoder then
// gets it as the charset a server should have sent.
std::string decode_feed_response(HttpResponse r) {
  auto ct = r.headers.find("content-type");
  bool bom = r.body.starts_with("\xEF\xBB\xBF") || r.body.starts_with("\xFF\xFE") || r.body.starts_with("\xFE\xFF");
  if (!bom && (ct == r.headers.end() || !names_charset(ct->second))) {
    std::string enc = declared_encoding(r.body);
    if (!enc.empty()) r.headers["content-type"] = "application/xml; charset=" + enc;
  }
  return decode_body_text(r);
}

// ---------------------------------------------------------------------------------------
// Platform pages


}  // namespace

// ---------------------------------------------------------------------------------------
// Public functions

ParsedFeed parse_feed(std::string_view text, const std::string& feed_url, size_t item_limit, long long now_ms) {
  DocPtr doc = parse_xml(text);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (named(root, "feed")) return parse_atom(root, feed_url, item_limit, now_ms);
  return parse_rss(root, feed_url, item_limit, now_ms);
}

std::optional<long long> parse_rfc2822_date(std::string_view text) {
  std::string t = trim(text);
  std::string_view tv(t);
  if (size_t comma = tv.find(", "); comma != std::string_view::npos && comma <= 9) {
    bool letters = true;
    for (size_t k = 0; k < comma; ++k)
      letters = letters && ((tv[k] >= 'a' && tv[k] <= 'z') || (tv[k] >= 'A' && tv[k] <= 'Z'));
    if (letters) {
      if (auto v = read_rfc2822(tv.substr(comma + 2))) return v;
    }
  }
  if (auto v = read_rfc2822(tv)) return v;
  return read_rfc3339(tv);
}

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
    int base = x.empty() ? 10 : 16;
    uint64_t v = 0;
    bool ok = true;
    for (char ch : std::string_view(digits.data(), digits.size())) {
      int dv = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : 99;
      if (dv >= base) { ok = false; break; }
      v = v * base + dv;
      if (v > 0xFFFFFFFFull) { ok = false; break; }
    }
    if (ok && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) append_utf8(out, static_cast<uint32_t>(v));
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

std::optional<std::string> youtube_video_id(std::string_view text) {
  static const RE2 re(R"((?:youtube\.com/(?:watch\?(?:.*&)?v=|shorts/|live/|embed/)|youtu\.be/)([A-Za-z0-9_-]{11}))");
  std::string id;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &id)) return id;
  return std::nullopt;
}

std::string decode_feed_body(std::string_view bytes, std::string_view content_type) {
  HttpResponse r;
  r.body = std::string(bytes);
  if (!content_type.empty()) r.headers["content-type"] = std::string(content_type);
  return decode_feed_response(std::move(r));
}

ParsedFeed fetch_feed(const std::string& url, const std::string& kind, const RequestOptions& opts) {
  if (kind == kPlatformKind) return parse_platform_show_page(url, opts);
  RequestOptions o = opts;
  if (o.max_body == 0 || o.max_body > kMaxFeedBytes) o.max_body = kMaxFeedBytes;
  return parse_feed(decode_feed_response(get_with_retry(url, o)), url, kFeedItemLimit);
}

std::string platform_show_url(const std::string& pid) { return service_base("xiaoyuzhou") + "/podcast/" + pid; }
std::string platform_episode_url(const std::string& eid) { return service_base("xiaoyuzhou") + "/episode/" + eid; }

Json extract_next_data(std::string_view page) {
  static const RE2 re(R"((?s)<script id="__NEXT_DATA__"[^>]*>(.*?)</script>)");
  re2::StringPiece body;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), re, &body)) fail("小宇宙页面结构变化，读取失败");
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const Json::exception& e) {
    fail(e.what());
  }
}

std::optional<FeedEpisode> parse_feed_items(const Json& item, const std::string& show_id) {
  auto eid = json_text_at(item, {"eid"});
  if (!eid) return std::nullopt;
  FeedEpisode ep;
  ep.id = episode_id(show_id, *eid);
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
