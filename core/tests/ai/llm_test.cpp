// llm_chat against fake OpenAI-style and Anthropic-style services on 127.0.0.1: request
// shapes, streamed answers cut at awkward bytes, the 400 fallbacks, status and stream
// failures, cancelling, and the pieces of the answer (think filter, content parts).
#include "app/setup.h"
#include "library/lib.h"
#include "ai/llm.h"
#include "support/fake_http.h"
#include "support/test_keys.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

using namespace vernair;
using vernair::test::call;
using namespace std::chrono_literals;

namespace {

// One scripted answer of the fake model service.
struct Scripted {
  int status = 200;
  std::vector<std::string> pieces;  // body pieces, sent as separate chunks
  int pause_ms = 0;                 // between pieces
  std::string type = "text/event-stream";
  enum class End { Finish, Hang, Cut } end = End::Finish;  // after the pieces
  bool hang_before_head = false;
  // Sent after the pieces again and again while the client reads, up to kEndlessLimit.
  std::string endless = "";
};

// Where an endless body gives up: far past every cap of the reader.
constexpr size_t kEndlessLimit = size_t{256} << 20;

struct Seen {
  std::string path;
  Json body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// POST handlers on a FakeHttp answering a script (the last reply repeats) and recording
// every request.
class FakeModel {
 public:
  explicit FakeModel(test::FakeHttp& srv) : srv_(srv), st_(std::make_shared<State>()) {}

  void serve(const std::string& path) {
    auto st = st_;
    test::FakeHttp* srv = &srv_;
    srv_.server().Post(path, [st, srv](const httplib::Request& req, httplib::Response& res) {
      Scripted r;
      {
        std::lock_guard g(st->m);
        Seen s{req.path, Json::parse(req.body, nullptr, false), {}};
        for (const auto& [k, v] : req.headers) s.headers[to_lower_ascii(k)] = v;
        st->seen.push_back(std::move(s));
        r = st->script.empty() ? Scripted{} : st->script[std::min(st->next++, st->script.size() - 1)];
      }
      if (r.hang_before_head) {
        while (!srv->stopping()) std::this_thread::sleep_for(5ms);
        return;
      }
      res.status = r.status;
      if (r.end == Scripted::End::Finish && r.pieces.size() <= 1 && r.endless.empty()) {
        res.set_content(r.pieces.empty() ? "" : r.pieces[0], r.type.c_str());
        return;
      }
      auto shared = std::make_shared<Scripted>(std::move(r));
      res.set_chunked_content_provider(shared->type, [shared, srv, st](size_t, httplib::DataSink& sink) {
        for (const auto& p : shared->pieces) {
          if (srv->stopping()) return false;
          sink.write(p.data(), p.size());
          if (shared->pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(shared->pause_ms));
        }
        if (!shared->endless.empty()) {
          while (!srv->stopping() && st->sent < kEndlessLimit && sink.is_writable() &&
                 sink.write(shared->endless.data(), shared->endless.size())) {
            st->sent += shared->endless.size();
            if (shared->pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(shared->pause_ms));
          }
          sink.done();
          return true;
        }
        if (shared->end == Scripted::End::Hang) {
          while (!srv->stopping()) std::this_thread::sleep_for(5ms);
          return false;
        }
        if (shared->end == Scripted::End::Cut) return false;
        sink.done();
        return true;
      });
    });
  }

  void script(std::vector<Scripted> s) {
    std::lock_guard g(st_->m);
    st_->script = std::move(s);
    st_->next = 0;
  }
  std::vector<Seen> seen() const {
    std::lock_guard g(st_->m);
    return st_->seen;
  }
  // Bytes of endless bodies the client took.
  size_t sent() const { return st_->sent; }
  void forget() {
    std::lock_guard g(st_->m);
    st_->seen.clear();
  }

