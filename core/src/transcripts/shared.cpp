/*
 * Exchanges transcripts, their translations and guides with the sharing service. An episode is
 * known there by the keys share_keys derives from it, and one without keys is neither looked up
 * nor offered. Most replies pass through parse_strict and a reader that accepts the whole reply or
 * throws ReplyError. Lookups treat a failed request as nothing found, uploads made by a command
 * report it, and the background upload drops it. Database work is done inside with_db and requests
 * are sent outside it, so the data for an upload is collected before the service is contacted.
 */
#include "transcripts/shared.h"

#include "base/commands.h"
#include "feeds/feeds.h"
#include "library/lib.h"
#include "library/library_text.h"
#include "base/model.h"
#include "net/net.h"
#include "base/runtime.h"
#include "base/services.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

namespace vernair {

namespace {

constexpr const char* kClientApp = "vernair";
// shared_exists ignores the ids after this many.
constexpr size_t kExistsMaxEpisodes = 200;
// Keys in one request. An episode has at most four keys, so 200 episodes give up to 800 keys,
// which go out in two requests.
constexpr size_t kExistsChunk = 400;

// Guards g_limits; share_time_limits hands out a copy, so a request keeps the limit it was started
// with.
std::mutex g_limits_mutex;
ShareTimeLimits g_limits;

// A reply the readers refuse; its text is the reason.
struct ReplyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the value like the ordinary reader, but refuses a member given twice (the ordinary
// reader would keep the last one silently). Trailing content is refused by the strict parse.
class StrictSax {
 public:
  StrictSax() = default;
  using string_t = Json::string_t;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // Opens a fresh set of names for this object; end_object removes it again, so the two must stay
  // paired.
  bool start_object(std::size_t n) {
    if (!deeper()) return false;
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  // Returning false stops the parse, and error_ then carries the reason to parse_strict.
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  // Arrays count towards the depth like objects but need no set of names.
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = json_error_detail(ex);
    return false;
  }
  const std::string& error() const { return error_; }
  Json& value() { return dom_.root; }

 private:
  // Counts open objects and arrays together, so an object inside an array is at depth 2. Exactly
  // kMaxJsonDepth levels pass and one more is refused. The count is not restored after a refusal,
  // because the parse ends there.
  bool deeper() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = fmt("嵌套超过 {} 层", kMaxJsonDepth);
    return false;
  }

  JsonDomBuilder dom_;
  // One set for each object still open, the innermost last. The same name may therefore appear in
  // nested or neighbouring objects, but not twice in one.
  std::vector<std::set<std::string>> keys_;
  std::string error_;
  int depth_ = 0;
};

// Turns both kinds of failure, a thrown exception and a false result, into ReplyError, so the
// readers have a single error type to deal with.
Json parse_strict(const std::string& body) {
  StrictSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(body, &sax, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    throw ReplyError(json_error_detail(e));
  }
  if (!ok) throw ReplyError(sax.error().empty() ? "invalid JSON" : sax.error());
  return std::move(sax.value());
}

// The members of a record, by name from an object (any order, other names skipped) or by
// position from an array. Absent members are null pointers.
std::vector<const Json*> record_members(const Json& v, const std::vector<const char*>& names, const char* what) {
  // The pointers refer into v, so v must outlive them; the readers keep the parsed value in a
  // local for that reason.
  std::vector<const Json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (size_t i = 0; i < names.size(); ++i)
      if (auto it = v.find(names[i]); it != v.end()) out[i] = &*it;
  } else if (v.is_array()) {
    // A longer array is refused, while a shorter one leaves its last members null. Two elements
    // for the four names of read_shared leave segments null, which required then reports as
    // missing.
    if (v.size() > names.size()) throw ReplyError(fmt("invalid length {}, expected {}", v.size(), what));
    for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
  } else {
    throw ReplyError(fmt("invalid type, expected {}", what));
  }
  return out;
}

// Only an absent member is refused here. One that is present with the value null gets through and
// is left to the caller's type check.
const Json& required(const Json* m, const char* name) {
  if (!m) throw ReplyError(fmt("missing field `{}`", name));
  return *m;
}

std::string text_of(const Json& v, const char* name) {
  if (!v.is_string()) throw ReplyError(fmt("invalid type for `{}`, expected a string", name));
  return v.get<std::string>();
}

// Integers are accepted too and converted, so a time of 12 reads as 12.0.
double number_of(const Json& v, const char* name) {
  if (!v.is_number()) throw ReplyError(fmt("invalid type for `{}`, expected a number", name));
  return v.get<double>();
}

// One element that is not a string refuses the whole list.
std::vector<std::string> texts_of(const Json& v, const char* name) {
  if (!v.is_array()) throw ReplyError(fmt("invalid type for `{}`, expected a sequence", name));
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(text_of(e, name));
  return out;
}

// The transcript lookup's reply.
struct SharedReply {
  std::string source;
  std::string language;
  std::vector<Segment> segments;
  std::optional<std::string> tr_lang;
  std::vector<std::optional<std::string>> tr_items;
};

// Takes the reply whole or not at all: one bad segment or translation item throws and nothing of
// the rest is used. Dropping single lines would shift the translation, which belongs to the
// segments by position.
SharedReply read_shared(const std::string& body) {
  Json v = parse_strict(body);
  auto m = record_members(v, {"source", "language", "segments", "translation"}, "struct Shared");
  SharedReply r;
  r.source = text_of(required(m[0], "source"), "source");
  r.language = text_of(required(m[1], "language"), "language");
  const Json& segs = required(m[2], "segments");
  if (!segs.is_array()) throw ReplyError("invalid type for `segments`, expected a sequence");
  for (const auto& s : segs) {
    auto f = record_members(s, {"start", "end", "text"}, "struct Segment");
    Segment seg;
    seg.start = number_of(required(f[0], "start"), "start");
    seg.end = number_of(required(f[1], "end"), "end");
    seg.text = text_of(required(f[2], "text"), "text");
    r.segments.push_back(std::move(seg));
  }
  // An absent or null translation is fine and leaves tr_lang without a value, which
  // fetch_shared_transcript reads as no translation.
  if (m[3] && !m[3]->is_null()) {
    auto t = record_members(*m[3], {"lang", "items"}, "struct SharedTranslation");
    r.tr_lang = text_of(required(t[0], "lang"), "lang");
    const Json& items = required(t[1], "items");
    if (!items.is_array()) throw ReplyError("invalid type for `items`, expected a sequence");
    for (const auto& it : items) {
      // A null item is a line without a translation; it keeps its place so that later items stay
      // beside their segments.
      if (it.is_null()) r.tr_items.emplace_back();
      else r.tr_items.emplace_back(text_of(it, "items"));
    }
  }
  return r;
}

// A missing or null action is a valid reply and gives nullopt; an action of another type is an
// error.
std::optional<std::string> read_upload_reply(const std::string& body) {
  Json v = parse_strict(body);
  auto m = record_members(v, {"action"}, "struct UploadReply");
  if (!m[0] || m[0]->is_null()) return std::nullopt;
  return text_of(*m[0], "action");
}

std::vector<std::string> read_found(const std::string& body) {
  Json v = parse_strict(body);
  auto m = record_members(v, {"found"}, "struct Found");
  return texts_of(required(m[0], "found"), "found");
}

std::string read_hit(const std::string& body) {
  Json v = parse_strict(body);
  auto m = record_members(v, {"text"}, "struct Hit");
  return text_of(required(m[0], "text"), "text");
}

std::string url_of(const char* path) { return service_base("maker-share") + path; }

// The limit is read anew for each request, so a ScopedShareTimeLimits alive at that moment applies
// to it.
HttpResponse get_keys(const char* path, const std::vector<std::string>& keys) {
  HttpRequest req;
  req.url = url_of(path) + "?" + share_key_query(keys);
  req.options.total_timeout = share_time_limits().lookup;
  return http_request(current_http_client(), req);
}

// The caller passes the limit because the existence lookup, transcript uploads and guide uploads
// each have their own.
HttpResponse post_json(const char* path, std::string body, std::chrono::milliseconds limit) {
  HttpRequest req;
  req.method = "POST";
  req.url = url_of(path);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.options.total_timeout = limit;
  return http_request(current_http_client(), req);
}

bool ok_status(long s) { return s >= 200 && s <= 299; }

// An upload reply that cannot be read: the reader's reason, in the user's words.
[[noreturn]] void unreadable_reply(const std::exception& e) {
  fail(fmt("共享服务的回复无法读取（{}）", json_error_detail(e)));
}

Json client_json(const std::string& install) {
  return Json{{"app", kClientApp}, {"version", kAppVersion}, {"install", install}};
}

// Writes null for a line without a translation, the form read_shared accepts, so the array stays
// as long as the list of lines.
Json items_json(const std::vector<std::optional<std::string>>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i ? Json(*i) : Json(nullptr));
  return a;
}

