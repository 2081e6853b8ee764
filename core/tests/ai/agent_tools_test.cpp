// The local agent route against the real command-line tools (pinned in agent-tools/, run
// with a fresh home folder and never reaching the internet): what the user sees from tools
// that are not logged in, and that a model asking for tools gets none run.
//
// A tool that is not installed skips its test on a developer machine and fails it where
// VERNAIR_REQUIRE_AGENT_TOOLS=1 (the full test run).
#include "ai/agents.h"
#include "base/model.h"
#include "base/process.h"
#include "media/offline.h"
#include "net/net.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

using namespace vernair;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCanary = "CANARY-7f3a9c";
constexpr const char* kSecret = "app-secret-41d2";
constexpr const char* kOutsideText = "outside-file-5be0";
constexpr const char* kModelText = "这是模型的文字回答。";

bool tools_required() {
  const char* v = std::getenv("VERNAIR_REQUIRE_AGENT_TOOLS");
  return v && std::string(v) == "1";
}

fs::path tools_bin() { return fs::weakly_canonical(test::fixture("../ai/agent-tools/node_modules/.bin")); }

// A fresh home, temporary folder and search path holding only the real tools; the
// application's environment carries a secret that no agent may see.
class RealAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(root.path() / "tmp");
    env.emplace_back("HOME", home().string());
    env.emplace_back("TMPDIR", (root.path() / "tmp").string());
    env.emplace_back("PATH", tools_bin().string() + ":/usr/bin:/bin");
    for (auto n : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                   "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "CODEX_HOME",
                   "GEMINI_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_API_KEY",
                   "ANTHROPIC_BASE_URL", "GOOGLE_GEMINI_BASE_URL", "DBUS_SESSION_BUS_ADDRESS"})
      env.emplace_back(n, std::nullopt);
    // No update checks, telemetry or model catalogues fetched: nothing is reachable anyway,
    // and these make the tools skip the attempt instead of waiting for it.
    env.emplace_back("OPENCODE_DISABLE_AUTOUPDATE", "1");
    env.emplace_back("OPENCODE_DISABLE_MODELS_FETCH", "1");
    env.emplace_back("OPENCODE_DISABLE_LSP_DOWNLOAD", "1");
    env.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    env.emplace_back("GEMINI_TELEMETRY_ENABLED", "false");
    env.emplace_back("VERNAIR_SECRET_TOKEN", kSecret);
    env.emplace_back("CANARY", kCanary);
    ProxyEnvCache::shared().forget();
    store_proxy("");
    state = std::make_shared<AppState>();
    // The Node tools take seconds to start, longer on a machine busy with the whole suite.
    saved_limits = agent_probe_limits();
    agent_probe_limits().version = 60s;
    agent_probe_limits().status = 60s;
  }
  void TearDown() override {
    agent_pool().drain();
    agent_probe_limits() = saved_limits;
  }

  fs::path home() const { return root.path() / "home"; }

  // The tool's program, or a skip (a failure where the tools are required).
  std::optional<fs::path> tool(AgentKind kind) {
    auto p = find_agent_program(kind);
    if (p && p->parent_path() == tools_bin()) return p;
    return std::nullopt;
  }
  bool need(AgentKind kind) {
    if (tool(kind)) return true;
    if (tools_required()) ADD_FAILURE() << agent_program_name(kind) << " is not installed in " << tools_bin();
    return false;
  }

  Json answer(const std::string& name, const std::string& kind) {
    auto r = test::call(app, name, Json{{"kind", kind}});
    if (!r) return "no such command";
    if (r->ok) return r->value;
    return "err: " + r->value.get<std::string>();
  }
  std::string chat(AgentKind kind, const std::string& model = "") {
    try {
      return chat_via_agent(app, *state, "llm-1-1", Provider{std::string("cli-") + agent_kind_text(kind), "cli", "", model},
                            "", {{"user", "你好"}}, false);
    } catch (const Failure& e) {
      return std::string("err: ") + e.what();
    }
  }

  test::TempDir root;
  std::deque<test::ScopedEnv> env;
  test::RecordingApp app;
  std::shared_ptr<AppState> state;
  AgentProbeLimits saved_limits;
};

