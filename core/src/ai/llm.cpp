#include "ai/llm.h"

#include "ai/agents.h"
#include "library/keys.h"
#include "library/lib.h"
#include "net/net.h"
#include "base/services.h"


#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <thread>
#include <variant>

namespace vernair {

namespace {

constexpr int kMaxAttempts = 3;                   // the first request and two 400 retries
constexpr size_t kBodyCollectionCap = 4'000'000;  // non-event lines kept for the whole-body fallback
constexpr size_t kErrorBodyCap = 4'000'000;       // error bodies are read for their detail only
constexpr size_t kDetailChars = 200;
// A service that never ends a line, or never ends its answer, must not fill the memory.
constexpr size_t kMaxLineBytes = size_t{4} << 20;
// What of a failure reaches the page: a service may send any amount of error text.
constexpr size_t kMessageChars = 1000;
constexpr const char* kAnthropicVersion = "2023-06-01";
constexpr const char* kStopped = "已停止";
constexpr const char* kOpencodeKeyName = "opencode-session";

// ---- JSON paths --------------------------------------------------------------------------

// One step of a member path: a member name or an array index.
using Step = std::variant<const char*, size_t>;

// The value at the path, or null when a step is missing or meets a value of another kind.
const Json* at(const Json& v, std::initializer_list<Step> path) {
  const Json* cur = &v;
  for (const auto& step : path) {
    if (const auto* name = std::get_if<const char*>(&step)) {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(*name);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else {
      size_t i = std::get<size_t>(step);
      if (!cur->is_array() || i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    }
  }
  return cur;
}

std::optional<std::string> text_at(const Json& v, std::initializer_list<Step> path) {
  const Json* p = at(v, path);
  if (!p || !p->is_string()) return std::nullopt;
  return p->get<std::string>();
}

bool text_is(const Json& v, std::initializer_list<Step> path, std::string_view want) {
  auto t = text_at(v, path);
  return t && *t == want;
}

// One JSON value (white space around it allowed); null when the text does not parse.
Json parse_or_null(std::string_view text) {
  Json v = parse_outside_json_or_discarded(text);
  return v.is_discarded() ? Json() : v;
}

// ---- small text helpers --------------------------------------------------------------------

// Keys must never reach a message: a service may echo what it was sent.
std::string redact(std::string text, const std::string& key) {
  if (key.size() < 4) return text;
  for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, key.size(), "***");
  return text;
}


std::string host_of(const std::string& base) {
  std::string_view s = base;
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (!s.empty() && s.front() == '[') return std::string(s.substr(1, s.find(']') - 1));
  return std::string(s.substr(0, s.find(':')));
}

// ---- the request ---------------------------------------------------------------------------

std::string chat_base(const std::string& base_url) {
  std::string base = trim(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string openai_url(const std::string& base_url) {
  std::string base = chat_base(base_url);
  return base.ends_with("/chat/completions") ? base : base + "/chat/completions";
}

std::string anthropic_url(const std::string& base_url) {
  std::string base = chat_base(base_url);
  if (base.empty()) base = service_base("anthropic");
  if (base.ends_with("/messages")) return base;
  if (base.ends_with("/v1")) return base + "/messages";
  return base + "/v1/messages";
}

struct Attempt {
  bool max_completion_tokens = false;
  bool json_mode = false;
};

HttpRequest build_request(const Provider& p, const std::string& system, const std::vector<Message>& messages,
                          uint32_t max_tokens, const Attempt& a, const std::optional<std::string>& key, bool anthropic) {
  HttpRequest req;
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/json");
  Json body = Json::object();
  body["model"] = p.model;
  Json list = Json::array();
  if (anthropic) {
    req.url = anthropic_url(p.base_url);
    for (const auto& m : messages) list.push_back({{"role", m.role}, {"content", m.content}});
    body["max_tokens"] = max_tokens;
    body["system"] = system;
    body["messages"] = std::move(list);
    body["stream"] = true;
    req.headers.emplace_back("x-api-key", key.value_or(""));
    req.headers.emplace_back("anthropic-version", kAnthropicVersion);
  } else {
    req.url = openai_url(p.base_url);
    list.push_back({{"role", "system"}, {"content", system}});
    for (const auto& m : messages) list.push_back({{"role", m.role}, {"content", m.content}});
    body["messages"] = std::move(list);
    body["stream"] = true;
    body[a.max_completion_tokens ? "max_completion_tokens" : "max_tokens"] = max_tokens;
    if (a.json_mode) body["response_format"] = {{"type", "json_object"}};
    std::string opencode = host_of(service_base("opencode"));
    if (!opencode.empty() && p.base_url.find(opencode) != std::string::npos)
      req.headers.emplace_back("x-opencode-session", opencode_session_id());
    if (key && !key->empty()) req.headers.emplace_back("Authorization", "Bearer " + *key);
  }
  req.body = dump_json(body);
  return req;
}

// A service's own error text, cut to what a reader takes in.
std::string short_detail(const std::string& text) {
  std::string cut = first_chars(text, kDetailChars);
  return cut.size() < text.size() ? cut + "…" : cut;
}

// The detail of an error body: the service's own message when it gives one, else the
// body's first characters.
std::string error_detail(const std::string& body) {
  Json v = parse_or_null(body);
  if (auto m = text_at(v, {"error", "message"})) return short_detail(*m);
  if (auto m = text_at(v, {"error"})) return short_detail(*m);
  if (auto m = text_at(v, {"message"})) return short_detail(*m);
  return first_chars(body, kDetailChars);
}

std::string status_message(long status, const std::string& detail) {
  if (status == 401 || status == 403) return fmt("API Key 无效或没有权限：{}", detail);
  if (status == 404) return fmt("模型或地址不存在：{}", detail);
  if (status == 429) return fmt("请求太频繁或额度不足：{}", detail);
  return fmt("模型服务出错（{}）：{}", status, detail);
}

// ---- reading the answer --------------------------------------------------------------------

// Everything one response brings: the event stream (or a whole body), cut into lines as it
// arrives and turned into `llm` events. Runs inside the HTTP client's callbacks, so it
// records failures instead of throwing them.
class Reader {
 public:
  Reader(AppHandle& app, const std::string& request_id, const std::atomic<bool>& cancel, bool anthropic)
      : app_(app), rid_(request_id), cancel_(cancel), anthropic_(anthropic) {}

  long status = 0;
  bool head_seen = false;
  bool stopped = false;  // the cancel flag was seen
  bool done = false;     // "[DONE]" arrived
  std::optional<std::string> failure;
  std::string error_body;

  bool ok_status() const { return status >= 200 && status <= 299; }

  // One chunk of the body; false stops the transfer.
  bool chunk(std::string_view bytes) {
    if (!ok_status()) {
      // The detail comes from the start of the body; the rest is not waited for.
      size_t room = kErrorBodyCap - std::min(kErrorBodyCap, error_body.size());
      error_body.append(bytes.substr(0, room));
      return error_body.size() < kErrorBodyCap;
    }
    if (cancel_.load()) {
      stopped = true;
      return false;
    }
    try {
      // Bytes already held are known to hold no line feed, so a long line arriving in
      // many chunks is searched once.
      size_t from = buf_.size();
      buf_.append(bytes);
      size_t start = 0;
      for (size_t nl; (nl = buf_.find('\n', std::max(start, from))) != std::string::npos;) {
        line(std::string_view(buf_).substr(start, nl - start));
        start = nl + 1;
        if (done) break;
        if (cancel_.load()) {
          stopped = true;
          break;
        }
      }
      buf_.erase(0, start);
      if (buf_.size() > kMaxLineBytes) fail(fmt("模型服务发来的一行超过 {} MB，已停止读取", kMaxLineBytes >> 20));
    } catch (const Failure& f) {
      failure = f.what();
    } catch (const std::exception& e) {
      failure = fmt("模型服务出错：{}", e.what());
    }
    return !(done || stopped || failure);
  }

  // After the body ended without "[DONE]": a body that never had an event line is read as
  // one JSON document.
  void end_of_body() {
    if (event_seen_) return;
    std::string text = collection_ + lossy_utf8(buf_);
    buf_.clear();
    Json v = parse_or_null(trim(text));
    if (auto m = text_at(v, {"error", "message"})) fail(fmt("模型服务出错：{}", short_detail(*m)));
    if (text_at(v, {"choices", size_t{0}, "message", "reasoning_content"}) ||
        text_at(v, {"choices", size_t{0}, "message", "reasoning"}))
      reasoning_ = true;
    if (text_is(v, {"choices", size_t{0}, "finish_reason"}, "length")) truncated_ = true;
    else if (text_is(v, {"stop_reason"}, "max_tokens")) truncated_ = true;
    std::optional<std::string> content;
    if (const Json* c = at(v, {"choices", size_t{0}, "message", "content"})) content = message_content_text(*c);
    if (!content) {
      if (const Json* c = at(v, {"content"})) content = message_content_text(*c);
    }
    output(content.value_or(""));
  }

  std::string finish() {
    // A held-back tag start outside reasoning belongs to the answer.
    std::string rest = think_filter_finish(think_);
    if (!rest.empty()) emit(rest);
    return empty_answer_error(answer_, reasoning_ || think_.seen, truncated_);
  }

 private:
  void line(std::string_view raw) {
    std::string text = trim(lossy_utf8(raw));
    if (text.size() >= 5 && text.starts_with("data:")) {
      event_seen_ = true;
      std::string payload = trim(std::string_view(text).substr(5));
      if (payload == "[DONE]") {
        done = true;
        return;
      }
      Json v = parse_outside_json_or_discarded(payload);
      if (v.is_discarded()) return;
      if (anthropic_) anthropic_event(v);
      else openai_event(v);
      return;
    }
    if (!event_seen_ && collection_.size() < kBodyCollectionCap) {
      collection_ += text;
      collection_ += '\n';
    }
  }

  void anthropic_event(const Json& v) {
    if (text_at(v, {"delta", "thinking"})) reasoning_ = true;
    if (text_is(v, {"delta", "stop_reason"}, "max_tokens")) truncated_ = true;
    if (text_is(v, {"type"}, "error"))
      fail(fmt("模型服务出错：{}", short_detail(text_at(v, {"error", "message"}).value_or("未知错误"))));
    if (text_is(v, {"type"}, "content_block_delta")) {
      if (auto t = text_at(v, {"delta", "text"})) output(*t);
    }
  }

  void openai_event(const Json& v) {
    if (auto m = text_at(v, {"error", "message"})) fail(fmt("模型服务出错：{}", short_detail(*m)));
    auto rc = text_at(v, {"choices", size_t{0}, "delta", "reasoning_content"});
    if (rc && !rc->empty()) reasoning_ = true;
    else if (auto r = text_at(v, {"choices", size_t{0}, "delta", "reasoning"}); r && !r->empty()) reasoning_ = true;
    if (text_is(v, {"choices", size_t{0}, "finish_reason"}, "length")) truncated_ = true;
    if (const Json* c = at(v, {"choices", size_t{0}, "delta", "content"})) {
      if (auto t = message_content_text(*c)) output(*t);
    }
  }

  void output(std::string_view piece) {
    std::string shown = think_filter(think_, piece);
    if (!shown.empty()) emit(shown);
  }

  void emit(const std::string& shown) {
    append_answer(answer_, shown);
    emit_llm_delta(app_, rid_, shown);
  }

  AppHandle& app_;
  const std::string& rid_;
  const std::atomic<bool>& cancel_;
  bool anthropic_;

  std::string buf_;         // bytes not yet cut into lines
  bool event_seen_ = false;  // a "data:" line arrived
  std::string collection_;  // the other lines, until then
  std::string answer_;
  bool reasoning_ = false;
  bool truncated_ = false;
  ThinkFilter think_;
};

std::string chat(AppHandle& app, const Provider& provider, const std::string& system,
                 const std::vector<Message>& messages, uint32_t max_tokens, bool json_mode,
                 const std::string& request_id, const std::atomic<bool>& cancel, const std::optional<std::string>& key) {
  const bool anthropic = provider.protocol == "anthropic";
  if (anthropic && !key) fail("请先在设置里填写 API Key");

  Attempt attempt;
  attempt.json_mode = json_mode;
  for (int n = 1;; ++n) {
    HttpRequest req = build_request(provider, system, messages, max_tokens, attempt, key, anthropic);
    req.options.cancel = &cancel;
    req.options.follow_redirects = false;
    Reader reader(app, request_id, cancel, anthropic);
    req.on_head = [&](const HttpResponse& r) {
      reader.head_seen = true;
      reader.status = r.status;
    };
    req.on_chunk = [&](std::string_view bytes) { return reader.chunk(bytes); };

    try {
      HttpResponse resp = http_request(current_http_client(), req);
      if (!reader.head_seen) reader.status = resp.status;
    } catch (const NetFailure& f) {
      if (cancel.load()) fail(kStopped);
      if (!reader.head_seen) fail(fmt("连不上模型服务：{}", f.what()));
      if (reader.ok_status()) fail(fmt("连接中断：{}", f.what()));
      // An error body that could not be read counts as empty.
      reader.error_body.clear();
    } catch (const Failure& f) {
      if (std::string_view(f.what()) == kCancelled) fail(kStopped);
      throw;
    }

    if (!reader.ok_status()) {
      std::string body = lossy_utf8(reader.error_body);
      if (!anthropic && reader.status == 400 && n < kMaxAttempts) {
        std::string lower = to_lower_ascii(body);
        bool retry = false;
        if (!attempt.max_completion_tokens && lower.find("max_completion_tokens") != std::string::npos) {
          attempt.max_completion_tokens = true;
          retry = true;
        } else if (attempt.json_mode && (lower.find("response_format") != std::string::npos ||
                                         lower.find("json_object") != std::string::npos ||
                                         lower.find("json mode") != std::string::npos)) {
          attempt.json_mode = false;
          retry = true;
        }
        if (retry) continue;
      }
      fail(status_message(reader.status, error_detail(body)));
    }

    if (reader.stopped) fail(kStopped);
    if (reader.failure) fail(*reader.failure);
    if (!reader.done) reader.end_of_body();
    return reader.finish();
  }
}

}  // namespace

// ---- pieces of the answer ------------------------------------------------------------------

std::string think_filter(ThinkFilter& s, std::string_view piece) {
  static constexpr std::string_view kOpen = "<think>", kClose = "</think>";
  std::string buf = std::move(s.held);
  s.held.clear();
  buf.append(piece);
  std::string out;
  size_t pos = 0;
  for (;;) {
    std::string_view tag = s.inside ? kClose : kOpen;
    size_t found = buf.find(tag, pos);
    if (found == std::string::npos) break;
    if (!s.inside) {
      out.append(buf, pos, found - pos);
      s.inside = true;
      s.seen = true;
    } else {
      s.inside = false;
    }
    pos = found + tag.size();
  }
  std::string_view rest = std::string_view(buf).substr(pos);
  std::string_view tag = s.inside ? kClose : kOpen;
  // Tags are ASCII, so every prefix of one ends on a character boundary.
  for (size_t n = std::min(tag.size() - 1, rest.size()); n > 0; --n) {
    if (rest.ends_with(tag.substr(0, n))) {
      s.held = std::string(rest.substr(rest.size() - n));
      rest.remove_suffix(n);
      break;
    }
  }
  if (!s.inside) out.append(rest);
  return out;
}

std::string think_filter_finish(ThinkFilter& s) {
  std::string rest = std::move(s.held);
  s.held.clear();
  return s.inside ? std::string() : rest;
}

std::optional<std::string> message_content_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return std::nullopt;
  std::string out;
  for (const auto& part : v) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    if (type != part.end() && type->is_string()) {
      const auto& t = type->get_ref<const std::string&>();
      if (t != "text" && t != "output_text") continue;
    }
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) out += text->get_ref<const std::string&>();
  }
  return out;
}

std::string empty_answer_error(const std::string& answer, bool reasoning, bool truncated) {
  if (!trim(answer).empty()) return answer;
  if (reasoning || truncated) fail("模型把篇幅都用在了思考上，没有写出正文。请重试，或换一个不带深度思考的模型");
  fail("模型没有返回内容");
}

void emit_llm_delta(AppHandle& app, const std::string& request_id, const std::string& text) {
  try {
    app.emit("llm", Json{{"requestId", request_id}, {"delta", text}});
  } catch (...) {
    // A page that cannot be reached does not end the chat.
  }
}

std::string opencode_session_id() {
  // A keyring that cannot prompt may never answer; every chat of the process waits on this
  // value, so it is looked up and stored on a thread of its own and waited for only so long.
  // Past the limit the chat goes on with a fresh id, which is stored when the keyring does
  // answer.
  static const std::string id = [] {
    constexpr auto kKeyringLimit = std::chrono::seconds(5);
    auto fresh = random_uuid_v4();
    auto result = std::make_shared<std::promise<std::string>>();
    auto answer = result->get_future();
    std::thread([result, fresh] {
      std::optional<KeyEntry> entry;
      std::optional<std::string> stored;
      try {
        entry.emplace(open_key_entry(kOpencodeKeyName));
        stored = entry->get_secret();
      } catch (const std::exception&) {
      }
      bool have = stored && !stored->empty();
      result->set_value(have ? *stored : fresh);
      if (have || !entry) return;
      try {
        entry->set_secret(fresh);
      } catch (const std::exception&) {
      }
    }).detach();
    if (answer.wait_for(kKeyringLimit) != std::future_status::ready) return fresh;
    return answer.get();
  }();
  return id;
}

std::string chat_over_http(AppHandle& app, const Provider& provider, const std::string& system,
                           const std::vector<Message>& messages, uint32_t max_tokens, bool json_mode,
                           const std::string& request_id, const std::atomic<bool>& cancel) {
  auto key = read_api_key(provider.id);
  try {
    return chat(app, provider, system, messages, max_tokens, json_mode, request_id, cancel, key);
  } catch (const Failure& f) {
    if (!key) throw;
    throw Failure(redact(f.what(), *key));
  }
}

namespace cmd {

Json llm_chat(AppHandle& app, AppState& state, const std::string& request_id, const Provider& provider,
              const std::string& system, const std::vector<Message>& messages, std::optional<uint32_t> max_tokens,
              std::optional<bool> json_mode) {
  JobGuard job(state, request_id);
  try {
    // Local agents speak their own protocols; the job's flag stops their turn as well.
    if (provider.protocol == "cli")
      return chat_via_agent(app, state, request_id, provider, system, messages, json_mode.value_or(false), job.flag());
    return chat_over_http(app, provider, system, messages, max_tokens.value_or(kDefaultMaxTokens),
                          json_mode.value_or(false), request_id, *job.flag());
  } catch (const Failure& f) {
    std::string_view m = f.what();
    std::string cut = first_chars(m, kMessageChars);
    if (cut.size() == m.size()) throw;
    throw Failure(cut + "…");
  }
}

}  // namespace cmd
}  // namespace vernair
