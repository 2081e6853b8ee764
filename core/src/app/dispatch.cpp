/*
 * Turns a command name and its JSON arguments into a typed call and a single answer. The name is
 * looked up by binary search in a static table, whose row says whether the call needs the shared
 * state and whether it runs on the calling thread or the blocking pool. The row's body pulls its
 * arguments through a reader that throws at the first bad one, then calls the command. The runner
 * turns whatever was thrown into a failure answer. Lookup only works while the table stays sorted
 * by name.
 */
#include "app/dispatch.h"

#include "base/commands.h"
#include "base/runtime.h"

#include <algorithm>
#include <limits>

namespace vernair {

namespace {

// Why an argument could not be read; carries the key for the invalid-args message.
struct ArgError {
  // The top-level argument, even when the fault sits deeper: a bad "baseUrl" inside "provider" is
  // reported under "provider".
  std::string key;
  // The end of the message; run_call puts the key and the command name in front of it.
  std::string reason;
};

// Names the kind of a value and, for scalars, shows the value itself. Strings go through dump(),
// so they appear quoted and escaped; arrays and objects give only their kind, which keeps messages
// short.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt("integer `{}`", v.dump());
    // The JSON library keeps non-negative parsed integers as unsigned and negative ones as signed;
    // both read the same in a message.
    case Json::value_t::number_unsigned: return fmt("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

// With the number 5 where text is due, this gives "invalid type: integer `5`, expected a string".
std::string mismatch(const Json& v, std::string_view expected) {
  return fmt("invalid type: {}, expected {}", describe(v), expected);
}

// Typed access to the arguments of one call. Types are checked strictly, with no conversion from
// text to number or back. The opt_ readers treat a missing key and a JSON null alike as absent,
// while the other typed readers reject both: a missing key through need(), a null as a type
// mismatch.
class Args {
 public:
  Args(std::string_view command, const Json& args, bool bytes) : cmd_(command), args_(args), bytes_(bytes) {}

  // A missing key fails in need() and a wrong type in read_text(), so the two cases get different
  // messages.
  std::string text(const char* key) const { return read_text(key, need(key)); }
  std::optional<std::string> opt_text(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return read_text(key, *v);
  }
  bool boolean(const char* key) const { return read_bool(key, need(key)); }
  std::optional<bool> opt_bool(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return read_bool(key, *v);
  }
  // Integers pass as well: 3 is read as 3.0. Text such as "3" does not.
  double number(const char* key) const {
    const Json& v = need(key);
    if (!v.is_number()) throw ArgError{key, mismatch(v, "f64")};
    return v.get<double>();
  }
  std::optional<long long> opt_int(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    // is_number_integer() is also true for unsigned values, so they are excluded here and go
    // through the range check below instead.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<long long>();
    if (v->is_number_unsigned()) {
      auto u = v->get<unsigned long long>();
      // Without this check 9223372036854775808, one past the largest signed value, would turn
      // negative in the cast.
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        throw ArgError{key, fmt("invalid value: integer `{}`, expected i64", v->dump())};
      return static_cast<long long>(u);
    }
    // Floating point values end up here too, so 5.0 is refused even though it is a whole number.
    throw ArgError{key, mismatch(*v, "i64")};
  }
  // Fails on a value out of range instead of clamping it, so an accepted number is exactly the one
  // that was sent.
  std::optional<uint32_t> opt_u32(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_number_unsigned()) {
      auto u = v->get<unsigned long long>();
      // The cast alone would keep just the low 32 bits and turn 4294967296 into 0.
      if (u > 0xFFFFFFFFull) throw ArgError{key, fmt("invalid value: integer `{}`, expected u32", v->dump())};
      return static_cast<uint32_t>(u);
    }
    // A value built in-process may hold a non-negative number as signed.
    if (v->is_number_integer()) {
      auto i = v->get<long long>();
      // A negative number is an integer of the right kind, so -1 is reported as an invalid value
      // and not as an invalid type.
      if (i < 0 || i > 0xFFFFFFFFll) throw ArgError{key, fmt("invalid value: integer `{}`, expected u32", v->dump())};
      return static_cast<uint32_t>(i);
    }
    throw ArgError{key, mismatch(*v, "u32")};
  }
  // All or nothing: one element that is not a string rejects the whole argument. An empty array is
  // valid and gives an empty list.
  std::vector<std::string> text_list(const char* key) const {
    const Json& v = need(key);
    if (!v.is_array()) throw ArgError{key, mismatch(v, "a sequence")};
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) throw ArgError{key, mismatch(e, "a string")};
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // Hands out a copy without looking at its type. A key that is present with a JSON null counts as
  // given, so null gets through here; only a missing key fails.
  Json value(const char* key) const { return need(key); }
  Provider provider(const char* key) const {
    const Json& v = need(key);
    // The four members may also come as an array in member order.
    if (v.is_array()) {
      // The length must match exactly, since elements are told apart by position alone. This form
      // has no place for needsKey.
      if (v.size() != 4) throw ArgError{key, fmt("invalid length {}, expected struct Provider with 4 elements", v.size())};
      // Braces evaluate their elements from left to right, so with several bad elements the first
      // one is reported.
      return Provider{read_text(key, v[0]), read_text(key, v[1]), read_text(key, v[2]), read_text(key, v[3])};
    }
    if (!v.is_object()) throw ArgError{key, mismatch(v, "struct Provider")};
    Provider p{field_text(key, v, "id"), field_text(key, v, "protocol"), field_text(key, v, "baseUrl"),
               field_text(key, v, "model")};
    // Optional, unlike the four texts: when it is missing or null, needs_key keeps the value
    // Provider starts with. A value of another type is still an error, not a silent default.
    if (auto nk = v.find("needsKey"); nk != v.end() && !nk->is_null()) p.needs_key = read_bool(key, *nk);
    return p;
  }
  // Each element is checked by itself, so one list may mix the array and the object form. Order is
  // kept. The role is read as plain text and not compared with known roles here.
  std::vector<Message> messages(const char* key) const {
    const Json& v = need(key);
    if (!v.is_array()) throw ArgError{key, mismatch(v, "a sequence")};
    std::vector<Message> out;
    for (const auto& e : v) {
      if (e.is_array()) {  // [role, content]
        if (e.size() != 2) throw ArgError{key, fmt("invalid length {}, expected struct Message with 2 elements", e.size())};
        out.push_back(Message{read_text(key, e[0]), read_text(key, e[1])});
        continue;
      }
      if (!e.is_object()) throw ArgError{key, mismatch(e, "struct Message")};
      out.push_back(Message{field_text(key, e, "role"), field_text(key, e, "content")});
    }
    return out;
  }
  // Absent as a whole or complete: once an object is given, all six members must be there. There
  // is no array form, unlike for a provider.
  std::optional<CloudAsr> opt_cloud(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_object()) throw ArgError{key, mismatch(*v, "struct CloudAsr")};
    CloudAsr c;
    c.id = field_text(key, *v, "id");
    c.protocol = field_text(key, *v, "protocol");
    c.base_url = field_text(key, *v, "baseUrl");
    c.model = field_text(key, *v, "model");
    const Json& chunk = field(key, *v, "chunkSecs");
    // Whole numbers are accepted, so 30 becomes 30.0. The range is not checked here.
    if (!chunk.is_number()) throw ArgError{key, mismatch(chunk, "f64")};
    c.chunk_secs = chunk.get<double>();
    // Required here, whereas provider() lets it be missing; a null fails the boolean check below.
    const Json& nk = field(key, *v, "needsKey");
    if (!nk.is_boolean()) throw ArgError{key, mismatch(nk, "a boolean")};
    c.needs_key = nk.get<bool>();
    return c;
  }

