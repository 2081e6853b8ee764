// Finding the installed agents: versions, login state, the ACP probe and model lists.
#include "ai/agents.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vernair {

namespace fs = std::filesystem;

// Learns about installed agents by running their programs or looking for their login files, and
// answers in JSON. detect_agent runs short commands and turns a failed run into an empty version
// or an unknown login, while probe_agent and agent_models may start a process, shake hands, make
// one call and stop it again before they answer. Each command resolves the kind to a program
// first, so nothing starts for a tool that is not installed. The time limits sit in one shared
// object handed out by reference, so a change to it reaches later runs.
AgentProbeLimits& agent_probe_limits() {
  static AgentProbeLimits limits;
  return limits;
}

// Gives standard output first and standard error after it, as one text. The exit status is not
// examined here, so callers judge the text alone. A failed start and a timeout both leave through
// fail with their own message.
std::string run_with_time_limit(const fs::path& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) {
  proc::SpawnOptions opts = agent_command_env(program);
  opts.args = args;
  opts.cwd = agent_work_dir();
  std::optional<proc::RunOutput> r;
  try {
    r = proc::run_with_limit(opts, limit);
  } catch (const std::system_error&) {
    fail(fmt("无法启动 {}", program.string()));
  }
  if (!r) fail(fmt("{} 超时", program.filename().string()));
  return lossy_utf8(r->out) + lossy_utf8(r->err);
}

// A non-empty HOME wins over the user database. When neither names a folder the result is an empty
// path, and paths built on it become relative.
fs::path agent_home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  // The strings in pw point into this buffer, so it has to outlive the copy into the returned
  // path.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return res->pw_dir;
  return {};
}

namespace {

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Unlike regular_file_at this accepts folders too. Both follow links, so a dangling link counts as
// missing.
bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string claude_login_state(const fs::path& program) {
  std::string out;
  try {
    out = run_with_time_limit(program, {"auth", "status", "--json"}, agent_probe_limits().status);
  } catch (const std::exception&) {
    return "unknown";
  }
  Json v = parse_outside_json_or_discarded(trim(out));
  if (v.is_discarded()) {
    // Other text may precede the JSON, so a second try starts at the first brace: a notice line
    // followed by {"loggedIn":true} still gives "ready".
    size_t brace = out.find('{');
    if (brace == std::string::npos) return "unknown";
    v = parse_outside_json_or_discarded(out.substr(brace));
    if (v.is_discarded()) return "unknown";
  }
  // Readable JSON without a true boolean here means "needsLogin"; "unknown" is kept for a failed
  // run or unreadable output.
  const Json* logged = json_at(v, {"loggedIn"});
  return logged && logged->is_boolean() && logged->get<bool>() ? "ready" : "needsLogin";
}

}  // namespace

// Only Claude Code is asked by running it. For the others "ready" rests on a file, folder or
// variable being present; its content is not checked.
std::string agent_login_state(AgentKind kind, const fs::path& program) {
  fs::path home = agent_home_dir();
  switch (kind) {
    case AgentKind::Claude: return claude_login_state(program);
    case AgentKind::Codex: {
      const char* ch = std::getenv("CODEX_HOME");
      fs::path dir = ch ? fs::path(ch) : home / ".codex";
      return regular_file_at(dir / "auth.json") ? "ready" : "needsLogin";
    }
    case AgentKind::Gemini:
      if (std::getenv("GEMINI_API_KEY")) return "ready";
      return regular_file_at(home / ".gemini" / "oauth_creds.json") ? "ready" : "unknown";
    case AgentKind::Kimi: return exists_followed(home / ".kimi" / "credentials") ? "ready" : "unknown";
    case AgentKind::Antigravity:
    case AgentKind::Qwen:
    case AgentKind::OpenCode: return "unknown";
  }
  return "unknown";
}

// Version and login are tried separately, so a failure in one keeps its default and leaves the
// other intact.
Json detect_agent(AgentKind kind, const fs::path& program) {
  std::string version;
  try {
    std::string out = run_with_time_limit(program, {"--version"}, agent_probe_limits().version);
    // Without a newline find gives npos and substr keeps the whole text. The cap of 60 characters
    // bounds what a talkative tool can put in the result.
    version = first_chars(trim(out.substr(0, out.find('\n'))), 60);
  } catch (const std::exception&) {
  }
  std::string login = "unknown";
  try {
    login = agent_login_state(kind, program);
  } catch (const std::exception&) {
  }
  return Json{{"kind", agent_kind_text(kind)},
              {"path", lossy_utf8(program.string())},
              {"version", version},
              {"login", login}};
}

