#include "feeds/feeds.h"

#include "base/model.h"
#include "base/services.h"

#include <date/date.h>
#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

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
// XML reading
//
// A feed is read as a stream: libxml2's push parser builds the tree of the channel (or the
// Atom feed) and of one item at a time, and every item is read into an episode and freed as
// soon as its end tag is parsed. Peak memory so stays near the size of the feed's text, not
// a whole document tree, however many items the feed has.

void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

[[noreturn]] void format_error(const std::string& what) { fail("订阅源格式错误：" + what); }

// What one reading learnt about the document's faults.
struct ParseGuard {
  bool external_refused = false;
  std::string refused_name;
  std::string first_error;  // the parser's first error, which names the real fault
  int first_error_line = 0;
  size_t errors = 0;  // errors so far: an item read while one was reported is not trusted
  // A document that tried what no feed needs (an entity loop or blow-up, an external entity
  // in an attribute, excessive depth, exhausted memory) is refused, never repaired.
  std::string hostile_error;
  int hostile_line = 0;
  bool hostile() const { return external_refused || !hostile_error.empty(); }
};

bool is_hostile_error(int code) {
  return code == XML_ERR_ENTITY_LOOP || code == XML_ERR_ENTITY_IS_EXTERNAL || code == XML_ERR_NO_MEMORY ||
         code == XML_ERR_INTERNAL_ERROR;  // "Excessive depth in document"
}

struct FeedReader;
ParseGuard& guard_of(xmlParserCtxtPtr ctxt);

// Collects errors instead of printing them.
void record_error(void* ctx, xmlErrorPtr e) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (!ctxt || !ctxt->_private || !e || e->level < XML_ERR_ERROR) return;
  if (e->domain == XML_FROM_NAMESPACE) return;  // an undeclared prefix leaves the element unnamespaced
  ParseGuard& guard = guard_of(ctxt);
  if (e->domain == XML_FROM_PARSER) ++guard.errors;
  std::string message = e->message ? trim(e->message) : std::string();
  if (is_hostile_error(e->code) && guard.hostile_error.empty()) {
    guard.hostile_error = message.empty() ? std::string("Detected an entity reference loop") : message;
    guard.hostile_line = e->line;
  }
  if (guard.first_error.empty()) {
    guard.first_error = message;
    guard.first_error_line = e->line;
  }
}

// HTML's named character references (&nbsp; &eacute; …), which feeds written by HTML tools
// use without declaring them. The names come from libxml2's own HTML table; each one used is
// declared in the document's internal subset as the character reference it stands for, as if
// the feed had declared it, so nothing is ever fetched.
xmlEntityPtr html_entity(xmlParserCtxtPtr ctxt, const xmlChar* name) {
  const htmlEntityDesc* desc = htmlEntityLookup(name);
  if (!desc || !ctxt->myDoc) return nullptr;
  xmlDocPtr doc = ctxt->myDoc;
  if (!doc->intSubset && !xmlCreateIntSubset(doc, BAD_CAST "feed", nullptr, nullptr)) return nullptr;
  std::string value = fmt("&#{};", desc->value);
  return xmlAddDocEntity(doc, name, XML_INTERNAL_GENERAL_ENTITY, nullptr, nullptr,
                         reinterpret_cast<const xmlChar*>(value.c_str()));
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
    ParseGuard& guard = guard_of(ctxt);
    guard.external_refused = true;
    guard.refused_name = reinterpret_cast<const char*>(name);
    xmlStopParser(ctxt);
    return nullptr;
  }
  if (!e && ctxt->inSubset == 0) e = html_entity(ctxt, name);
  return e;
}

// The XHTML and HTML 4 entity sets, which documents pull in by parameter entity to get
// HTML's names: the names are known already (html_entity), so such a set is read as empty.
bool html_entity_set(const xmlEntity* e) {
  auto text = [](const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view(); };
  static constexpr std::string_view kPublic[] = {
      "-//W3C//ENTITIES Latin 1 for XHTML//EN", "-//W3C//ENTITIES Symbols for XHTML//EN",
      "-//W3C//ENTITIES Special for XHTML//EN", "-//W3C//ENTITIES Latin1//EN//HTML",
      "-//W3C//ENTITIES Symbols//EN//HTML",     "-//W3C//ENTITIES Special//EN//HTML"};
  static constexpr std::string_view kFiles[] = {"xhtml-lat1.ent", "xhtml-symbol.ent", "xhtml-special.ent",
                                                "HTMLlat1.ent",   "HTMLsymbol.ent",   "HTMLspecial.ent"};
  for (auto id : kPublic)
    if (text(e->ExternalID) == id) return true;
  std::string_view system = text(e->SystemID);
  size_t slash = system.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? system : system.substr(slash + 1);
  for (auto f : kFiles)
    if (file == f) return true;
  return false;
}