 private:
  struct State {
    std::mutex m;
    std::vector<Scripted> script;
    size_t next = 0;
    std::vector<Seen> seen;
    std::atomic<size_t> sent{0};
  };
  test::FakeHttp& srv_;
  std::shared_ptr<State> st_;
};

std::string openai_event(const Json& delta, const Json& finish = nullptr) {
  return "data: " + Json{{"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}.dump() +
         "\n\n";
}

// An OpenAI-style event stream of content pieces ending with [DONE].
std::string openai_stream(const std::vector<std::string>& texts) {
  std::string s;
  for (const auto& t : texts) s += openai_event({{"content", t}});
  return s + "data: [DONE]\n\n";
}

// An Anthropic-style event stream of text deltas.
std::string anthropic_stream(const std::vector<std::string>& texts) {
  std::string s = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n";
  s += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0}\n\n";
  for (const auto& t : texts)
    s += "event: content_block_delta\ndata: " +
         Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", t}}}}.dump() +
         "\n\n";
  s += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

// The body cut at the given byte offsets.
std::vector<std::string> cut_at(const std::string& body, std::vector<size_t> offsets) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t o : offsets) {
    out.push_back(body.substr(from, o - from));
    from = o;
  }
  out.push_back(body.substr(from));
  return out;
}

std::vector<std::string> cut_every(const std::string& body, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < body.size(); i += n) out.push_back(body.substr(i, n));
  return out;
}

class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(setup_core(dir.path()));
    model.serve("/v1/chat/completions");
    model.serve("/v1/messages");
    model.serve("/chat/completions");
  }

  Json provider(const std::string& protocol, const std::string& base_url, const std::string& id = "") {
    return {{"id", id.empty() ? keys.name("provider") : id},
            {"protocol", protocol},
            {"baseUrl", base_url},
            {"model", "test-model"}};
  }
  Json openai() { return provider("openai", srv.base() + "/v1"); }

  Json args(const Json& prov, const std::string& rid = "llm-1-1") {
    return {{"requestId", rid},
            {"provider", prov},
            {"system", "You are terse."},
            {"messages", Json::array({{{"role", "user"}, {"content", "Hello?"}}})}};
  }

  test::Answer chat(const Json& a) { return *call(app, "llm_chat", a); }

  std::vector<std::string> deltas(const std::string& rid = "llm-1-1") const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app.events()) {
      if (name != "llm") continue;
      EXPECT_EQ(payload.size(), 2u) << payload;
      if (payload.value("requestId", "") == rid) out.push_back(payload.at("delta").get<std::string>());
    }
    return out;
  }
  std::string joined(const std::string& rid = "llm-1-1") const {
    std::string s;
    for (const auto& d : deltas(rid)) s += d;
    return s;
  }
  bool job_registered(const std::string& rid) const { return app.state()->jobs.contains(rid); }

  // The answer, and that the deltas (never empty) add up to it.
  std::string answer_of(const Json& a) {
    auto r = chat(a);
    EXPECT_TRUE(r.ok) << r.value;
    if (!r.ok) return "";
    std::string rid = a.at("requestId");
    for (const auto& d : deltas(rid)) EXPECT_FALSE(d.empty());
    EXPECT_EQ(joined(rid), r.value.get<std::string>());
    EXPECT_FALSE(job_registered(rid));
    return r.value.get<std::string>();
  }
  std::string failure_of(const Json& a) {
    auto r = chat(a);
    EXPECT_FALSE(r.ok) << r.value;
    EXPECT_FALSE(job_registered(a.at("requestId")));
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  test::TempDir dir;
  test::RecordingApp app;
  test::TestKeys keys;
  test::FakeHttp srv;
  FakeModel model{srv};
};

}  // namespace

TEST_F(Chat, OpenAIRequestCarriesTheConversationAndNoKeyWhenNoneIsStored) {
  model.script({{200, {openai_stream({"Hi"})}}});
  Json a = args(provider("openai", "  " + srv.base() + "/v1/  "));
  a["messages"] = Json::array({{{"role", "user"}, {"content", "Q1"}},
                               {{"role", "assistant"}, {"content", "A1"}},
                               {{"role", "tool"}, {"content", "Q2"}}});
  EXPECT_EQ(answer_of(a), "Hi");
  auto seen = model.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, (Json{{"model", "test-model"},
                                {"messages", Json::array({{{"role", "system"}, {"content", "You are terse."}},
                                                          {{"role", "user"}, {"content", "Q1"}},
                                                          {{"role", "assistant"}, {"content", "A1"}},
                                                          {{"role", "tool"}, {"content", "Q2"}}})},
                                {"stream", true},
                                {"max_tokens", 8000}}));
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[0].headers.count("x-api-key"), 0u);
  EXPECT_EQ(seen[0].headers.count("x-opencode-session"), 0u);
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
}