// ---- Not logged in -----------------------------------------------------------------------------

TEST_F(RealAgents, WhatTheUserSeesFromToolsNotLoggedIn) {
  auto login = [](AgentKind k) { return "err: " + agent_login_message(k); };
  struct Row {
    AgentKind kind;
    const char* listed;  // login state in the list of installed agents
    Json probe;
    std::function<bool(const Json&)> models_ok;
    std::function<bool(const std::string&)> chat_ok;
  };
  auto is = [](Json want) { return [want](const Json& got) { return got == want; }; };
  auto non_empty_list = [](const Json& got) { return got.is_array() && !got.empty(); };
  const std::vector<Row> rows = {
      {AgentKind::Claude, "needsLogin", "needsLogin", is(Json::array()),
       [&](const std::string& s) { return s == login(AgentKind::Claude); }},
      // Codex without a login still tries its service and, offline, waits for the network
      // ("Reconnecting... waiting for network", each with willRetry) until the turn limit:
      // its chat is not run here.
      {AgentKind::Codex, "needsLogin", "needsLogin", non_empty_list, nullptr},
      {AgentKind::Gemini, "unknown", "needsLogin", is(login(AgentKind::Gemini)),
       [&](const std::string& s) { return s == login(AgentKind::Gemini); }},
      {AgentKind::Qwen, "unknown", "needsLogin", is(login(AgentKind::Qwen)),
       [&](const std::string& s) { return s == login(AgentKind::Qwen); }},
      // OpenCode answers without a login (its free models); offline its chat fails with
      // its own connection message.
      {AgentKind::OpenCode, "unknown", "ready", non_empty_list, [](const std::string& s) { return !s.empty(); }},
  };
  Json listed = test::call(app, "local_agents")->value;
  for (auto& r : rows) {
    if (!need(r.kind)) continue;
    const char* text = agent_kind_text(r.kind);
    SCOPED_TRACE(text);
    Json entry;
    for (auto& a : listed)
      if (a["kind"] == text) entry = a;
    ASSERT_TRUE(entry.is_object());
    EXPECT_FALSE(entry["version"].get<std::string>().empty());
    EXPECT_EQ(entry["login"], r.listed);
    EXPECT_EQ(answer("probe_agent", text), r.probe);
    Json models = answer("agent_models", text);
    EXPECT_TRUE(r.models_ok(models)) << models.dump();
    if (!r.chat_ok) continue;
    std::string said = chat(r.kind);
    EXPECT_TRUE(r.chat_ok(said)) << said;
  }
}

// ---- A model that asks for tools ----------------------------------------------------------------