xmlEntityPtr guarded_get_parameter_entity(void* ctx, const xmlChar* name);

xmlParserInputPtr refuse_resolve(void*, const xmlChar*, const xmlChar*) { return nullptr; }

// Element lookups. Elements match by local name and namespace URI; prefixes play no part.
bool named(const xmlNode* n, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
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

// First child with this local name in no namespace, an empty one, an Atom one, or the
// document's own RSS namespace (RSS 1.0, and RSS 2.0 feeds that declare a default namespace).
const xmlNode* xml_child_plain(const xmlNode* parent, const char* local, std::string_view rss_ns = {}) {
  return first_child(parent, [&](const xmlNode* c) {
    if (!named(c, local)) return false;
    std::string_view uri = ns_uri(c);
    return !c->ns || uri.empty() || contains(uri, "Atom") || (!rss_ns.empty() && uri == rss_ns);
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

// The attribute with this local name in a namespace whose URI contains ns_text.
std::optional<std::string> xml_attribute_in_namespace(const xmlNode* n, const char* local, std::string_view ns_text) {
  if (!n) return std::nullopt;
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (!a->ns || !a->ns->href || std::strcmp(reinterpret_cast<const char*>(a->name), local) != 0) continue;
    if (!contains(reinterpret_cast<const char*>(a->ns->href), ns_text)) continue;
    xmlChar* v = xmlNodeListGetString(a->doc, a->children, 1);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
  }
  return std::nullopt;
}

// Namespace texts: a namespace URI must contain them.
constexpr std::string_view kNsItunes = "itunes";
constexpr std::string_view kNsPodcast = "podcastindex";
constexpr std::string_view kNsYoutube = "youtube";
constexpr std::string_view kNsContent = "purl.org/rss/1.0/modules/content";
constexpr std::string_view kNsMediaGroup = "search.yahoo.com/mrss";
constexpr std::string_view kNsMedia = "mrss";
constexpr std::string_view kNsDublinCore = "purl.org/dc/elements/1.1";
constexpr std::string_view kNsRdf = "www.w3.org/1999/02/22-rdf-syntax-ns";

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

std::optional<long long> date_of(const xmlNode* n) {
  if (auto text = xml_element_text(n)) return parse_rfc2822_date(*text);
  return std::nullopt;
}

// The episodes kept: the `limit` newest by date, dated ones before undated ones and, among
// equal or missing dates, the earlier in the document. Feeds list their items newest first
// as often as oldest first, so every item is looked at; only the kept ones are held.
class NewestEpisodes {
 public:
  NewestEpisodes(std::string show_id, size_t limit) : show_id_(std::move(show_id)), limit_(limit) {}

  // Whether an item of this date would be kept (later items of the same date rank lower).
  bool would_keep(std::optional<long long> published) const {
    if (limit_ == 0) return false;
    if (heap_.size() < limit_) return true;
    return rank(published) > rank(heap_.front().ep.published);
  }

  // Every readable item's key is claimed in document order, kept or not, so that a key of
  // one item never moves to another when the set of kept items changes.
  std::string claim_key(const std::string& key, const FeedEpisode& ep) {
    if (keys_.insert(key).second) return key;
    // A publisher that repeats a guid: the later item gets a key of its own, made from what
    // tells it apart, so it stays the same on every refresh.
    for (const auto* part : {&ep.audio_url, &ep.link}) {
      if (!*part || part->value().empty()) continue;
      std::string k = key + "#" + part->value();
      if (keys_.insert(k).second) return k;
    }
    if (!ep.title.empty()) {
      std::string k = key + "#" + ep.title;
      if (keys_.insert(k).second) return k;
    }
    for (size_t n = 2;; ++n) {
      std::string k = key + "#" + std::to_string(n);
      if (keys_.insert(k).second) return k;
    }
  }

  void add(FeedEpisode ep, std::string key) {
    ep.guid = key;
    ep.show_id = show_id_;
    ep.id = episode_id(show_id_, key);
    Kept k{std::move(ep), seq_++};
    if (heap_.size() < limit_) {
      heap_.push_back(std::move(k));
      std::push_heap(heap_.begin(), heap_.end(), ranks_above);
    } else if (limit_ > 0 && ranks_above(k, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_above);
      heap_.back() = std::move(k);
      std::push_heap(heap_.begin(), heap_.end(), ranks_above);
    }
  }

  // The kept episodes in document order.
  std::vector<FeedEpisode> take() {
    std::sort(heap_.begin(), heap_.end(), [](const Kept& a, const Kept& b) { return a.seq < b.seq; });
    std::vector<FeedEpisode> out;
    out.reserve(heap_.size());
    for (auto& k : heap_) out.push_back(std::move(k.ep));
    heap_.clear();
    return out;
  }

 private:
  struct Kept {
    FeedEpisode ep;
    size_t seq;
  };
  static long long rank(const std::optional<long long>& published) { return published.value_or(LLONG_MIN); }
  // The heap's front is the lowest-ranked episode kept.
  static bool ranks_above(const Kept& a, const Kept& b) {
    long long ra = rank(a.ep.published), rb = rank(b.ep.published);
    if (ra != rb) return ra > rb;
    return a.seq < b.seq;
  }

  std::string show_id_;
  size_t limit_;
  size_t seq_ = 0;
  std::vector<Kept> heap_;
  std::unordered_set<std::string> keys_;
};

// One reading of a document, with the callbacks of libxml2's SAX2 tree builder around it.
struct FeedReader {
  FeedReader(const std::string& url, size_t limit, bool recovering)
      : feed_url(url), recovering(recovering), youtube(contains(url, kYoutubeDomain)),
        episodes(short_hash(url, 16), limit) {}

  const std::string& feed_url;
  const bool recovering;  // the second reading, in libxml2's recovery mode
  const bool youtube;
  ParseGuard guard;
  NewestEpisodes episodes;
  xmlDocPtr entity_sets = nullptr;  // holds the empty stand-ins of html_entity_set

  int depth = 0;
  const xmlNode* root = nullptr;
  bool atom = false;
  const xmlNode* channel = nullptr;
  std::string rss_ns;  // the channel's namespace URI: plain for the lookups

  struct OpenItem {
    xmlNodePtr node;
    size_t errors_before;
  };
  std::vector<OpenItem> open_items;

  ~FeedReader() {
    if (entity_sets) xmlFreeDoc(entity_sets);
  }

  void started(xmlNodePtr node) {
    ++depth;
    if (depth == 1) {
      root = node;
      atom = named(node, "feed");
      return;
    }
    if (!atom && !channel && depth == 2 && named(node, "channel")) {
      channel = node;
      rss_ns = std::string(ns_uri(node));
      return;
    }
    const xmlNode* parent = node->parent;
    bool item = atom ? named(node, "entry") && parent == root
                     : named(node, "item") && (parent == channel || parent == root);  // RSS 1.0: beside the channel
    // When recovering, an item whose end tag was lost swallows the items after it: those are
    // read on their own, and the broken one is skipped.
    if (!item && recovering && !open_items.empty() && parent == open_items.back().node)
      item = named(node, atom ? "entry" : "item");
    if (item) open_items.push_back({node, guard.errors});
  }

  void ended(xmlNodePtr node) {
    --depth;
    if (open_items.empty() || open_items.back().node != node) return;
    bool clean = !recovering || open_items.back().errors_before == guard.errors;
    open_items.pop_back();
    if (clean) {
      if (atom) read_entry(node);
      else read_item(node);
    }
    // Freed with the white space before it, so that the parser never appends text to a
    // text node whose length it no longer tracks.
    xmlNodePtr prev = node->prev;
    xmlUnlinkNode(node);
    xmlFreeNode(node);
    while (prev && prev->type == XML_TEXT_NODE) {
      xmlNodePtr before = prev->prev;
      xmlUnlinkNode(prev);
      xmlFreeNode(prev);
      prev = before;
    }
  }

  void read_entry(const xmlNode* e) {
    FeedEpisode ep;
    ep.video_id = xml_element_text(xml_child_in_namespace(e, "videoId", kNsYoutube));
    // The page is the first link that is not an enclosure; the first enclosure is the audio.
    const xmlNode* page = nullptr;
    const xmlNode* enclosure = nullptr;
    for (const xmlNode* c = e->children; c; c = c->next) {
      if (!named(c, "link")) continue;
      bool is_enclosure = xml_attribute_get(c, "rel") == std::optional<std::string>("enclosure");
      if (is_enclosure && !enclosure && xml_attribute_get(c, "href")) enclosure = c;
      if (!is_enclosure && !page) page = c;
    }
    ep.link = xml_attribute_get(page, "href");
    if (ep.link && contains(*ep.link, "/shorts/")) return;
    if (auto href = xml_attribute_get(enclosure, "href")) ep.audio_url = trim(*href);
    const xmlNode* published = xml_child_named(e, "published");
    if (!published) published = xml_child_named(e, "issued");  // Atom 0.3
    if (!published) published = xml_child_named(e, "modified");
    ep.published = date_of(published);
    std::string key = ep.video_id ? *ep.video_id : xml_element_text(xml_child_named(e, "id")).value_or("");
    // Entries without any id would all share one episode id; their link tells them apart.
    if (key.empty() && ep.link) key = *ep.link;
    ep.title = xml_element_text(xml_child_named(e, "title")).value_or("");
    key = episodes.claim_key(key, ep);
    if (!episodes.would_keep(ep.published)) return;
    const xmlNode* group = xml_child_in_namespace(e, "group", kNsMediaGroup);
    ep.cover = xml_attribute_get(xml_child_in_namespace(group, "thumbnail", kNsMedia), "url");
    ep.notes = xml_element_text(xml_child_in_namespace(group, "description", kNsMedia));
    if (!ep.notes) ep.notes = xml_element_text(xml_child_named(e, "summary"));
    if (ep.notes) ep.notes = first_chars(std::move(*ep.notes), 20000);
    episodes.add(std::move(ep), std::move(key));
  }

  void read_item(const xmlNode* item) {
    FeedEpisode ep;
    const xmlNode* enclosure = xml_child_named(item, "enclosure");
    auto url = xml_attribute_get(enclosure, "url");
    if (!url) url = xml_attribute_in_namespace(enclosure, "resource", kNsRdf);  // RSS 1.0's enclosure module
    if (url) ep.audio_url = trim(*url);
    ep.link = xml_element_text(xml_child_plain(item, "link", rss_ns));
    if (ep.link) ep.video_id = youtube_video_id(*ep.link);
    if (!ep.audio_url && !ep.video_id) return;
    std::string key = xml_element_text(xml_child_named(item, "guid")).value_or(ep.audio_url.value_or(""));
    // Link-only items without a guid would all share one episode id; their link tells them apart.
    if (key.empty() && ep.link) key = *ep.link;
    const xmlNode* date = xml_child_named(item, "pubDate");
    if (!date) date = xml_child_in_namespace(item, "date", kNsDublinCore);  // RSS 1.0
    ep.published = date_of(date);
    ep.title = xml_element_text(xml_child_plain(item, "title", rss_ns)).value_or("");
    key = episodes.claim_key(key, ep);
    if (!episodes.would_keep(ep.published)) return;
    choose_transcript(item, ep);
    ep.notes = xml_element_text(xml_child_in_namespace(item, "encoded", kNsContent));
    if (!ep.notes) ep.notes = xml_element_text(xml_child_plain(item, "description", rss_ns));
    if (!ep.notes) ep.notes = xml_element_text(xml_child_in_namespace(item, "summary", kNsItunes));
    if (ep.notes) ep.notes = first_chars(std::move(*ep.notes), 40000);
    ep.duration = parse_duration(xml_element_text(xml_child_in_namespace(item, "duration", kNsItunes)));
    ep.cover = xml_attribute_get(xml_child_in_namespace(item, "image", kNsItunes), "href");
    episodes.add(std::move(ep), std::move(key));
  }

  // The show, once the whole document was read; none for a document that is no feed.
  std::optional<ParsedFeed> finish(long long now_ms) {
    if (!root) return std::nullopt;
    ParsedFeed out;
    FeedShow& show = out.show;
    show.id = short_hash(feed_url, 16);
    show.feed_url = feed_url;
    show.updated_at = now_ms;
    if (atom) {
      show.kind = youtube ? "youtube" : "podcast";
      show.title = xml_element_text(xml_child_named(root, "title")).value_or("");
      show.author = xml_element_text(xml_child_named(xml_child_named(root, "author"), "name"));
      if (youtube && contains(feed_url, "playlist_id=UU") && show.author) show.title = *show.author;
      if (const xmlNode* alt = first_child(root, [](const xmlNode* c) {
            return named(c, "link") && xml_attribute_get(c, "rel") == std::optional<std::string>("alternate");
          }))
        show.link = xml_attribute_get(alt, "href");
      out.episodes = episodes.take();
      if (!out.episodes.empty()) show.cover = out.episodes.front().cover;
      return out;
    }
    if (!channel) return std::nullopt;
    show.kind = "podcast";
    show.title = xml_element_text(xml_child_plain(channel, "title", rss_ns)).value_or("");
    show.author = xml_element_text(xml_child_in_namespace(channel, "author", kNsItunes));
    show.cover = xml_attribute_get(xml_child_in_namespace(channel, "image", kNsItunes), "href");
    if (!show.cover) show.cover = xml_element_text(xml_child_named(xml_child_plain(channel, "image", rss_ns), "url"));
    show.link = xml_element_text(xml_child_plain(channel, "link", rss_ns));
    if (auto d = xml_element_text(xml_child_plain(channel, "description", rss_ns))) show.description = first_chars(std::move(*d), 2000);
    out.episodes = episodes.take();
    return out;
  }
};

ParseGuard& guard_of(xmlParserCtxtPtr ctxt) { return static_cast<FeedReader*>(ctxt->_private)->guard; }

xmlEntityPtr guarded_get_parameter_entity(void* ctx, const xmlChar* name) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  xmlEntityPtr e = ctxt->myDoc ? xmlGetParameterEntity(ctxt->myDoc, name) : nullptr;
  if (e && e->etype != XML_INTERNAL_PARAMETER_ENTITY) {
    auto* reader = static_cast<FeedReader*>(ctxt->_private);
    if (html_entity_set(e)) {
      // An empty internal stand-in, kept apart from the document's own declarations.
      if (!reader->entity_sets) {
        reader->entity_sets = xmlNewDoc(BAD_CAST "1.0");
        if (reader->entity_sets) xmlCreateIntSubset(reader->entity_sets, BAD_CAST "sets", nullptr, nullptr);
      }
      if (reader->entity_sets && reader->entity_sets->intSubset) {
        if (xmlEntityPtr stand_in = xmlGetParameterEntity(reader->entity_sets, name)) return stand_in;
        if (xmlEntityPtr stand_in = xmlAddDocEntity(reader->entity_sets, name, XML_INTERNAL_PARAMETER_ENTITY, nullptr,
                                                    nullptr, BAD_CAST " "))
          return stand_in;
      }
    }
    reader->guard.external_refused = true;
    reader->guard.refused_name = std::string("%") + reinterpret_cast<const char*>(name);
    xmlStopParser(ctxt);
    return nullptr;
  }
  return e;
}

void on_start_element(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nb_namespaces,
                      const xmlChar** namespaces, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  xmlNodePtr parent = ctxt->node;
  xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes);
  auto* reader = static_cast<FeedReader*>(ctxt->_private);
  if (ctxt->node && ctxt->node != parent) reader->started(ctxt->node);
  else ++reader->depth;
}

void on_end_element(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  xmlNodePtr node = ctxt->node;
  xmlSAX2EndElementNs(ctx, localname, prefix, uri);
  if (node) static_cast<FeedReader*>(ctxt->_private)->ended(node);
}

struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

// One reading of the text. The show, or none when the document is no feed; `well_formed`
// tells whether the parser found a fault.
struct Reading {
  std::optional<ParsedFeed> feed;
  bool well_formed = false;
  std::optional<std::string> refusal;  // a hostile document: its message
  std::string fault;                   // the first fault, with its line
};

Reading read_document(std::string_view text, const std::string& feed_url, size_t limit, long long now_ms,
                      bool recovering) {
  init_libxml();
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  xmlSAXVersion(&sax, 2);
  sax.startElementNs = on_start_element;
  sax.endElementNs = on_end_element;
  sax.getEntity = guarded_get_entity;
  sax.getParameterEntity = guarded_get_parameter_entity;
  sax.resolveEntity = refuse_resolve;
  sax.externalSubset = nullptr;
  sax.serror = record_error;
  sax.error = nullptr;
  sax.warning = nullptr;

  FeedReader reader(feed_url, limit, recovering);
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
  if (!ctxt) format_error("无法创建解析器");
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> hold(ctxt, xmlFreeParserCtxt);
  ctxt->_private = &reader;
  // No XML_PARSE_HUGE: the default depth, text-size and entity-amplification limits stay,
  // in the recovery mode too.
  xmlCtxtUseOptions(ctxt, XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC |
                              XML_PARSE_COMPACT | (recovering ? XML_PARSE_RECOVER : 0));
  ctxt->loadsubset = 0;
  ctxt->validate = 0;

  DocPtr doc;
  {
    // The document is freed even when reading the show throws.
    struct Release {
      xmlParserCtxtPtr c;
      DocPtr& d;
      ~Release() {
        if (c->myDoc) d.reset(c->myDoc);
        c->myDoc = nullptr;
      }
    } release{ctxt, doc};
    constexpr size_t kChunk = 256 * 1024;
    size_t pos = 0;
    do {
      size_t n = std::min(kChunk, text.size() - pos);
      bool last = pos + n >= text.size();
      xmlParseChunk(ctxt, text.data() + pos, static_cast<int>(n), last ? 1 : 0);
      pos += n;
      if (reader.guard.hostile() || ctxt->instate == XML_PARSER_EOF) break;
      if (!recovering && !ctxt->wellFormed) break;  // the first fault decides: the text is repaired and read again
    } while (pos < text.size());
  }

  Reading r;
  const ParseGuard& g = reader.guard;
  if (g.external_refused) {
    r.refusal = fmt("不支持外部实体 {}", g.refused_name);
    return r;
  }
  if (!g.hostile_error.empty()) {
    r.refusal = g.hostile_error + (g.hostile_line > 0 ? fmt("（第 {} 行）", g.hostile_line) : std::string());
    return r;
  }
  r.well_formed = ctxt->wellFormed && doc && xmlDocGetRootElement(doc.get());
  if (!r.well_formed) {
    std::string msg = g.first_error;
    int line = g.first_error_line;
    if (msg.empty()) {
      const xmlError* e = xmlCtxtGetLastError(ctxt);
      msg = e && e->message ? trim(e->message) : std::string("Document is empty");
      line = e ? e->line : 0;
    }
    if (line > 0) msg += fmt("（第 {} 行）", line);
    r.fault = msg;
    if (!recovering) return r;
  }
  r.feed = reader.finish(now_ms);
  return r;
}

// ---------------------------------------------------------------------------------------
// Mending a document that is not well-formed

bool name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || std::isdigit(c) || c == '-' || c == '.'; }
bool control_char(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Whether a well-formed reference ("&name;", "&#123;", "&#x1F;") starts at s[i] == '&'.
// Without entity declarations of the document's own, only XML's and HTML's names count:
// "&foo;" is then text that lacks its escape, not a reference to nothing.
bool reference_at(std::string_view s, size_t i, bool declared_names) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && s[j] == 'x';
    if (hex) ++j;
    size_t digits = j;
    while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) : std::isdigit(static_cast<unsigned char>(s[j]))))
      ++j;
    return j > digits && j < s.size() && s[j] == ';';
  }
  if (j >= s.size() || !name_start(static_cast<unsigned char>(s[j]))) return false;
  const size_t name_from = j;
  while (j < s.size() && j - i < 64 && name_char(static_cast<unsigned char>(s[j]))) ++j;
  if (j >= s.size() || s[j] != ';') return false;
  if (declared_names) return true;
  const std::string name(s.substr(name_from, j - name_from));
  return name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos" ||
         htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str())) != nullptr;
}