TEST_F(Chat, OpenAIAddressesTokenLimitsAndJsonMode) {
  model.script({{200, {openai_stream({"ok"})}}});
  struct Case {
    std::string base;
    Json max_tokens;  // null: not given
    bool json_mode;
    std::string path;
    Json want_tokens;
  };
  for (const Case& c : std::vector<Case>{
           {srv.base() + "/v1/chat/completions", 0, false, "/v1/chat/completions", 0},
           {srv.base() + "/v1/chat/completions//", nullptr, true, "/v1/chat/completions", 8000},
           {srv.base(), 4294967295u, false, "/chat/completions", 4294967295u},
           {srv.base() + "/", 123, true, "/chat/completions", 123},
       }) {
    SCOPED_TRACE(c.base);
    model.forget();
    Json a = args(provider("openai", c.base), "llm-" + c.base);
    a["maxTokens"] = c.max_tokens;
    if (c.json_mode) a["jsonMode"] = true;
    else a["jsonMode"] = nullptr;
    EXPECT_EQ(answer_of(a), "ok");
    auto seen = model.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].body["max_tokens"], c.want_tokens);
    EXPECT_FALSE(seen[0].body.contains("max_completion_tokens"));
    EXPECT_FALSE(seen[0].body.contains("temperature"));
    if (c.json_mode) EXPECT_EQ(seen[0].body["response_format"], (Json{{"type", "json_object"}}));
    else EXPECT_FALSE(seen[0].body.contains("response_format"));
  }
}

TEST_F(Chat, ProviderAndMessagesMayComeAsArrays) {
  model.script({{200, {openai_stream({"ok"})}}});
  Json a = args(Json::array({keys.name("p"), "openai", srv.base() + "/v1", "m"}));
  a["messages"] = Json::array({Json::array({"user", "Q"})});
  a["system"] = "";
  EXPECT_EQ(answer_of(a), "ok");
  auto seen = model.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body["model"], "m");
  EXPECT_EQ(seen[0].body["messages"],
            Json::array({{{"role", "system"}, {"content", ""}}, {{"role", "user"}, {"content", "Q"}}}));

  // A content that is not a text is refused before anything runs.
  a["messages"] = Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "x"}}})}}});
  auto r = chat(a);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(model.seen().size(), 1u);
  EXPECT_FALSE(job_registered("llm-1-1"));
}

TEST_F(Chat, OpenAISendsAStoredKeyAsBearerOnlyWhenNotEmpty) {
  REQUIRE_KEYRING();
  model.script({{200, {openai_stream({"ok"})}}});
  std::string with_key = keys.stored("openai", "sk-test-0123456789");
  std::string empty_key = keys.stored("openai-empty", "");
  EXPECT_EQ(answer_of(args(provider("openai", srv.base() + "/v1", with_key), "llm-1")), "ok");
  EXPECT_EQ(answer_of(args(provider("openai", srv.base() + "/v1", empty_key), "llm-2")), "ok");
  auto seen = model.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-test-0123456789");
  EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
}

TEST_F(Chat, AnthropicAddressesHeadersAndBody) {
  REQUIRE_KEYRING();
  test::ScopedService origin("anthropic", srv.base());
  model.script({{200, {anthropic_stream({"Hel", "lo"})}}});
  std::string key = keys.stored("anthropic", "sk-ant-test-key");
  for (const std::string& base :
       {srv.base(), srv.base() + "/v1", " " + srv.base() + "/v1/messages/ ", std::string(""), std::string("  ")}) {
    SCOPED_TRACE(base);
    model.forget();
    Json a = args(provider("anthropic", base, key), "llm-" + base);
    a["jsonMode"] = true;
    a["maxTokens"] = 77;
    EXPECT_EQ(answer_of(a), "Hello");
    auto seen = model.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/messages");
    EXPECT_EQ(seen[0].headers["x-api-key"], "sk-ant-test-key");
    EXPECT_EQ(seen[0].headers["anthropic-version"], "2023-06-01");
    EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
    EXPECT_EQ(seen[0].body, (Json{{"model", "test-model"},
                                  {"max_tokens", 77},
                                  {"system", "You are terse."},
                                  {"messages", Json::array({{{"role", "user"}, {"content", "Hello?"}}})},
                                  {"stream", true}}));
  }
}

TEST_F(Chat, AnthropicWithoutAStoredKeyFailsBeforeAnyRequest) {
  EXPECT_EQ(failure_of(args(provider("anthropic", srv.base()))), "请先在设置里填写 API Key");
  EXPECT_TRUE(model.seen().empty());
  EXPECT_TRUE(deltas().empty());
}