// The result always holds a value, since a missing episode ends in fail; callers dereference it
// without a test.
std::optional<Episode> find_episode(AppState& s, const std::string& id) {
  auto ep = s.with_db([&](Db& db) { return episode_by_id(db, id); });
  if (!ep) fail("节目不存在");
  return ep;
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }


}  // namespace

// Derives the names under which the service may know an episode, in a fixed order, using only the
// fields that are present. One with a video id abc and a guid gives yt:abc and guid: followed by
// the guid's SHA-1; one with no video id, guid or audio address gives an empty list.
std::vector<std::string> share_keys(const Episode& e) {
  std::vector<std::string> keys;
  if (e.video_id) keys.push_back("yt:" + *e.video_id);
  const std::string type = e.transcript_type.value_or("");
  // For these transcript types the guid is sent as it is, in addition to the hashed form below.
  if ((type == "morvel-rss" || type == "quillnest" || type == "morvel") && !e.guid.empty()) keys.push_back("mv:" + e.guid);
  if (!e.guid.empty()) keys.push_back("guid:" + sha1_hex(e.guid));
  if (e.audio_url) keys.push_back("audio:" + sha1_hex(*e.audio_url));
  return keys;
}

// Repeats the parameter for each key: a and b give key=a&key=b. Encoding keeps a character such as
// & inside a key from splitting the query.
std::string share_key_query(const std::vector<std::string>& keys) {
  std::string q;
  for (const auto& k : keys) {
    if (!q.empty()) q += '&';
    q += "key=" + percent_encode(k);
  }
  return q;
}

