// Reading a feed document: RSS 2.0, 1.0 and 0.9x, Atom 1.0 and 0.3, with the safe parser
// options; a document that is not well-formed is mended and read once more.
#include "feeds/feed_parts.h"

#include "base/model.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace vernair {

using feed_parts::NewestEpisodes;

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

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

// Namespace texts: a namespace URI must contain them.
constexpr std::string_view kNsItunes = "itunes";
constexpr std::string_view kNsPodcast = "podcastindex";
constexpr std::string_view kNsYoutube = "youtube";
constexpr std::string_view kNsContent = "purl.org/rss/1.0/modules/content";
constexpr std::string_view kNsMediaGroup = "search.yahoo.com/mrss";
constexpr std::string_view kNsMedia = "mrss";
constexpr std::string_view kNsDublinCore = "purl.org/dc/elements/1.1";
constexpr std::string_view kNsRdf = "www.w3.org/1999/02/22-rdf-syntax-ns";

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

// The prefix feeds write for a namespace, by its namespace text.
std::string_view usual_prefix(std::string_view ns_text) {
  if (ns_text == kNsItunes) return "itunes";
  if (ns_text == kNsPodcast) return "podcast";
  if (ns_text == kNsYoutube) return "yt";
  if (ns_text == kNsContent) return "content";
  if (ns_text == kNsMediaGroup || ns_text == kNsMedia) return "media";
  if (ns_text == kNsDublinCore) return "dc";
  return {};
}

// An element with this local name whose namespace URI contains ns_text; or, in a feed that
// uses a prefix it never declared ("itunes:duration" without xmlns:itunes), an element
// without a namespace named with the prefix feeds write for that namespace.
bool in_namespace(const xmlNode* c, const char* local, std::string_view ns_text) {
  if (c->ns) return named(c, local) && contains(ns_uri(c), ns_text);
  if (c->type != XML_ELEMENT_NODE) return false;
  const char* name = reinterpret_cast<const char*>(c->name);
  std::string_view prefix = usual_prefix(ns_text);
  return !prefix.empty() && std::strncmp(name, prefix.data(), prefix.size()) == 0 && name[prefix.size()] == ':' &&
         std::strcmp(name + prefix.size() + 1, local) == 0;
}

// First child with this local name whose namespace URI contains ns_text.
const xmlNode* xml_child_in_namespace(const xmlNode* parent, const char* local, std::string_view ns_text) {
  return first_child(parent, [&](const xmlNode* c) { return in_namespace(c, local, ns_text); });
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

// YouTube's registered domain, matched in feed URLs.
constexpr std::string_view kYoutubeDomain = "youtube.com";

// The best Podcast-namespace transcript link: VTT over SRT over JSON; among equals the last.
void choose_transcript(const xmlNode* item, FeedEpisode& ep) {
  int held = 0;
  for (const xmlNode* c = item->children; c; c = c->next) {
    if (!in_namespace(c, "transcript", kNsPodcast)) continue;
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

std::optional<long long> date_of(const xmlNode* n) {
  if (auto text = xml_element_text(n)) return parse_rfc2822_date(*text);
  return std::nullopt;
}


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
    size_t ordinal;  // among the items met, in document order
  };
  std::vector<OpenItem> open_items;
  size_t items_met = 0;
  // The leading items read before the text's first fault, and the items that an earlier
  // reading of the same text read so: the mended reading takes its episodes over and reads
  // only the items after them.
  size_t items_read_clean = 0;
  size_t skip_items = 0;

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
    if (item) open_items.push_back({node, guard.errors, items_met++});
  }

  void ended(xmlNodePtr node) {
    --depth;
    if (open_items.empty() || open_items.back().node != node) return;
    const OpenItem open = open_items.back();
    bool clean = !recovering || open.errors_before == guard.errors;
    open_items.pop_back();
    if (clean && open.ordinal >= skip_items) {
      if (atom) read_entry(node);
      else read_item(node);
    }
    if (!recovering && guard.errors == 0 && open_items.empty()) items_read_clean = open.ordinal + 1;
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
    ep.duration = feed_parts::parse_duration(xml_element_text(xml_child_in_namespace(item, "duration", kNsItunes)));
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
  // A reading that met a fault: the episodes of the items before it, for the mended reading.
  std::optional<NewestEpisodes> episodes;
  size_t items_read = 0;
  bool well_formed = false;
  std::optional<std::string> refusal;  // a hostile document: its message
  std::string fault;                   // the first fault, with its line
};

Reading read_document(std::string_view text, const std::string& feed_url, size_t limit, long long now_ms,
                      bool recovering, Reading* earlier = nullptr) {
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
  if (earlier && earlier->episodes) {
    reader.episodes = std::move(*earlier->episodes);
    reader.skip_items = earlier->items_read;
  }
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
    if (!recovering) {
      r.episodes = std::move(reader.episodes);
      r.items_read = reader.items_read_clean;
      return r;
    }
  }
  r.feed = reader.finish(now_ms);
  return r;
}

}  // namespace

ParsedFeed parse_feed(std::string_view input, const std::string& feed_url, size_t item_limit, long long now_ms) {
  if (input.size() > kMaxFeedBytes) format_error(fmt("订阅源超过 {} MB", kMaxFeedBytes / (1024 * 1024)));
  std::string_view text = feed_parts::document_start(input);
  if (text.empty()) format_error("Document is empty");
  Reading first = read_document(text, feed_url, item_limit, now_ms, false);
  if (first.refusal) format_error(*first.refusal);
  if (first.well_formed) {
    if (!first.feed) fail("不是 RSS 订阅源");
    return std::move(*first.feed);
  }
  // Latin-1 or Windows-1252 bytes in a feed read as UTF-8: read as the characters they are.
  std::string converted;
  Reading again;
  Reading* last = &first;
  if (!feed_parts::valid_utf8(text)) {
    converted = feed_parts::utf8_or_windows1252(text);
    again = read_document(converted, feed_url, item_limit, now_ms, false);
    if (again.refusal) format_error(*again.refusal);
    if (again.well_formed) {
      if (!again.feed) fail("不是 RSS 订阅源");
      return std::move(*again.feed);
    }
    text = converted;
    last = &again;
  }
  // One malformed spot should not lose the whole show: the text is mended and read again in
  // libxml2's recovery mode, every limit as before; an item still broken is skipped. The
  // items before the first fault were read already and are not read twice.
  Reading second = read_document(feed_parts::repair_markup(text), feed_url, item_limit, now_ms, true, last);
  if (second.refusal) format_error(*second.refusal);
  if (second.feed && !second.feed->episodes.empty()) return std::move(*second.feed);
  format_error(first.fault);
}

}  // namespace vernair