bool needs_mending(char c) { return c == '&' || c == '<' || control_char(static_cast<unsigned char>(c)); }

// Text or an attribute value: bare "&" and "<" escaped, control characters dropped.
void append_text(std::string& out, std::string_view s, size_t from, size_t to, bool in_attribute, bool declared_names) {
  size_t k = from;
  while (k < to) {
    size_t run = k;
    while (run < to && !needs_mending(s[run])) ++run;
    out.append(s.substr(k, run - k));
    if (run >= to) break;
    char c = s[run];
    if (c == '&') out += reference_at(s, run, declared_names) ? "&" : "&amp;";
    else if (c == '<') out += in_attribute ? "&lt;" : "<";
    k = run + 1;
  }
}

void append_verbatim(std::string& out, std::string_view s) {
  size_t k = 0;
  while (k < s.size()) {
    size_t run = k;
    while (run < s.size() && !control_char(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.substr(k, run - k));
    k = run + 1;
  }
}

// HTML's empty elements that feeds carry unescaped and unclosed in their notes.
bool void_html_element(std::string_view name) {
  std::string n = to_lower_ascii(name);
  return n == "br" || n == "hr" || n == "img" || n == "wbr";
}

// Mends the faults that publishing tools commonly leave in a feed, for a second reading of
// a document that was not well-formed: a bare "&" (or "&name;" with a name nobody declared)
// becomes "&amp;", a "<" that cannot open markup "&lt;", control characters are dropped,
// invalid UTF-8 is replaced, and the empty HTML elements br, hr, img and wbr left open are
// escaped into the text they stand in. CDATA sections, comments, processing instructions
// and the document type declaration are kept as they are.
std::string repair_markup(std::string_view input) {
  const std::string s = lossy_utf8(input);
  const size_t n = s.size();
  std::string out;
  out.reserve(n + n / 32);
  size_t i = 0;
  bool declared_names = false;  // the document declares entities of its own
  auto copy_through = [&](std::string_view end) {
    size_t e = s.find(end, i);
    size_t stop = e == std::string::npos ? n : e + end.size();
    append_verbatim(out, std::string_view(s).substr(i, stop - i));
    i = stop;
  };
  while (i < n) {
    size_t lt = s.find('<', i);
    size_t stop = lt == std::string::npos ? n : lt;
    append_text(out, s, i, stop, false, declared_names);
    i = stop;
    if (i >= n) break;
    std::string_view rest = std::string_view(s).substr(i);
    if (rest.starts_with("<![CDATA[")) {
      copy_through("]]>");
    } else if (rest.starts_with("<!--")) {
      copy_through("-->");
    } else if (rest.starts_with("<?")) {
      copy_through("?>");
    } else if (rest.starts_with("<!")) {
      // A document type declaration, with its internal subset when it has one.
      size_t close = s.find_first_of("[>", i);
      if (close != std::string::npos && s[close] == '[') {
        declared_names = true;
        close = s.find(']', close);
        if (close != std::string::npos) close = s.find('>', close);
      }
      size_t end = close == std::string::npos ? n : close + 1;
      append_verbatim(out, std::string_view(s).substr(i, end - i));
      i = end;
    } else if (rest.size() > 1 && (rest[1] == '/' || name_start(static_cast<unsigned char>(rest[1])))) {
      // A tag: attribute values are mended like text.
      size_t k = i + 1;
      size_t name_from = k + (rest[1] == '/' ? 1 : 0);
      size_t name_to = name_from;
      while (name_to < n && name_char(static_cast<unsigned char>(s[name_to]))) ++name_to;
      char quote = 0;
      size_t value_from = 0;
      std::string tag = "<";
      for (; k < n; ++k) {
        char c = s[k];
        if (quote) {
          if (c == quote) {
            append_text(tag, s, value_from, k, true, declared_names);
            tag += c;
            quote = 0;
          }
          continue;
        }
        if (c == '"' || c == '\'') {
          quote = c;
          value_from = k + 1;
          tag += c;
          continue;
        }
        if (c == '>' || c == '<') break;
        if (!control_char(static_cast<unsigned char>(c))) tag += c;
      }
      if (quote) append_text(tag, s, value_from, k, true, declared_names);
      bool as_text = false;
      if (k < n && s[k] == '>') {
        std::string_view name = std::string_view(s).substr(name_from, name_to - name_from);
        bool closed = k > i + 1 && s[k - 1] == '/';
        if (rest[1] != '/' && !closed && void_html_element(name)) {
          std::string end_tag = "</" + std::string(name) + ">";
          as_text = to_lower_ascii(std::string_view(s).substr(k + 1, end_tag.size())) != to_lower_ascii(end_tag);
        }
        tag += as_text ? "&gt;" : ">";
        ++k;
      }
      // An unclosed <br> in notes is HTML the feed meant as text: it stays in the notes.
      if (as_text) tag.replace(0, 1, "&lt;");
      out += tag;
      i = k;
    } else {
      out += "&lt;";
      ++i;
    }
  }
  return out;
}

// A byte-order mark and white space before the document: captures of real feeds often
// start with a blank line.
std::string_view skip_leading_blanks(std::string_view text) {
  while (true) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    else if (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n')) text.remove_prefix(1);
    else return text;
  }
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

// A weekday or month name: the abbreviation or the full name (and "Sept"); -1 when none.
int weekday_index(std::string_view word) {
  static const std::array<const char*, 7> kDays = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  for (size_t k = 0; k < kDays.size(); ++k)
    if (word == std::string_view(kDays[k]).substr(0, 3) || word == kDays[k]) return static_cast<int>(k);
  return -1;
}

int month_number(std::string_view word) {
  static const std::array<const char*, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};
  for (size_t k = 0; k < kMonths.size(); ++k)
    if (word == std::string_view(kMonths[k]).substr(0, 3) || word == kMonths[k]) return static_cast<int>(k) + 1;
  return word == "sept" ? 9 : 0;
}

// Zone names in minutes east of UTC: RFC 2822's own, UTC, and the ones feeds commonly use.
// Names that stand for more than one zone keep RFC 2822's meaning (CST is US Central) or are
// left out (IST), so that no date is read hours off.
std::optional<int> zone_offset(std::string_view zone) {
  static const std::array<std::pair<std::string_view, int>, 35> kZones = {{
      {"ut", 0},      {"utc", 0},     {"gmt", 0},     {"est", -300},  {"edt", -240}, {"cst", -360}, {"cdt", -300},
      {"mst", -420},  {"mdt", -360},  {"pst", -480},  {"pdt", -420},  {"ast", -240}, {"adt", -180}, {"nst", -210},
      {"ndt", -150},  {"akst", -540}, {"akdt", -480}, {"hst", -600},  {"wet", 0},    {"west", 60},  {"bst", 60},
      {"cet", 60},    {"cest", 120},  {"met", 60},    {"mest", 120},  {"eet", 120},  {"eest", 180}, {"msk", 180},
      {"hkt", 480},   {"sgt", 480},   {"awst", 480},  {"jst", 540},   {"kst", 540},  {"aest", 600}, {"aedt", 660},
  }};
  for (auto& [name, minutes] : kZones)
    if (zone == name) return minutes;
  // Military zone letters carry no reliable offset and read as UTC (RFC 2822, 4.3).
  if (zone.size() == 1 && zone[0] != 'j') return 0;
  return std::nullopt;
}

// RFC 2822 section 3.3 with the obsolete forms of section 4.3, and what feeds write beside
// it: a weekday without its comma, full month names, more zone names.
std::optional<long long> read_rfc2822(std::string_view text) {
  Cursor c{text};
  c.skip_cfws();
  int weekday = -1;
  if (std::isalpha(static_cast<unsigned char>(c.peek()))) {
    weekday = weekday_index(c.letters());
    if (weekday < 0) return std::nullopt;
    c.skip_cfws();
    c.eat(',');
    c.skip_cfws();
  }
  auto day = c.digits(1, 2);
  if (!day) return std::nullopt;
  c.skip_cfws();
  int month = month_number(c.letters());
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
    auto zone = zone_offset(c.letters());
    if (!zone) return std::nullopt;
    offset = *zone;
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

// The encoding named by an XML declaration at the start, after any white space ("" when none).
std::string declared_encoding(std::string_view bytes) {
  static const RE2 re(R"(^<\?xml[^>]*?encoding\s*=\s*["']([A-Za-z0-9._:\-]+)["'])");
  std::string enc;
  std::string_view head = skip_leading_blanks(bytes).substr(0, 1024);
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

ParsedFeed parse_feed(std::string_view input, const std::string& feed_url, size_t item_limit, long long now_ms) {
  if (input.size() > kMaxFeedBytes) format_error(fmt("订阅源超过 {} MB", kMaxFeedBytes / (1024 * 1024)));
  std::string_view text = skip_leading_blanks(input);
  if (text.empty()) format_error("Document is empty");
  Reading first = read_document(text, feed_url, item_limit, now_ms, false);
  if (first.refusal) format_error(*first.refusal);
  if (first.well_formed) {
    if (!first.feed) fail("不是 RSS 订阅源");
    return std::move(*first.feed);
  }
  // One malformed spot should not lose the whole show: the text is mended and read again in
  // libxml2's recovery mode, every limit as before; an item still broken is skipped.
  Reading second = read_document(repair_markup(text), feed_url, item_limit, now_ms, true);
  if (second.refusal) format_error(*second.refusal);
  if (second.feed && !second.feed->episodes.empty()) return std::move(*second.feed);
  format_error(first.fault);
}

std::optional<long long> parse_rfc2822_date(std::string_view text) {
  std::string t = trim(text);
  std::string_view tv(t);
  // A weekday that disagrees with the date does not make the date unreadable: a leading word
  // followed by ", ", or a weekday name followed by white space, is set aside.
  size_t word = 0;
  while (word < tv.size() && word < 10 && ((tv[word] >= 'a' && tv[word] <= 'z') || (tv[word] >= 'A' && tv[word] <= 'Z'))) ++word;
  if (word <= 9 && tv.substr(word).starts_with(", ")) {
    if (auto v = read_rfc2822(tv.substr(word + 2))) return v;
  } else if (word > 0 && word < tv.size() && (tv[word] == ' ' || tv[word] == '\t') &&
             weekday_index(to_lower_ascii(tv.substr(0, word))) >= 0) {
    if (auto v = read_rfc2822(tv.substr(word + 1))) return v;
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
    return parse_outside_json(std::string_view(body.data(), body.size()));
  } catch (const JsonTextError& e) {
    fail(fmt("小宇宙页面的数据读不出来（{}）", e.what()));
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