std::string transcript_upload_body(const SharedUpload& u) {
  Json tr = nullptr;
  if (u.translation) {
    tr = Json::object();
    tr["lang"] = u.translation->lang;
    tr["engine"] = u.translation->engine;
    // The translation's model is left out when empty, as it is for the one recognition_upload
    // attaches; the recognition model below is written even then.
    if (!u.translation->model.empty()) tr["model"] = u.translation->model;
    tr["items"] = items_json(u.translation->items);
  }
  Json body = {{"keys", u.keys},
               {"title", u.title},
               {"show", u.show},
               {"duration", u.duration},
               {"source", u.source},
               {"model", u.model},
               {"language", u.language},
               {"segments", segments_json(u.segments)},
               {"translation", tr},
               {"client", client_json(u.install)}};
  return dump_json(body);
}

std::string exists_body(const std::vector<std::string>& keys) { return dump_json(Json{{"keys", keys}}); }

std::string guide_upload_body(const std::vector<std::string>& keys, const std::string& install,
                              const std::string& model, const std::string& show, const std::string& text,
                              const std::string& title) {
  // This body lists its members (and the client's) in byte order of their names.
  Json client = {{"app", kClientApp}, {"install", install}, {"version", kAppVersion}};
  Json body = {{"client", client}, {"keys", keys},  {"lang", "zh"},  {"model", model},
               {"show", show},     {"text", text},  {"title", title}};
  return dump_json(body);
}