TEST_F(Chat, StreamsCutAtAwkwardBytesGiveTheSameAnswer) {
  // Multi-byte characters, a think block, an event line without a space after "data:",
  // and CRLF line ends.
  std::string body = openai_event({{"content", "<think>先想"}}) + openai_event({{"content", "一想</think>你好，"}}) +
                     "data:" + Json{{"choices", Json::array({{{"delta", {{"content", "世界🌍!"}}}}})}}.dump() +
                     "\r\n\r\n" + openai_event({{"content", " <b>x</b>"}}) + "data: [DONE]\n\n";
  const std::string want = "你好，世界🌍! <b>x</b>";
  size_t in_char = body.find("世") + 1;
  size_t in_think = body.find("<think>") + 4;
  size_t in_data = body.find("data:", 10) + 3;
  size_t in_close = body.find("</think>") + 3;
  std::vector<std::vector<std::string>> splits = {
      cut_at(body, {in_char}),
      cut_at(body, {in_think}),
      cut_at(body, {in_data}),
      cut_at(body, {in_close, in_char}),
      cut_every(body, 1),
      cut_every(body, 7),
  };
  int n = 0;
  for (const auto& pieces : splits) {
    SCOPED_TRACE(n);
    std::string rid = fmt("llm-split-{}", n++);
    model.script({{200, pieces, pieces.size() > 10 ? 1 : 30}});
    EXPECT_EQ(answer_of(args(openai(), rid)), want);
  }
}

TEST_F(Chat, AnthropicStreamCutInsideEventsAndCharacters) {
  REQUIRE_KEYRING();
  std::string key = keys.stored("anthropic", "sk-ant-test-key");
  std::string body = anthropic_stream({"早上", "好 ", "<think>嗯</think>", "☀"});
  model.script({{200, cut_every(body, 3), 1}});
  EXPECT_EQ(answer_of(args(provider("anthropic", srv.base(), key))), "早上好 ☀");
}

TEST_F(Chat, AnswerEndingInATagStartKeepsIt) {
  for (std::string tail : {"<", "<th", "<think", "</think"}) {
    SCOPED_TRACE(tail);
    std::string rid = "llm-tail-" + tail;
    model.script({{200, {openai_stream({"a ", tail})}}});
    EXPECT_EQ(answer_of(args(openai(), rid)), "a " + tail);
  }
}

TEST_F(Chat, FourHundredFallbacksComeInOrderAndStopAfterTwoRetries) {
  model.script({
      {400, {R"({"error":{"message":"Unsupported parameter: 'max_tokens'. Use 'max_completion_tokens' instead."}})"}},
      {400, {R"({"error":{"message":"This model does not support RESPONSE_FORMAT"}})"}},
      {400, {R"({"error":{"message":"still bad"}})"}},
  });
  Json a = args(openai());
  a["jsonMode"] = true;
  EXPECT_EQ(failure_of(a), "模型服务出错（400）：still bad");
  auto seen = model.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].body.contains("max_tokens"));
  EXPECT_TRUE(seen[0].body.contains("response_format"));
  EXPECT_TRUE(seen[1].body.contains("max_completion_tokens"));
  EXPECT_FALSE(seen[1].body.contains("max_tokens"));
  EXPECT_TRUE(seen[1].body.contains("response_format"));
  EXPECT_TRUE(seen[2].body.contains("max_completion_tokens"));
  EXPECT_FALSE(seen[2].body.contains("response_format"));
  for (const auto& s : seen) EXPECT_EQ(s.body["messages"], seen[0].body["messages"]);

  // "json mode" in any letter case turns JSON mode off; a retry that succeeds answers.
  model.forget();
  model.script({{400, {"JSON Mode is not available"}}, {200, {openai_stream({"{}"})}}});
  Json b = args(openai(), "llm-2");
  b["jsonMode"] = true;
  EXPECT_EQ(answer_of(b), "{}");
  seen = model.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].body.contains("response_format"));
  EXPECT_TRUE(seen[1].body.contains("max_tokens"));
}

TEST_F(Chat, FourHundredWithoutAMatchingRuleIsNotRetried) {
  model.script({{400, {R"({"error":{"message":"max_completion_tokens too large"}})"}}});
  Json a = args(openai());
  // The switch to max_completion_tokens happens once; its second mention is final.
  EXPECT_EQ(failure_of(a), "模型服务出错（400）：max_completion_tokens too large");
  EXPECT_EQ(model.seen().size(), 2u);

  model.forget();
  model.script({{400, {"response_format is unknown"}}});
  EXPECT_EQ(failure_of(args(openai(), "llm-2")), "模型服务出错（400）：response_format is unknown");
  EXPECT_EQ(model.seen().size(), 1u);  // json mode was off
}

TEST_F(Chat, AnthropicFourHundredIsNeverRetried) {
  REQUIRE_KEYRING();
  std::string key = keys.stored("anthropic", "sk-ant-test-key");
  model.script({{400, {R"({"type":"error","error":{"message":"max_completion_tokens response_format"}})"}}});
  EXPECT_EQ(failure_of(args(provider("anthropic", srv.base(), key))),
            "模型服务出错（400）：max_completion_tokens response_format");
  EXPECT_EQ(model.seen().size(), 1u);
}