 private:
  // The single way from a key to its value, shared by the required and the optional readers. A
  // null pointer means the key is missing; a key holding JSON null gives a valid pointer, which
  // callers test separately.
  const Json* find(const char* key) const {
    // Checked first, so on a bytes call even an optional argument fails instead of passing as
    // absent. A command that reads no arguments is not affected.
    if (bytes_)
      throw ArgError{key, fmt("command {} expected a value for key {} but the IPC call used a bytes payload", cmd_, key)};
    // Arguments that are not an object count as having no keys: optional ones are absent and
    // required ones are reported missing.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  // The reference points into the caller's JSON, so it is valid only as long as that document.
  const Json& need(const char* key) const {
    const Json* v = find(key);
    if (!v) throw ArgError{key, fmt("command {} missing required key {}", cmd_, key)};
    return *v;
  }
  std::string read_text(const char* key, const Json& v) const {
    if (!v.is_string()) throw ArgError{key, mismatch(v, "a string")};
    return v.get<std::string>();
  }
  bool read_bool(const char* key, const Json& v) const {
    if (!v.is_boolean()) throw ArgError{key, mismatch(v, "a boolean")};
    return v.get<bool>();
  }
  // Looks up a member of a nested object. The name goes into the reason, while key stays the outer
  // argument for the error. Callers check that obj is an object first.
  const Json& field(const char* key, const Json& obj, const char* name) const {
    auto it = obj.find(name);
    if (it == obj.end()) throw ArgError{key, fmt("missing field `{}`", name)};
    return *it;
  }
  std::string field_text(const char* key, const Json& obj, const char* name) const {
    return read_text(key, field(key, obj, name));
  }

  // A view, like the reference below: nothing is copied, so the name and the JSON must outlive
  // this reader. run_call keeps both alive until the body returns.
  std::string_view cmd_;
  const Json& args_;
  bool bytes_;
};

// What a body receives. Holding the state by shared pointer keeps it alive until the call ends,
// whatever happens to other owners meanwhile.
struct Call {
  AppHandle& app;
  std::shared_ptr<AppState> state;
  Args args;
  // Dereferences without a check. The pointer is empty for NO_STATE rows, so a body may call this
  // only when its row says S.
  AppState& s() { return *state; }
};

using Body = Json (*)(Call&);

// The body is a plain function pointer, so the lambdas in the table cannot capture; what they need
// comes through Call.
struct Row {
  CommandInfo info;
  Body body;
};

// Names for the two flag columns of the table. Both columns are plain bool, so a swapped pair
// would still compile.
constexpr bool S = true, NO_STATE = false, MAIN = true, TASK = false;

// One row per command: argument reading in the table's order, then the body.
const std::vector<Row>& rows() {
  // Built on first use and never changed, so pointers to rows stay valid for the rest of the
  // process. New rows must go in byte order, where "_" sorts before lower-case letters:
  // "share_translation" comes before "shared_exists". A misplaced row can make find_row miss
  // commands.
  static const std::vector<Row> r = {
      {{"add_subscription", S, TASK}, [](Call& c) { auto a = c.args.text("input"); return cmd::add_subscription(c.app, c.s(), a); }},
      {{"agent_models", NO_STATE, TASK}, [](Call& c) { auto a = c.args.text("kind"); return cmd::agent_models(c.app, a); }},
      {{"asr_elsewhere", NO_STATE, MAIN}, [](Call& c) { return cmd::asr_elsewhere(c.app); }},
      {{"asr_models", S, TASK}, [](Call& c) { return cmd::asr_models(c.app, c.s()); }},
      {{"cached_show", S, MAIN}, [](Call& c) { auto a = c.args.text("input"); return cmd::cached_show(c.app, c.s(), a); }},
      {{"cancel_job", S, MAIN}, [](Call& c) { auto a = c.args.text("id"); return cmd::cancel_job(c.app, c.s(), a); }},
      {{"clear_downloads", S, TASK}, [](Call& c) { return cmd::clear_downloads(c.app, c.s()); }},
      {{"clear_temp", S, TASK}, [](Call& c) { return cmd::clear_temp(c.app, c.s()); }},
      {{"delete_download", S, MAIN}, [](Call& c) { auto a = c.args.text("episodeId"); return cmd::delete_download(c.app, c.s(), a); }},
      {{"delete_model", S, MAIN}, [](Call& c) { auto a = c.args.text("id"); return cmd::delete_model(c.app, c.s(), a); }},
      {{"download_episode", S, TASK}, [](Call& c) { auto a = c.args.text("episodeId"); return cmd::download_episode(c.app, c.s(), a); }},
      {{"download_model", S, TASK}, [](Call& c) {
         // Arguments go into locals first because C++ does not fix the order of evaluation inside
         // a call. With both bad, id is therefore the one reported.
         auto id = c.args.text("id");
         auto mirror = c.args.boolean("mirrorFirst");
         return cmd::download_model(c.app, c.s(), id, mirror);
       }},
      {{"export_opml", S, MAIN}, [](Call& c) { return cmd::export_opml(c.app, c.s()); }},
      {{"fetch_official_transcript", S, TASK}, [](Call& c) { auto a = c.args.text("episodeId"); return cmd::fetch_official_transcript(c.app, c.s(), a); }},
      {{"full_notes", S, TASK}, [](Call& c) { auto a = c.args.text("episodeId"); return cmd::full_notes(c.app, c.s(), a); }},
      {{"get_blob", S, MAIN}, [](Call& c) {
         auto ep = c.args.text("episodeId");
         auto kind = c.args.text("kind");
         return cmd::get_blob(c.app, c.s(), ep, kind);
       }},
      {{"get_episode", S, TASK}, [](Call& c) { auto a = c.args.text("id"); return cmd::get_episode(c.app, c.s(), a); }},
      {{"get_settings", S, MAIN}, [](Call& c) { return cmd::get_settings(c.app, c.s()); }},
      {{"has_api_key", NO_STATE, TASK}, [](Call& c) { auto a = c.args.text("provider"); return cmd::has_api_key(c.app, a); }},
      {{"list_downloads", S, MAIN}, [](Call& c) { return cmd::list_downloads(c.app, c.s()); }},
      {{"list_episodes", S, TASK}, [](Call& c) {
         auto show = c.args.opt_text("showId");
         auto limit = c.args.opt_int("limit");
         return cmd::list_episodes(c.app, c.s(), show, limit);
       }},
      {{"list_models", NO_STATE, TASK}, [](Call& c) { auto p = c.args.provider("provider"); return cmd::list_models(c.app, p); }},
      {{"list_shows", S, TASK}, [](Call& c) { return cmd::list_shows(c.app, c.s()); }},
      {{"listening_stats", S, MAIN}, [](Call& c) { auto a = c.args.text("since"); return cmd::listening_stats(c.app, c.s(), a); }},
      {{"llm_chat", S, TASK}, [](Call& c) {
         // All six arguments are read before the command starts, so a bad jsonMode rejects the
         // call before a request is made.
         auto rid = c.args.text("requestId");
         auto provider = c.args.provider("provider");
         auto system = c.args.text("system");
         auto messages = c.args.messages("messages");
         auto max_tokens = c.args.opt_u32("maxTokens");
         auto json_mode = c.args.opt_bool("jsonMode");
         return cmd::llm_chat(c.app, c.s(), rid, provider, system, messages, max_tokens, json_mode);
       }},
      {{"load_transcript", S, MAIN}, [](Call& c) { auto a = c.args.text("episodeId"); return cmd::load_transcript(c.app, c.s(), a); }},
      {{"local_agents", NO_STATE, TASK}, [](Call& c) { return cmd::local_agents(c.app); }},
      {{"log_listen", S, MAIN}, [](Call& c) {
         auto ep = c.args.text("episodeId");
         auto show = c.args.text("showId");
         auto secs = c.args.number("seconds");
         auto tr = c.args.boolean("translated");
         return cmd::log_listen(c.app, c.s(), ep, show, secs, tr);
       }},
      {{"morvel_detail", S, TASK}, [](Call& c) { auto a = c.args.text("episodeId"); return cmd::morvel_detail(c.app, c.s(), a); }},
      {{"open_data_folder", S, MAIN}, [](Call& c) { auto a = c.args.text("kind"); return cmd::open_data_folder(c.app, c.s(), a); }},
      {{"open_privacy_settings", NO_STATE, MAIN}, [](Call& c) { return cmd::open_privacy_settings(c.app); }},
      {{"prepare_youtube", S, TASK}, [](Call& c) { return cmd::prepare_youtube(c.app, c.s()); }},
      {{"preview_show", S, TASK}, [](Call& c) { auto a = c.args.text("input"); return cmd::preview_show(c.app, c.s(), a); }},
      {{"probe_agent", NO_STATE, TASK}, [](Call& c) { auto a = c.args.text("kind"); return cmd::probe_agent(c.app, a); }},
      {{"recent_episodes", S, TASK}, [](Call& c) { return cmd::recent_episodes(c.app, c.s()); }},
      {{"refresh_all", S, TASK}, [](Call& c) { return cmd::refresh_all(c.app, c.s()); }},
      {{"refresh_config", S, TASK}, [](Call& c) { return cmd::refresh_config(c.app, c.s()); }},
      {{"refresh_show", S, TASK}, [](Call& c) { auto a = c.args.text("id"); return cmd::refresh_show(c.app, c.s(), a); }},
      {{"remove_show", S, MAIN}, [](Call& c) { auto a = c.args.text("id"); return cmd::remove_show(c.app, c.s(), a); }},
      {{"rescan_models", NO_STATE, MAIN}, [](Call& c) { return cmd::rescan_models(c.app); }},
      {{"reveal_download", S, MAIN}, [](Call& c) { auto a = c.args.text("episodeId"); return cmd::reveal_download(c.app, c.s(), a); }},
      {{"save_image", NO_STATE, MAIN}, [](Call& c) {
         auto name = c.args.text("name");
         auto b64 = c.args.text("base64");
         return cmd::save_image(c.app, name, b64);
       }},
      {{"search_podcasts", NO_STATE, TASK}, [](Call& c) {
         auto term = c.args.text("term");
         auto country = c.args.opt_text("country");
         return cmd::search_podcasts(c.app, term, country);
       }},
      {{"search_show", S, TASK}, [](Call& c) {
         auto show = c.args.text("showId");
         auto query = c.args.text("query");
         return cmd::search_show(c.app, c.s(), show, query);
       }},
      {{"set_api_key", NO_STATE, MAIN}, [](Call& c) {
         auto p = c.args.text("provider");
         auto k = c.args.text("key");
         return cmd::set_api_key(c.app, p, k);
       }},
      {{"set_blob", S, MAIN}, [](Call& c) {
         auto ep = c.args.text("episodeId");
         auto kind = c.args.text("kind");
         auto data = c.args.text("data");
         return cmd::set_blob(c.app, c.s(), ep, kind, data);
       }},
      {{"set_menu_labels", NO_STATE, MAIN}, [](Call& c) { auto l = c.args.text_list("labels"); return cmd::set_menu_labels(c.app, l); }},
      {{"set_page_storage", S, MAIN}, [](Call& c) {
         auto origin = c.args.text("origin");
         // Passed on as raw JSON of whatever shape; the reader checks only that the key is there.
         auto items = c.args.value("items");
         return cmd::set_page_storage(c.app, c.s(), origin, items);
       }},
      {{"set_progress", S, MAIN}, [](Call& c) {
         auto id = c.args.text("id");
         auto secs = c.args.number("seconds");
         return cmd::set_progress(c.app, c.s(), id, secs);
       }},
      {{"set_settings", S, MAIN}, [](Call& c) { auto v = c.args.value("settings"); return cmd::set_settings(c.app, c.s(), v); }},
      {{"share_guide", S, TASK}, [](Call& c) {
         auto ep = c.args.text("episodeId");
         auto text = c.args.text("text");
         auto model = c.args.text("model");
         return cmd::share_guide(c.app, c.s(), ep, text, model);
       }},
      {{"share_translation", S, TASK}, [](Call& c) {
         auto ep = c.args.text("episodeId");
         auto engine = c.args.text("engine");
         auto model = c.args.text("model");
         return cmd::share_translation(c.app, c.s(), ep, engine, model);
       }},
      {{"shared_exists", S, TASK}, [](Call& c) { auto l = c.args.text_list("episodeIds"); return cmd::shared_exists(c.app, c.s(), l); }},
      {{"shared_guide", S, TASK}, [](Call& c) { auto a = c.args.text("episodeId"); return cmd::shared_guide(c.app, c.s(), a); }},
      {{"shared_transcript", S, TASK}, [](Call& c) { auto a = c.args.text("episodeId"); return cmd::shared_transcript(c.app, c.s(), a); }},
      {{"storage_info", S, TASK}, [](Call& c) { return cmd::storage_info(c.app, c.s()); }},
      {{"transcribe", S, TASK}, [](Call& c) {
         auto ep = c.args.text("episodeId");
         auto model = c.args.text("model");
         auto lang = c.args.text("language");
         // Stays empty when the page sends null or leaves the key out.
         auto cloud = c.args.opt_cloud("cloud");
         return cmd::transcribe(c.app, c.s(), ep, model, lang, cloud);
       }},
      {{"translate_texts", S, TASK}, [](Call& c) {
         auto texts = c.args.text_list("texts");
         auto target = c.args.opt_text("target");
         return cmd::translate_texts(c.app, c.s(), texts, target);
       }},
      {{"tts_speak", NO_STATE, TASK}, [](Call& c) {
         auto text = c.args.text("text");
         auto voice = c.args.text("voice");
         auto resource = c.args.opt_text("resource");
         return cmd::tts_speak(c.app, text, voice, resource);
       }},
      {{"ui_check", S, TASK}, [](Call& c) { return cmd::ui_check(c.app, c.s()); }},
      {{"ui_ready", S, MAIN}, [](Call& c) { return cmd::ui_ready(c.app, c.s()); }},
      {{"use_youtube_track", S, TASK}, [](Call& c) {
         auto ep = c.args.text("episodeId");
         auto lang = c.args.text("language");
         // The key is "auto", a reserved word in C++, hence the different local name.
         auto autogen = c.args.boolean("auto");
         return cmd::use_youtube_track(c.app, c.s(), ep, lang, autogen);
       }},
      {{"warm_agent", NO_STATE, TASK}, [](Call& c) { auto a = c.args.text("kind"); return cmd::warm_agent(c.app, a); }},
      {{"youtube_stream", S, TASK}, [](Call& c) {
         auto vid = c.args.text("videoId");
         auto mode = c.args.opt_text("mode");
         // Stays optional down to the command, so a missing value can be told from an explicit
         // false.
         auto fresh = c.args.opt_bool("fresh");
         return cmd::youtube_stream(c.app, c.s(), vid, mode, fresh);
       }},
      {{"youtube_subscriptions", S, TASK}, [](Call& c) { auto a = c.args.text("browser"); return cmd::youtube_subscriptions(c.app, c.s(), a); }},
      {{"youtube_tracks", S, TASK}, [](Call& c) { auto a = c.args.text("episodeId"); return cmd::youtube_tracks(c.app, c.s(), a); }},
  };
  return r;
}

const Row* find_row(const std::string& name) {
  const auto& r = rows();
  // Finds the first row whose name is not less than the one asked for, which need not be equal.
  auto it = std::lower_bound(r.begin(), r.end(), name, [](const Row& row, const std::string& n) { return row.info.name < n; });
  // "get" lands on "get_blob" and must not match it; a name past the last row lands on end(),
  // which may not be dereferenced.
  if (it == r.end() || it->info.name != name) return nullptr;
  return &*it;
}

// Takes the state, reads the arguments, runs the body and answers exactly once.
void run_call(AppHandle& app, const Row& row, const Json& args, bool bytes, const Responder& respond) {
  std::shared_ptr<AppState> state;
  // Only rows that use the state wait for start-up; the others can be answered before it exists.
  if (row.info.state) {
    state = app.state();
    if (!state) {
      respond(false, Json(state_not_managed_message(row.info.name)));
      return;
    }
  }
  // Construction only stores references. Arguments are read inside the body, so their errors are
  // thrown within the try block below.
  Call call{app, state, Args(row.info.name, args, bytes)};
  Json result;
  try {
    result = row.body(call);
  } catch (const ArgError& e) {
    // ArgError does not derive from std::exception, so it needs its own clause. A cancel_job call
    // without its id gives "invalid args `id` for command `cancel_job`: command cancel_job missing
    // required key id".
    respond(false, Json(lossy_utf8(fmt("invalid args `{}` for command `{}`: {}", e.key, row.info.name, e.reason))));
    return;
  } catch (const std::exception& e) {
    // Exception text may hold arbitrary bytes, while JSON text must be UTF-8, hence the
    // conversion.
    respond(false, Json(lossy_utf8(e.what())));
    return;
  } catch (...) {
    // Catches what is neither of the above, so that the caller still gets an answer.
    respond(false, Json("未知错误"));
    return;
  }
  // Kept outside the try block: if the responder itself threw there, a catch clause would answer a
  // second time.
  respond(true, result);
}

}  // namespace

// Derived from the dispatch rows, so names, flags and order cannot drift apart from what is really
// dispatched.
const std::vector<CommandInfo>& command_table() {
  // The lambda runs once, on the first call; C++ makes this initialisation thread-safe.
  static const std::vector<CommandInfo> t = [] {
    std::vector<CommandInfo> out;
    for (const auto& r : rows()) out.push_back(r.info);
    return out;
  }();
  return t;
}

// For a pool command the arguments are copied and the responder is moved into the job, as the
// caller's own may be gone when it runs. The row pointer is safe to keep because the table is
// static. The app is held by reference and must outlive the queued job.
bool dispatch_command(AppHandle& app, const std::string& name, const Json& args, Responder respond, bool bytes) {
  const Row* row = find_row(name);
  if (!row) return false;
  // Such a command is answered before this function returns, and it holds up the calling thread
  // for as long as it runs.
  if (row->info.main) {
    run_call(app, *row, args, bytes, respond);
  } else {
    // Bodies fetch, wait for children and touch the disk: the blocking pool, so that the
    // event loop stays free for timers (the refresh time limits) and quick calls.
    runtime::post_blocking([&app, row, args, bytes, respond = std::move(respond)] { run_call(app, *row, args, bytes, respond); });
  }
  // Means the name was known, not that the command succeeded; a pool command may still be waiting
  // to run.
  return true;
}

std::string not_found_message(const std::string& name) { return fmt("Command {} not found", name); }

// Sent by run_call when a command needs the state and the app has none yet.
std::string state_not_managed_message(std::string_view command) {
  return fmt("state not managed for field `state` on command `{}`: the application has not finished starting", command);
}

}  // namespace vernair