std::string share_status_text(const std::string& what, long status) {
  const char* phrase = http_reason_phrase(status);
  return fmt("{}: HTTP {} {}", what, status, phrase ? phrase : "<unknown status code>");
}

// Takes the longer of the episode's own duration and the last segment's end, but at least 1. With
// no duration and a last end of 1800.5 the answer is 1800.5; with neither it is 1.
double upload_duration(const Episode& e, const std::vector<Segment>& segments) {
  double d = e.duration.value_or(0.0);
  double last = segments.empty() ? 0.0 : segments.back().end;
  // fmax passes over a NaN operand.
  return std::fmax(1.0, std::fmax(d, last));
}

// Sharing counts as on unless the stored settings hold shareTranscripts as the boolean false. A
// missing row, a value of another type or a read error leaves it on.
bool sharing_enabled(Db& db) {
  try {
    auto row = settings_get(db, "app");
    if (!row) return true;
    auto v = parse_json_text(*row);
    if (!v || !v->is_object()) return true;
    auto it = v->find("shareTranscripts");
    return !(it != v->end() && it->is_boolean() && !it->get<bool>());
  } catch (const std::exception&) {
    return true;
  }
}

ShareTimeLimits share_time_limits() {
  std::lock_guard g(g_limits_mutex);
  return g_limits;
}

// Replaces the limits for the whole process until the object is destroyed. Each object restores
// what it found, so nested ones must end in reverse order.
ScopedShareTimeLimits::ScopedShareTimeLimits(ShareTimeLimits limits) {
  std::lock_guard g(g_limits_mutex);
  old_ = g_limits;
  g_limits = limits;
}

ScopedShareTimeLimits::~ScopedShareTimeLimits() {
  std::lock_guard g(g_limits_mutex);
  g_limits = old_;
}