TEST_F(Chat, StatusFailuresNameTheServicesDetail) {
  std::string long_text(500, 'x');
  long_text.replace(190, 3, "错");  // a multi-byte character near the cut
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {401, R"({"error":{"message":"Incorrect API key","type":"auth"}})", "API Key 无效或没有权限：Incorrect API key"},
           {403, R"({"error":"forbidden here"})", "API Key 无效或没有权限：forbidden here"},
           {404, R"({"message":"no such model"})", "模型或地址不存在：no such model"},
           {429, "slow down", "请求太频繁或额度不足：slow down"},
           {502, long_text, "模型服务出错（502）：" + long_text.substr(0, 202)},
           {500, R"({"error":{"code":1}})", R"(模型服务出错（500）：{"error":{"code":1}})"},
           {503, "", "模型服务出错（503）："},
       }) {
    SCOPED_TRACE(c.status);
    model.script({{c.status, {c.body}, 0, "application/json"}});
    EXPECT_EQ(failure_of(args(openai())), c.want);
  }
  EXPECT_TRUE(deltas().empty());
}

TEST_F(Chat, WholeBodyAnswersFromServicesThatIgnoreStreaming) {
  REQUIRE_KEYRING();
  std::string key = keys.stored("anthropic", "sk-ant-test-key");
  Json completion = {{"id", "c1"},
                     {"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", "整段回答"}}},
                                               {"finish_reason", "stop"}}})}};
  model.script({{200, cut_at(completion.dump(2), {40}), 10, "application/json"}});
  EXPECT_EQ(answer_of(args(openai())), "整段回答");
  EXPECT_EQ(deltas().size(), 1u);

  Json message = {{"type", "message"},
                  {"content", Json::array({{{"type", "text"}, {"text", "Part one, "}},
                                           {{"type", "tool_use"}, {"text", "hidden"}},
                                           {{"type", "text"}, {"text", "part two"}}})},
                  {"stop_reason", "end_turn"}};
  model.script({{200, {message.dump()}, 0, "application/json"}});
  EXPECT_EQ(answer_of(args(provider("anthropic", srv.base(), key), "llm-2")), "Part one, part two");
}

TEST_F(Chat, EmptyAnswersSayWhy) {
  const std::string thinking = "模型把篇幅都用在了思考上，没有写出正文。请重试，或换一个不带深度思考的模型";
  const std::string nothing = "模型没有返回内容";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  Json length_body = {{"choices", Json::array({{{"message", {{"content", ""}}}, {"finish_reason", "length"}}})}};
  Json reasoning_body = {{"choices", Json::array({{{"message", {{"content", nullptr}, {"reasoning", ""}}}}})}};
  for (const Case& c : std::vector<Case>{
           {"done only", "data: [DONE]\n\n", nothing},
           {"blank text", openai_stream({"  ", "\n"}), nothing},
           {"all inside think", openai_stream({"<think>all", " of it</think>", " "}), thinking},
           {"unclosed think", openai_stream({"<think>and on"}), thinking},
           {"length", openai_event({{"content", ""}}, "length") + "data: [DONE]\n\n", thinking},
           {"reasoning_content", openai_event({{"reasoning_content", "hmm"}}) + "data: [DONE]\n\n", thinking},
           {"reasoning", openai_event({{"reasoning", "hmm"}}) + "data: [DONE]\n\n", thinking},
           {"empty reasoning", openai_event({{"reasoning", ""}}) + "data: [DONE]\n\n", nothing},
           {"whole body length", length_body.dump(), thinking},
           {"whole body reasoning", reasoning_body.dump(), thinking},
           {"html", "<html><body>hi</body></html>", nothing},
           {"empty body", "", nothing},
       }) {
    SCOPED_TRACE(c.name);
    model.script({{200, {c.body}}});
    EXPECT_EQ(failure_of(args(openai())), c.want);
  }
}