// Reduces the differing reply shapes to one array of id and name, where a missing name is filled
// with the id. Entries without an id are dropped.
Json agent_models_from_reply(AgentKind kind, const Json& result) {
  Json out = Json::array();
  auto add = [&](const std::string& id, const std::optional<std::string>& name) {
    out.push_back(Json{{"id", id}, {"name", name.value_or(id)}});
  };
  // A value of another type counts as absent, so callers can fall back or iterate without a
  // further check.
  auto list_at = [&](const Json& v, std::initializer_list<const char*> path) -> const Json* {
    const Json* p = json_at(v, path);
    return p && p->is_array() ? p : nullptr;
  };
  if (kind == AgentKind::Claude) return out;
  if (kind == AgentKind::Codex) {
    const Json* list = list_at(result, {"data"});
    // The fallback applies only when "data" is not an array; an empty "data" array is taken as the
    // answer.
    if (!list) list = list_at(result, {"models"});
    if (!list) return out;
    for (auto& m : *list) {
      const Json* hidden = json_at(m, {"hidden"});
      if (hidden && hidden->is_boolean() && hidden->get<bool>()) continue;
      auto id = json_text_at(m, {"model"});
      if (!id) id = json_text_at(m, {"id"});
      if (!id) continue;
      auto name = json_text_at(m, {"displayName"});
      if (!name) name = json_text_at(m, {"name"});
      add(*id, name);
    }
    return out;
  }
  if (const Json* list = list_at(result, {"models", "availableModels"}))
    for (auto& m : *list)
      if (auto id = json_text_at(m, {"modelId"})) add(*id, json_text_at(m, {"name"}));
  // Here an empty result also leads to the fallback, for instance when the list exists but no
  // entry has a modelId.
  if (!out.empty()) return out;
  const Json* options = list_at(result, {"configOptions"});
  if (!options) return out;
  for (auto& o : *options) {
    if (json_text_at(o, {"id"}) != "model" && json_text_at(o, {"category"}) != "model") continue;
    const Json* values = list_at(o, {"options"});
    if (!values) return out;
    auto value = [&](const Json& v) {
      if (auto id = json_text_at(v, {"value"})) add(*id, json_text_at(v, {"name"}));
    };
    for (auto& v : *values) {
      // Values may be flat or grouped one level deep: {"options":[{"value":"a"}]} adds "a" just as
      // {"value":"a"} does.
      if (const Json* group = list_at(v, {"options"})) {
        for (auto& inner : *group) value(inner);
      } else {
        value(v);
      }
    }
    break;
  }
  return out;
}

namespace cmd {

Json local_agents(AppHandle&) {
  std::vector<std::future<Json>> detections;
  // Each detection runs on its own thread, so the wait is near that of the slowest tool rather
  // than the sum. The lambda copies the path because program ends with the loop step.
  for (AgentKind k : kAgentKinds)
    if (auto program = find_agent_program(k))
      detections.push_back(std::async(std::launch::async, [k, p = *program] { return detect_agent(k, p); }));
  Json out = Json::array();
  for (auto& d : detections) out.push_back(d.get());
  return out;
}

Json probe_agent(AppHandle&, const std::string& kind_text) {
  auto kind = parse_agent_kind(kind_text);
  if (!kind) fail("未知的本机 AI");
  auto program = find_agent_program(*kind);
  if (!program) fail("没有找到");
  // These kinds are judged by their login state alone; the rest must prove themselves by opening a
  // session.
  if (agent_protocol(*kind) != AgentProtocol::Acp || *kind == AgentKind::Antigravity)
    return agent_login_state(*kind, *program);
  // A process of its own, never the pool's.
  AgentProcess p = acp_handshake(*program, *kind);
  std::optional<std::string> session;
  std::string error;
  try {
    Json r = p.conn->rpc_call("session/new", acp_new_session_params(), agent_probe_limits().session);
    if (auto id = json_text_at(r, {"sessionId"})) session = *id;
    else error = "本机 AI 没有返回会话";
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Stopped before the outcome is judged, because the fail at the end would otherwise leave the
  // process running.
  stop_agent_process(p);
  if (session) return "ready";
  if (agent_needs_login(error)) return "needsLogin";
  fail(error);
}

Json agent_models(AppHandle&, const std::string& kind_text) {
  auto kind = parse_agent_kind(kind_text);
  if (!kind) fail("未知的本机 AI");
  auto program = find_agent_program(*kind);
  if (!program) fail("没有找到");
  if (*kind == AgentKind::Claude) return Json::array();
  AgentProcess p = *kind == AgentKind::Codex ? codex_handshake(*program) : acp_handshake(*program, *kind);
  Json result;
  try {
    if (*kind == AgentKind::Codex)
      result = p.conn->rpc_call("model/list", Json::object(), agent_probe_limits().model_list);
    else
      result = p.conn->rpc_call("session/new", acp_new_session_params(), agent_probe_limits().session);
  } catch (const Failure& e) {
    // Both handlers stop the process before anything is thrown on. Only a Failure is checked for
    // login wording; other exceptions pass unchanged.
    stop_agent_process(p);
    // A tool without a login or key says so in its own words; the user gets what to do.
    if (agent_needs_login(e.what())) fail(agent_login_message(*kind));
    throw;
  } catch (...) {
    stop_agent_process(p);
    throw;
  }
  stop_agent_process(p);
  return agent_models_from_reply(*kind, result);
}

}  // namespace cmd

}  // namespace vernair
