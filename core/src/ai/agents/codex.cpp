// Codex over its app-server protocol: the handshake and one turn on an ephemeral thread.
#include "ai/agents.h"

#include "ai/agents/internal.h"

namespace vernair {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AgentProcess codex_handshake(const fs::path& program) {
  AgentProcess p;
  p.kind = AgentKind::Codex;
  p.conn = AgentConn::spawn(program, agent_args(AgentKind::Codex));
  p.conn->rpc_call("initialize",
                   Json{{"clientInfo", {{"name", kClientName}, {"title", kClientTitle}, {"version", kClientVersion}}}},
                   30s);
  p.conn->send_notification("initialized", Json::object());
  return p;
}

std::optional<Json> codex_decline(const std::string& method) {
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval")
    return Json{{"decision", "decline"}};
  if (method == "execCommandApproval" || method == "applyPatchApproval") 
    return Json{{"decision", {{"denied", {{"rejection", "Vernair 不允许本机 AI 执行操作"}}}}}};
  return std::nullopt;
}

namespace {

// Codex without a login retries its connection for ever instead of saying so; its own
// account answer tells at once. A version without the call (an error, no answer in time)
// goes on to the turn.
bool codex_needs_login(AgentConn& conn) {
  Json r;
  try {
    r = conn.rpc_call("account/read", Json{{"refreshToken", false}}, agent_probe_limits().account);
  } catch (const std::exception&) {
    return false;
  }
  const Json* account = json_at(r, {"account"});
  const Json* needs = json_at(r, {"requiresOpenaiAuth"});
  return account && account->is_null() && needs && needs->is_boolean() && needs->get<bool>();
}

}  // namespace

namespace agents_detail {

std::string codex_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel,
                       const TurnTarget& target) {
  AgentConn& conn = *p.conn;
  if (codex_needs_login(conn)) fail(agent_login_message(AgentKind::Codex));
  // Every command asks ("untrusted": only commands Codex knows to be read-only go without
  // asking, and the shell tools are switched off on its command line), and every request
  // is declined.
  Json params = {{"approvalPolicy", "untrusted"},
                 {"baseInstructions", in.system},
                 {"cwd", lossy_utf8(agent_work_dir().string())},
                 {"ephemeral", true},
                 {"sandbox", "read-only"}};
  if (!in.model.empty()) params["model"] = in.model;
  Json started = conn.rpc_call("thread/start", params, 60s);
  std::string thread;
  if (auto id = json_text_at(started, {"thread", "id"})) thread = *id;
  else if (auto id2 = json_text_at(started, {"threadId"})) thread = *id2;
  else fail("Codex 没有返回会话");

  conn.rpc_call("turn/start",
                Json{{"effort", "low"},
                     {"input", Json::array({Json{{"text", in.prompt}, {"type", "text"}}})},
                     {"threadId", thread}},
                60s);
  auto start = Clock::now();
  std::string answer;
  // Set while every notice since it was a reconnect: the service is out of reach.
  std::optional<Clock::time_point> reconnecting_since;
  auto interrupt = [&] {
    try {
      conn.rpc_call("turn/interrupt", Json{{"threadId", thread}}, 5s);
    } catch (...) {
    }
  };
  for (;;) {
    if (reconnecting_since && Clock::now() - *reconnecting_since > agent_probe_limits().reconnecting) {
      interrupt();
      fail("Codex 连不上它的服务：一直在重新连接。请检查网络或代理设置后重试");
    }
    Json msg;
    try {
      msg = wait_message_until(conn, cancel, start,
                               reconnecting_since ? *reconnecting_since + agent_probe_limits().reconnecting
                                                  : Clock::time_point::max());
      if (msg.is_null()) continue;
    } catch (const Failure&) {
      if (cancel.load()) interrupt();
      throw;
    }
    std::string method = method_of(msg);
    if (has_key(msg, "id") && !method.empty()) {
      try {
        if (auto decline = codex_decline(method)) conn.send_result_reply(msg["id"], *decline);
        else conn.send_error_reply(msg["id"], "Vernair 不允许本机 AI 执行操作");
      } catch (...) {
      }
      continue;
    }
    if (auto tid = json_text_at(msg, {"params", "threadId"}); tid && *tid != thread) continue;
    if (method == "error") {
      // A retried stream ("Reconnecting... 2/5") is progress: the retry or the last error follows.
      const Json* retry = json_at(msg, {"params", "willRetry"});
      if (retry && retry->is_boolean() && retry->get<bool>()) {
        if (!reconnecting_since) reconnecting_since = Clock::now();
        continue;
      }
      fail(json_text_at(msg, {"params", "error", "message"}).value_or(json_text_at(msg, {"params", "message"}).value_or("Codex 出错")));
    }
    reconnecting_since.reset();
    if (method == "turn/completed") {
      if (json_text_at(msg, {"params", "turn", "status"}) == "failed")
        fail(json_text_at(msg, {"params", "turn", "error", "message"}).value_or("Codex 没有完成回答"));
      return answer;
    } else if (method == "item/agentMessage/delta") {
      if (auto d = json_text_at(msg, {"params", "delta"})) {
        append_answer(answer, *d);
        emit_agent_delta(target, *d);
      }
    } else if (method == "item/completed") {
      if (answer.empty() && json_text_at(msg, {"params", "item", "type"}) == "agentMessage") {
        if (auto t = json_text_at(msg, {"params", "item", "text"})) {
          append_answer(answer, *t);
          emit_agent_delta(target, *t);
        }
      }
    }
  }
}

}  // namespace agents_detail

}  // namespace vernair