TEST_F(Chat, ErrorsInsideTheStreamFailAfterTheEmittedPieces) {
  REQUIRE_KEYRING();
  std::string key = keys.stored("anthropic", "sk-ant-test-key");
  model.script({{200, {openai_event({{"content", "partial "}}) + "data: {\"error\":{\"message\":\"overloaded\"}}\n\n" + openai_stream({"never"})}}});
  EXPECT_EQ(failure_of(args(openai())), "模型服务出错：overloaded");
  EXPECT_EQ(joined(), "partial ");

  std::string ant = anthropic_stream({"a"});
  for (const auto& [event, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "模型服务出错：Overloaded"},
           {R"({"type":"error","error":{}})", "模型服务出错：未知错误"},
       }) {
    model.script({{200, {"data: " + event + "\n\n" + ant}}});
    EXPECT_EQ(failure_of(args(provider("anthropic", srv.base(), key), "llm-ant")), want);
  }
  EXPECT_TRUE(deltas("llm-ant").empty());

  // Thinking and the token limit in the Anthropic style.
  model.script({{200, {"data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"x\"}}\n\n"
                       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"}}});
  EXPECT_EQ(failure_of(args(provider("anthropic", srv.base(), key), "llm-t")),
            "模型把篇幅都用在了思考上，没有写出正文。请重试，或换一个不带深度思考的模型");
  model.script({{200, {"data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"}}\n\n"}}});
  EXPECT_EQ(failure_of(args(provider("anthropic", srv.base(), key), "llm-m")),
            "模型把篇幅都用在了思考上，没有写出正文。请重试，或换一个不带深度思考的模型");
}

TEST_F(Chat, OddLinesAreSkippedOrKeptForTheWholeBody) {
  // Unparsable payloads, upper-case prefixes and comment lines do not stop the stream.
  std::string body = ": keep-alive\n\nDATA: {\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n" "data: {not json}\n" +
                     openai_event({{"content", Json::array({{{"type", "text"}, {"text", "A"}},
                                                            {{"type", "image_url"}, {"text", "no"}},
                                                            {{"text", "B"}},
                                                            {{"type", 7}, {"text", "C"}}})}}) +
                     openai_event({{"content", nullptr}}) + openai_event({{"content", "D"}}) +
                     "data: {\"choices\":[{\"delta\":{\"content\":\"E\"}}]}";  // unterminated: ignored
  model.script({{200, {body}}});
  EXPECT_EQ(answer_of(args(openai())), "ABCD");
}

TEST_F(Chat, ConnectionFailuresBeforeAndDuringTheStream) {
  Json refused = args(provider("openai", fmt("http://127.0.0.1:{}/v1", test::closed_port())));
  std::string m = failure_of(refused);
  EXPECT_TRUE(m.starts_with("连不上模型服务：")) << m;

  Json relative = args(provider("openai", ""), "llm-2");
  m = failure_of(relative);
  EXPECT_TRUE(m.starts_with("连不上模型服务：")) << m;

  model.script({{200, {openai_event({{"content", "half"}})}, 20, "text/event-stream", Scripted::End::Cut}});
  m = failure_of(args(openai(), "llm-3"));
  EXPECT_TRUE(m.starts_with("连接中断：")) << m;
  EXPECT_EQ(joined("llm-3"), "half");
}

TEST_F(Chat, CancelStopsASilentStreamAtOnce) {
  model.script({{200, {openai_event({{"content", "first"}})}, 0, "text/event-stream", Scripted::End::Hang}});
  auto pending = std::async(std::launch::async, [&] { return chat(args(openai(), "llm-stop")); });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (deltas("llm-stop").empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(deltas("llm-stop"), std::vector<std::string>{"first"});
  EXPECT_TRUE(job_registered("llm-stop"));

  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(call(app, "cancel_job", {{"id", "llm-stop"}})->ok);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "the silent stream was not stopped";
  auto took = std::chrono::steady_clock::now() - asked;
  auto r = pending.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "已停止");
  EXPECT_LT(took, 5s);  // well before the client's own no-data limit
  EXPECT_FALSE(job_registered("llm-stop"));
  EXPECT_EQ(deltas("llm-stop").size(), 1u);
}

// A service that never ends a line, never ends its answer or never ends its error text: the
// reader stops taking bytes at its caps and says why. Bounded by what the service got to send.
TEST_F(Chat, EndlessLinesAnswersAndErrorsStopAtTheirCaps) {
  struct Case {
    const char* name;
    Scripted reply;
    std::string message;
  };
  const std::string event = openai_event({{"content", std::string(60000, 'y')}});
  const Case cases[] = {
      {"one endless data line",
       {200, {"data: {\"choices\":[{\"delta\":{\"content\":\""}, 0, "text/event-stream", Scripted::End::Finish, false,
        std::string(65536, 'x')},
       "模型服务发来的一行超过 4 MB，已停止读取"},
      {"endless events", {200, {}, 0, "text/event-stream", Scripted::End::Finish, false, event},
       "回答超过 16 MB，已停止读取"},
      {"an endless error body",
       {500, {"{\"error\":{\"message\":\""}, 0, "application/json", Scripted::End::Finish, false, std::string(65536, 'e')},
       "模型服务出错（500）：{\"error\":{\"message\":\"" + std::string(179, 'e')},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.script({c.reply});
    size_t before = model.sent();
    std::string rid = "llm-endless-" + std::to_string(++n);
    EXPECT_EQ(failure_of(args(openai(), rid)), c.message);
    EXPECT_LT(model.sent() - before, size_t{48} << 20);
  }
}

// A huge error text from the service reaches the page cut to a readable length.
TEST_F(Chat, HugeErrorTextsAreCut) {
  const std::string huge(2u << 20, 'z');
  const std::string cut = std::string(200, 'z') + "…";
  model.script({{200, {"data: " + Json{{"error", {{"message", huge}}}}.dump() + "\n\n"}}});
  EXPECT_EQ(failure_of(args(openai(), "llm-e1")), "模型服务出错：" + cut);
  model.script({{429, {Json{{"error", {{"message", huge}}}}.dump()}, 0, "application/json"}});
  EXPECT_EQ(failure_of(args(openai(), "llm-e2")), "请求太频繁或额度不足：" + cut);
  model.script({{200, {Json{{"error", {{"message", huge}}}}.dump()}, 0, "application/json"}});
  EXPECT_EQ(failure_of(args(openai(), "llm-e3")), "模型服务出错：" + cut);
}

// Cancelling while one endless line arrives stops the reading, not only the answer.
TEST_F(Chat, CancelStopsReadingAnEndlessLine) {
  model.script({{200, {"data: {\"choices\":[{\"delta\":{\"content\":\""}, 5, "text/event-stream", Scripted::End::Finish,
                 false, std::string(4096, 'x')}});
  auto pending = std::async(std::launch::async, [&] { return chat(args(openai(), "llm-c")); });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (model.sent() < (64u << 10) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(call(app, "cancel_job", {{"id", "llm-c"}})->ok);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get().value, "已停止");
  // Once the connection is gone the service cannot send any more.
  std::this_thread::sleep_for(500ms);
  size_t settled = model.sent();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(model.sent(), settled) << "the service is still being read";
}

TEST_F(Chat, CancelBeforeTheResponseHeadStopsToo) {
  Scripted hang;
  hang.hang_before_head = true;
  model.script({hang});
  auto pending = std::async(std::launch::async, [&] { return chat(args(openai(), "llm-head")); });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (model.seen().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(job_registered("llm-head"));
  ASSERT_TRUE(call(app, "cancel_job", {{"id", "llm-head"}})->ok);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = pending.get();
  EXPECT_EQ(r.value, "已停止");
  EXPECT_FALSE(job_registered("llm-head"));
}

TEST_F(Chat, AStreamWithPausesArrivesPieceByPiece) {
  model.script({{200, {openai_event({{"content", "one "}}), openai_event({{"content", "two "}}),
                       openai_event({{"content", "three"}}), "data: [DONE]\n\n", openai_event({{"content", "after"}})},
                 40}});
  EXPECT_EQ(answer_of(args(openai())), "one two three");
  EXPECT_EQ(deltas(), (std::vector<std::string>{"one ", "two ", "three"}));
}

TEST_F(Chat, KeysNeverAppearInMessages) {
  REQUIRE_KEYRING();
  const std::string secret = "sk-test-SECRET-4242";
  std::string id = keys.stored("echo", secret);
  model.script({{401, {R"({"error":{"message":"Incorrect API key provided: sk-test-SECRET-4242."}})"}}});
  std::string m = failure_of(args(provider("openai", srv.base() + "/v1", id)));
  EXPECT_EQ(m, "API Key 无效或没有权限：Incorrect API key provided: ***.");
  model.script({{200, {"data: {\"error\":{\"message\":\"bad key sk-test-SECRET-4242\"}}\n\n"}}});
  m = failure_of(args(provider("openai", srv.base() + "/v1", id), "llm-2"));
  EXPECT_EQ(m, "模型服务出错：bad key ***");
  for (const auto& [name, payload] : app.events()) EXPECT_EQ(payload.dump().find(secret), std::string::npos);
}

TEST_F(Chat, OpenCodeServiceGetsOneSessionIdPerProcess) {
  test::ScopedService opencode("opencode", "https://127.0.0.1");
  model.script({{200, {openai_stream({"ok"})}}});
  EXPECT_EQ(answer_of(args(openai(), "llm-1")), "ok");
  EXPECT_EQ(answer_of(args(openai(), "llm-2")), "ok");
  auto seen = model.seen();
  ASSERT_EQ(seen.size(), 2u);
  std::string id = seen[0].headers["x-opencode-session"];
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(seen[1].headers["x-opencode-session"], id);
  EXPECT_EQ(opencode_session_id(), id);
  if (test::have_session_bus()) {
    EXPECT_EQ(read_api_key("opencode-session"), id);
  }
}

// A keyring that never answers (one that waits for a prompt nobody can give) holds neither
// the OpenCode session id nor the chats waiting for it: past the time limit a fresh id is
// used, the same one for the rest of the process. The session bus here accepts the
// connection and says nothing.
TEST(OpenCodeSession, AKeyringThatNeverAnswersDoesNotHoldTheId) {
  test::TempDir dir;
  const std::string path = (dir / "silent-bus").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);

  auto first = std::make_shared<std::promise<std::string>>();
  auto got = first->get_future();
  std::thread([first] { first->set_value(opencode_session_id()); }).detach();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << "the id waited for the keyring";
  std::string id = got.get();
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(opencode_session_id(), id);
  // The thread still waiting on the silent bus stays blocked; the process ends regardless.
}

TEST_F(Chat, LocalAgentsTakeTheAgentRouteUnderTheSameJob) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the fake agent needs /usr/bin/python3";
  test::TempDir root;
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "tmp");
  test::write_file(root / "bin" / "claude", test::read_file(test::fixture("../support/fake_agent.py")));
  std::filesystem::permissions(root / "bin" / "claude", std::filesystem::perms::owner_all);
  test::ScopedEnv path("PATH", (root / "bin").string() + ":/usr/bin:/bin"), home("HOME", (root / "home").string()),
      tmp("TMPDIR", (root / "tmp").string()), runtime("XDG_RUNTIME_DIR", std::nullopt),
      log("FAKE_AGENT_LOG", (root / "agent.log").string()), mode("FAKE_AGENT_MODE", "ok");

  Json a = args(provider("cli", "", "cli-claude"), "llm-agent");
  a["maxTokens"] = 5;
  EXPECT_EQ(answer_of(a), "你好，世界");
  EXPECT_TRUE(model.seen().empty());

  a["provider"]["id"] = "cli-nonsense";
  EXPECT_EQ(failure_of(a), "未知的本机 AI");
}

TEST(ThinkFilter, EveryCutOfTheTextGivesTheSameVisibleAnswer) {
  struct Case {
    std::string text;
    std::string visible;
    bool seen;
  };
  for (const Case& c : std::vector<Case>{
           {"<think>plan</think>Answer", "Answer", true},
           {"Before <think>a</think>mid<think>b</think> end", "Before mid end", true},
           {"no tags at all < > </", "no tags at all < > </", false},
           {"ends open <thin", "ends open <thin", false},
           {"<think>never closed </thi", "", true},
           {"</think>stray close", "</think>stray close", false},
           {"<THINK>upper</THINK>", "<THINK>upper</THINK>", false},
           {"<think attr>x</think>", "<think attr>x</think>", false},
           {"中文<think>想</think>答", "中文答", true},
       }) {
    SCOPED_TRACE(c.text);
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      for (size_t cut2 = cut; cut2 <= c.text.size(); cut2 += 3) {
        ThinkFilter f;
        std::string out = think_filter(f, std::string_view(c.text).substr(0, cut));
        EXPECT_LE(f.held.size(), 7u);
        out += think_filter(f, std::string_view(c.text).substr(cut, cut2 - cut));
        out += think_filter(f, std::string_view(c.text).substr(cut2));
        out += think_filter_finish(f);
        ASSERT_EQ(out, c.visible) << "cuts " << cut << ", " << cut2;
        EXPECT_EQ(f.seen, c.seen);
      }
    }
  }
}

TEST(ThinkFilter, HoldsBackOnlyAPossibleTagStart) {
  ThinkFilter f;
  EXPECT_EQ(think_filter(f, "a <th"), "a ");
  EXPECT_EQ(f.held, "<th");
  EXPECT_EQ(think_filter(f, "ing"), "<thing");
  EXPECT_EQ(think_filter(f, "<think>x</"), "");
  EXPECT_EQ(f.held, "</");
  EXPECT_EQ(think_filter_finish(f), "");  // inside reasoning: dropped
}

TEST(MessageContent, TextsAndPartLists) {
  struct Case {
    Json value;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"", ""},
           {Json::array(), ""},
           {Json::array({{{"type", "output_text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}), "ab"},
           {Json::array({{{"type", "image"}, {"text", "x"}}, "loose", 5, {{"text", 3}}}), ""},
           {Json::array({{{"type", nullptr}, {"text", "n"}}, {{"text", "m"}}}), "nm"},
           {nullptr, std::nullopt},
           {42, std::nullopt},
           {{{"text", "obj"}}, std::nullopt},
       }) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(message_content_text(c.value), c.want);
  }
}