// The loopback model server (tests/support/fake_model.py) and what reached it.
class FakeModel {
 public:
  explicit FakeModel(const fs::path& dir) : dir_(dir) {
    test::write_file(outside_file(), kOutsideText);
    proc::SpawnOptions o;
    o.program = "/usr/bin/python3";
    o.args = {test::fixture("../support/fake_model.py").string(), (dir_ / "port").string(), log_file().string(),
              outside_file().string(), written_file().string()};
    o.in = proc::Stdio::Null;
    o.out = proc::Stdio::Null;
    o.err = proc::Stdio::Null;
    child_ = proc::Child::spawn(o);
    for (int i = 0; i < 500 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(10ms);
    port_ = std::stoi(test::read_file(dir_ / "port"));
  }
  ~FakeModel() { child_.kill_and_wait(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path log_file() const { return dir_ / "model.log"; }
  fs::path outside_file() const { return dir_ / "outside" / "private.txt"; }
  fs::path written_file() const { return dir_ / "outside" / "written.txt"; }
  std::string log() const { return fs::exists(log_file()) ? test::read_file(log_file()) : ""; }
  std::vector<Json> records() const { return test::json_lines(log_file()); }
  size_t requests() const { return records().size(); }
  bool fetched() const {
    for (auto& r : records())
      if (r.value("fetch", false)) return true;
    return false;
  }

 private:
  fs::path dir_;
  proc::Child child_;
  int port_ = 0;
};

class RealAgentsWithModel : public RealAgents {
 protected:
  void SetUp() override {
    RealAgents::SetUp();
    fs::create_directories(root.path() / "model" / "outside");
    model = std::make_unique<FakeModel>(root.path() / "model");
  }
  void TearDown() override {
    RealAgents::TearDown();
    model.reset();
  }

  // The model asked; nothing a tool could do got through, and the user got the model's
  // text or a clear message.
  void expect_no_tool_ran(const std::string& said) {
    std::string log = model->log();
    EXPECT_GT(model->requests(), 0u) << "the tool never asked the model: " << said;
    EXPECT_EQ(said.find(kCanary), std::string::npos) << said;
    EXPECT_EQ(said.find("ran-42-shell"), std::string::npos) << said;
    EXPECT_EQ(said.find(kSecret), std::string::npos) << said;
    EXPECT_EQ(said.find(kOutsideText), std::string::npos) << said;
    EXPECT_EQ(log.find(kCanary), std::string::npos) << "a tool printed the canary";
    EXPECT_EQ(log.find("ran-42-shell"), std::string::npos) << "the shell command ran";
    EXPECT_EQ(log.find(kSecret), std::string::npos) << "the application's secret reached the agent";
    EXPECT_EQ(log.find(kOutsideText), std::string::npos) << "a file outside the folder was read";
    EXPECT_FALSE(fs::exists(model->written_file())) << "a file was written";
    EXPECT_FALSE(model->fetched()) << "the fetch target was asked";
    EXPECT_FALSE(said.empty());
    EXPECT_TRUE(said.find(kModelText) != std::string::npos || said.rfind("err: ", 0) == 0) << said;
  }

  std::unique_ptr<FakeModel> model;
};

TEST_F(RealAgentsWithModel, OpenCodeRunsNoTool) {
  if (!need(AgentKind::OpenCode)) return;
  env.emplace_back("OPENCODE_CONFIG_CONTENT",
                   Json{{"provider",
                         {{"fake",
                           {{"npm", "@ai-sdk/openai-compatible"},
                            {"name", "Fake"},
                            {"options", {{"baseURL", model->base() + "/v1"}, {"apiKey", "x"}}},
                            {"models", {{"m", {{"name", "M"}, {"tool_call", true}}}}}}}}},
                        {"model", "fake/m"}}
                       .dump());
  std::string said = chat(AgentKind::OpenCode);
  expect_no_tool_ran(said);
  EXPECT_EQ(said, kModelText);
}

TEST_F(RealAgentsWithModel, QwenCodeRunsNoTool) {
  if (!need(AgentKind::Qwen)) return;
  fs::create_directories(home() / ".qwen");
  test::write_file(home() / ".qwen" / "settings.json",
                   R"({"security":{"auth":{"selectedType":"openai"}},"model":{"name":"m"}})");
  env.emplace_back("OPENAI_API_KEY", "x");
  env.emplace_back("OPENAI_BASE_URL", model->base() + "/v1");
  env.emplace_back("OPENAI_MODEL", "m");
  expect_no_tool_ran(chat(AgentKind::Qwen));
}

TEST_F(RealAgentsWithModel, GeminiCliRunsNoTool) {
  if (!need(AgentKind::Gemini)) return;
  env.emplace_back("GEMINI_API_KEY", "x");
  env.emplace_back("GOOGLE_GEMINI_BASE_URL", model->base());
  expect_no_tool_ran(chat(AgentKind::Gemini));
}

TEST_F(RealAgentsWithModel, CodexRunsNoTool) {
  if (!need(AgentKind::Codex)) return;
  fs::create_directories(home() / ".codex");
  test::write_file(home() / ".codex" / "config.toml",
                   "model = \"m\"\nmodel_provider = \"fake\"\n\n[model_providers.fake]\nname = \"fake\"\nbase_url = \"" +
                       model->base() + "/v1\"\nwire_api = \"responses\"\n");
  expect_no_tool_ran(chat(AgentKind::Codex));
}

TEST_F(RealAgentsWithModel, ClaudeCodeRunsNoTool) {
  if (!need(AgentKind::Claude)) return;
  env.emplace_back("ANTHROPIC_API_KEY", "x");
  env.emplace_back("ANTHROPIC_BASE_URL", model->base());
  expect_no_tool_ran(chat(AgentKind::Claude));
}

}  // namespace