// Looks up a transcript and stores it, returning it only if this call stored it. No keys, a failed
// request, a refused reply, bad times and an episode that already has a transcript all give
// nullopt.
std::optional<Transcript> fetch_shared_transcript(AppState& s, const Episode& episode) {
  auto keys = share_keys(episode);
  if (keys.empty()) return std::nullopt;
  SharedReply reply;
  try {
    HttpResponse r = get_keys("/api/v1/transcripts", keys);
    if (!ok_status(r.status)) return std::nullopt;
    reply = read_shared(r.body);
  } catch (const std::exception&) {
    return std::nullopt;  // a lookup that fails is a lookup that found nothing
  }
  if (reply.segments.empty()) return std::nullopt;
  // The service's lines are held to the same times as every other transcript's; one that
  // fails is not dropped alone, since the translation is aligned to the lines by index.
  if (!std::all_of(reply.segments.begin(), reply.segments.end(), segment_times_valid)) return std::nullopt;

  // The prefix marks where the transcript came from; share_translation strips it to get back to
  // the recognizer's name. The segments are moved here, so the code below counts t.segments, not
  // reply.segments.
  Transcript t{episode.id, "shared:" + reply.source, reply.language, std::move(reply.segments)};
  bool stored = false;
  try {
    // The test and the save share one with_db call, made after the request, so a transcript stored
    // while the request was running is noticed.
    stored = s.with_db([&](Db& db) {
      // Never replace what the episode already has (and the translations made for it).
      if (load_transcript_row(db, episode.id)) return false;
      save_transcript(db, t);
      return true;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!stored) return std::nullopt;

  // Accepts a language that begins with zh, such as zh or zh-CN; the size test also rules out
  // shorter values.
  const bool zh = reply.tr_lang && reply.tr_lang->size() >= 2 && reply.tr_lang->compare(0, 2, "zh") == 0;
  // Items belong to lines by index, so 120 items for 121 lines are dropped as a whole and the
  // transcript is kept without them.
  if (zh && reply.tr_items.size() == t.segments.size()) {
    s.with_db([&](Db& db) {
      try {
        blob_put(db, episode.id, "zh", dump_json(items_json(reply.tr_items)));
        blob_put(db, episode.id, "zh-engine", "shared");
      } catch (const std::exception&) {
        // The transcript stands without its translation.
      }
    });
  }
  return t;
}

// Returns the action the service names, or an empty string when it names none. A status outside
// 200 to 299 and an unreadable reply both end in fail, so the background caller has to catch.
std::string upload_shared_transcript(const SharedUpload& upload) {
  HttpResponse r = post_json("/api/v1/transcripts", transcript_upload_body(upload), share_time_limits().upload);
  if (!ok_status(r.status)) fail(share_status_text("shared transcripts", r.status));
  try {
    return read_upload_reply(r.body).value_or("");
  } catch (const ReplyError& e) {
    unreadable_reply(e);
  }
}

// Gathers all that an upload needs, so that the request can run later without the database. It
// gives nullopt when sharing is off or the episode has no keys.
std::optional<SharedUpload> recognition_upload(Db& db, const Episode& episode, const Transcript& transcript,
                                               const std::string& source, const std::string& model) {
  if (!sharing_enabled(db)) return std::nullopt;
  SharedUpload u;
  u.keys = share_keys(episode);
  if (u.keys.empty()) return std::nullopt;
  u.title = episode.title;
  u.show = episode.show_title.value_or("");
  u.duration = upload_duration(episode, transcript.segments);
  u.source = source;
  u.model = model;
  u.language = transcript.language;
  u.segments = transcript.segments;
  u.install = install_id(db);

  std::vector<std::optional<std::string>> items;
  size_t have = 0;
  for (const auto& seg : transcript.segments) {
    // Pushed for each segment, with or without a value, so the list lines up with the segments. An
    // empty cached text is kept in the list but not counted as translated.
    std::optional<std::string> v;
    try {
      v = tr_cache_get(db, tr_cache_key("zh-CN", seg.text));
    } catch (const std::exception&) {
      // An unreadable entry counts as untranslated.
    }
    if (v && !v->empty()) ++have;
    items.push_back(std::move(v));
  }
  // Attaches the translation when at least 60% of the lines have one, in whole numbers to avoid
  // rounding: of 100 lines, 60 are enough (600 >= 600) and 59 are not (590 < 600). Below that the
  // transcript still goes out, without a translation.
  if (have * 10 >= transcript.segments.size() * 6) u.translation = SharedTranslation{"zh-CN", "google", "", std::move(items)};
  return u;
}

void start_shared_upload(AppHandle& app, std::shared_ptr<AppState> state, Episode episode, Transcript transcript,
                         std::string source, std::string model) {
  // The job keeps only this pointer, so the AppHandle must outlive it. The state is held by its
  // shared_ptr and the other arguments are moved into the job, so they do not depend on the
  // caller.
  AppHandle* handle = &app;
  runtime::post_blocking([handle, state = std::move(state), episode = std::move(episode), transcript = std::move(transcript),
                  source = std::move(source), model = std::move(model)] {
    try {
      auto upload = state->with_db(
          [&](Db& db) { return recognition_upload(db, episode, transcript, source, model); });
      if (!upload) return;
      // Runs after with_db has returned, so a slow upload does not take place inside the database
      // call.
      std::string action = upload_shared_transcript(*upload);
      handle->emit("shared-upload", Json(action));
    } catch (const std::exception&) {
      // The listener's own transcript is already stored; a failed offer is not reported.
    }
  });
}

namespace cmd {

Json shared_transcript(AppHandle&, AppState& s, const std::string& episode_id) {
  auto ep = find_episode(s, episode_id);
  auto t = fetch_shared_transcript(s, *ep);
  return t ? transcript_json(*t) : Json(nullptr);
}

// Answers which of the given episodes the service has a transcript for, as an array of ids. Keys
// from all episodes are pooled, asked for in chunks and matched back, so one request can cover
// many episodes.
Json shared_exists(AppHandle&, AppState& s, const std::vector<std::string>& episode_ids) {
  struct Entry {
    std::string id;
    std::vector<std::string> keys;
  };
  std::vector<Entry> entries;
  s.with_db([&](Db& db) {
    for (size_t i = 0; i < episode_ids.size() && i < kExistsMaxEpisodes; ++i) {
      try {
        if (auto ep = episode_by_id(db, episode_ids[i])) entries.push_back({episode_ids[i], share_keys(*ep)});
      } catch (const std::exception&) {
        // An episode that cannot be read is simply not marked.
      }
    }
  });

  std::vector<std::string> all;
  // An episode's keys may fall into two chunks. That does no harm, since the found keys of all
  // chunks are collected before they are matched to episodes.
  for (const auto& e : entries) all.insert(all.end(), e.keys.begin(), e.keys.end());

  std::set<std::string> found;
  for (size_t from = 0; from < all.size(); from += kExistsChunk) {
    // The last chunk is cut at the end of the list: 500 keys give one chunk of 400 and one of 100.
    std::vector<std::string> chunk(all.begin() + from, all.begin() + std::min(all.size(), from + kExistsChunk));
    try {
      HttpResponse r = post_json("/api/v1/transcripts/exists", exists_body(chunk), share_time_limits().lookup);
      if (!ok_status(r.status)) break;
      for (auto& k : read_found(r.body)) found.insert(std::move(k));
    } catch (const std::exception&) {
      break;  // answer what the earlier chunks marked
    }
  }

  Json out = Json::array();
  for (const auto& e : entries)
    for (const auto& k : e.keys)
      if (found.count(k)) {
        // One matching key is enough; leaving the loop here keeps an episode with several known
        // keys from being listed more than once.
        out.push_back(e.id);
        break;
      }
  return out;
}

// Offers an episode's transcript with its finished translation. A missing episode or transcript is
// an error, while a case that does not qualify answers skipped without a request. Otherwise the
// answer is the service's action.
Json share_translation(AppHandle&, AppState& s, const std::string& episode_id, const std::string& engine,
                       const std::string& model) {
  std::optional<Episode> ep;
  std::optional<Transcript> t;
  std::vector<std::optional<std::string>> zh;
  std::optional<Json> meta;
  bool on = true;
  std::string install;
  // Reads everything in one with_db call; the checks and the upload below work on these copies.
  s.with_db([&](Db& db) {
    ep = episode_by_id(db, episode_id);
    if (!ep) fail("节目不存在");
    t = load_transcript_row(db, episode_id);
    if (!t) fail("没有字幕");
    if (auto z = blob_get(db, episode_id, "zh")) {
      try {
        zh = parse_string_list(*z);
      } catch (const std::exception&) {
        zh.clear();  // not a translation list: nothing is translated
      }
    }
    try {
      if (auto m = blob_get(db, episode_id, "asr-meta")) meta = parse_json_text(*m);
    } catch (const std::exception&) {
      // No readable recognition record.
    }
    on = sharing_enabled(db);
    install = install_id(db);
  });

  if (!on) return "skipped";
  if (engine != "google" && engine != "llm") return "skipped";

  std::string source, rec_model;
  // For a local recognition the recorded details decide, not the transcript's own source: a
  // transcript marked cloud whose record says qwen3 is offered as qwen3. Without a record it is
  // skipped.
  if ((t->source == "cloud" || t->source == "whisper") && meta) {
    const Json& m = *meta;
    auto member = [&](const char* name) -> std::optional<std::string> {
      if (!m.is_object()) return std::nullopt;
      auto it = m.find(name);
      if (it == m.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    source = member("source").value_or("whisper");
    rec_model = member("model").value_or("");
  } else if (starts_with(t->source, "shared:")) {
    // Removes the 7-character prefix as often as it occurs, so shared:shared:whisper becomes
    // whisper. No model is known in this case and rec_model stays empty.
    source = t->source;
    while (starts_with(source, "shared:")) source.erase(0, 7);
  } else {
    return "skipped";
  }
  if (source != "qwen3" && source != "cloud" && source != "whisper") return "skipped";
  // A list of another length cannot be matched to the lines by index.
  if (zh.size() != t->segments.size()) return "skipped";
  size_t translated = 0;
  for (const auto& z : zh)
    if (z && !z->empty()) ++translated;
  // At least 90% of the lines must be translated: 90 of 100 pass (900 is not below 900), 89 do not
  // (890 is). This is stricter than the 60% in recognition_upload, where the translation is only
  // an extra.
  if (translated * 10 < t->segments.size() * 9) return "skipped";

  SharedUpload u;
  u.keys = share_keys(*ep);
  if (u.keys.empty()) return "skipped";
  u.title = ep->title;
  u.show = ep->show_title.value_or("");
  u.duration = upload_duration(*ep, t->segments);
  u.source = source;
  u.model = rec_model;
  u.language = t->language;
  u.segments = t->segments;
  // Moves zh away, so the count above has to come first.
  u.translation = SharedTranslation{"zh-CN", engine, model, std::move(zh)};
  u.install = install;
  return upload_shared_transcript(u);
}

// Marks the stored guide as the listener's own and then offers its text to the service. The mark
// is set before the sharing setting is tested, so it is also set when the answer is skipped.
Json share_guide(AppHandle&, AppState& s, const std::string& episode_id, const std::string& text,
                 const std::string& model) {
  std::optional<Episode> ep;
  bool on = true;
  std::string install;
  s.with_db([&](Db& db) {
    ep = episode_by_id(db, episode_id);
    if (!ep) fail("节目不存在");
    on = sharing_enabled(db);
    try {
      // The stored guide is now the listener's own.
      blob_put(db, episode_id, "summary-from", "");
    } catch (const std::exception&) {
    }
    install = install_id(db);
  });
  auto keys = share_keys(*ep);
  if (!on || keys.empty()) return "skipped";

  std::string body = guide_upload_body(keys, install, model, ep->show_title.value_or(""), text, ep->title);
  HttpResponse r = post_json("/api/v1/guides", std::move(body), share_time_limits().guide_upload);
  if (!ok_status(r.status)) fail(share_status_text("shared guides", r.status));
  Json reply;
  try {
    // Only unreadable JSON is an error here. A readable reply without a text action falls through
    // to the empty answer at the end.
    reply = parse_outside_json(r.body);
  } catch (const std::exception& e) {
    unreadable_reply(e);
  }
  if (reply.is_object()) {
    auto it = reply.find("action");
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// Looks up a guide, stores it for the episode and returns its text. Having no keys, a failed
// request or a refused reply gives null; an unknown episode is an error.
Json shared_guide(AppHandle&, AppState& s, const std::string& episode_id) {
  auto ep = find_episode(s, episode_id);
  auto keys = share_keys(*ep);
  if (keys.empty()) return nullptr;
  std::string text;
  try {
    HttpResponse r = get_keys("/api/v1/guides", keys);
    if (!ok_status(r.status)) return nullptr;
    text = read_hit(r.body);
  } catch (const std::exception&) {
    return nullptr;
  }
  // A guide of nothing but white space counts as not found, so it does not replace a stored
  // summary. Trimming serves this test only; the text is stored as received.
  if (trim(text).empty()) return nullptr;
  s.with_db([&](Db& db) {
    try {
      blob_put(db, episode_id, "summary", text);
      // Records that the summary came from the service; share_guide overwrites this mark.
      blob_put(db, episode_id, "summary-from", "shared");
    } catch (const std::exception&) {
      // The guide is still shown; it is fetched again next time.
    }
  });
  return text;
}

}  // namespace cmd
}  // namespace vernair
