// The Agent Client Protocol (Antigravity, Gemini CLI, Qwen Code, Kimi Code, OpenCode): the
// handshake, a new session and one prompt turn.
#include "ai/agents.h"

#include "ai/agents/internal.h"

namespace vernair {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives an agent over JSON-RPC: acp_handshake spawns it and sends initialize, acp_open_session
// asks for a session, and acp_turn sends the prompt and gathers the streamed text. The handshake
// has to succeed before a turn, and each turn opens its own session on the process it is given.
// Replies come back through futures, while updates and the agent's own requests arrive in the
// connection's incoming queue, which acp_turn drains through handle_acp_message. A refused mode or
// model setting does not stop the turn; a failed session or prompt does.
AgentProcess acp_handshake(const fs::path& program, AgentKind kind) {
  if (kind == AgentKind::Antigravity) write_antigravity_agent_file(agent_work_dir());
  AgentProcess p;
  p.kind = kind;
  p.conn = AgentConn::spawn(program, agent_args(kind));
  p.conn->rpc_call("initialize",
                   Json{{"clientCapabilities",
                         {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                        {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
                        {"protocolVersion", 1}},
                   60s);
  return p;
}

Json acp_new_session_params() {
  return Json{{"cwd", lossy_utf8(agent_work_dir().string())}, {"mcpServers", Json::array()}};
}

std::string acp_new_session(AgentConn& conn) { return acp_open_session(conn).id; }

// Keeps the whole result beside the id, because acp_strict_mode later reads the offered modes from
// it.
AcpSession acp_open_session(AgentConn& conn) {
  Json r = conn.rpc_call("session/new", acp_new_session_params(), 60s);
  auto id = json_text_at(r, {"sessionId"});
  if (!id) fail("本机 AI 没有返回会话");
  return AcpSession{*id, std::move(r)};
}

// Preference follows the order of kAcpStrictModes, not the agent's: if that list has A before B
// and the session offers B then A, the result is A. Without a match it is nullopt and the mode is
// left alone.
std::optional<std::string> acp_strict_mode(const Json& session_result) {
  auto offered = [&](const std::string& id) {
    if (const Json* modes = json_at(session_result, {"modes", "availableModes"}); modes && modes->is_array())
      for (auto& m : *modes)
        if (json_text_at(m, {"id"}) == id) return true;
    // The modes may instead be listed as the values of a config option, so both shapes are
    // searched.
    if (const Json* opts = json_at(session_result, {"configOptions"}); opts && opts->is_array())
      for (auto& o : *opts) {
        if (json_text_at(o, {"id"}) != "mode" && json_text_at(o, {"category"}) != "mode") continue;
        if (const Json* values = json_at(o, {"options"}); values && values->is_array())
          for (auto& v : *values)
            if (json_text_at(v, {"value"}) == id) return true;
      }
    return false;
  };
  for (const char* id : kAcpStrictModes)
    if (offered(id)) return std::string(id);
  return std::nullopt;
}

// rpc_call reports a refusal and a time-out alike as Failure, so an agent that answers neither
// call delays the turn by up to 30 seconds (15 + 15) and the turn then goes on.
void acp_enter_strict_mode(AgentConn& conn, const AcpSession& session) {
  auto mode = acp_strict_mode(session.result);
  if (!mode) return;
  try {
    conn.rpc_call("session/set_mode", Json{{"modeId", *mode}, {"sessionId", session.id}}, 15s);
  } catch (const Failure&) {
    // The permission requests are still answered "cancelled".
    try {
      conn.rpc_call("session/set_config_option", Json{{"configId", "mode"}, {"sessionId", session.id}, {"value", *mode}},
                    15s);
    } catch (const Failure&) {
    }
  }
}

namespace agents_detail {

namespace {

void handle_acp_message(AgentConn& conn, const Json& msg, const std::string& session, std::string& answer,
                        const TurnTarget& target) {
  std::string method = method_of(msg);
  if (has_key(msg, "id")) {
    // An id without a method is a reply that no request was waiting for; route puts those in the
    // queue too.
    if (method.empty()) return;
    try {
      if (method == "session/request_permission")
        conn.send_result_reply(msg["id"], Json{{"outcome", {{"outcome", "cancelled"}}}});
      else
        conn.send_error_reply(msg["id"], "not supported");
    } catch (...) {
    }
    return;
  }
  if (method != "session/update") return;
  // The process can outlive a turn, so updates that belong to another session must not leak into
  // this answer.
  if (json_text_at(msg, {"params", "sessionId"}) != session) return;
  if (json_text_at(msg, {"params", "update", "sessionUpdate"}) != "agent_message_chunk") return;
  if (json_text_at(msg, {"params", "update", "content", "type"}) != "text") return;
  if (auto t = json_text_at(msg, {"params", "update", "content", "text"})) {
    append_answer(answer, *t);
    emit_agent_delta(target, *t);
  }
}

}  // namespace

std::string acp_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel, const TurnTarget& target) {
  AgentConn& conn = *p.conn;
  AcpSession opened = acp_open_session(conn);
  const std::string& session = opened.id;
  // The session's strictest mode before any prompt: outside text in the prompt can try to
  // steer the agent.
  acp_enter_strict_mode(conn, opened);
  // An empty model leaves the agent's own choice. Otherwise the second call is tried only when the
  // first one fails.
  if (!in.model.empty()) {
    try {
      conn.rpc_call("session/set_config_option",
                    Json{{"configId", "model"}, {"sessionId", session}, {"value", in.model}}, 15s);
    } catch (const Failure&) {
      try {
        conn.rpc_call("session/set_model", Json{{"modelId", in.model}, {"sessionId", session}}, 15s);
      } catch (const Failure&) {
      }
    }
  }
  // What the agent said about the settings (Gemini CLI announces a mode change as message
  // text) is no part of the answer; requests among it are still answered.
  for (;;) {
    // With 0ms this never waits: the loop ends once the queue is empty. A closed connection ends
    // it too, and start_request below then throws, since stdout_loop sets dead before closed.
    Incoming m = conn.next_incoming(0ms);
    if (m.kind != Incoming::Message) break;
    std::string ignored;
    handle_acp_message(conn, m.value, session, ignored, TurnTarget{});
  }
  // The request carries no separate system field, so system "S" and prompt "P" travel as one text,
  // S above a "---" line and P below it.
  std::string text = in.system.empty() ? in.prompt : in.system + "\n\n---\n\n" + in.prompt;
  // Not rpc_call, which would block until the reply and leave the chunks unread in the meantime.
  auto reply = conn.start_request(
      "session/prompt",
      Json{{"prompt", Json::array({Json{{"text", text}, {"type", "text"}}})}, {"sessionId", session}});
  auto start = Clock::now();
  std::string answer;
  for (;;) {
    if (reply.wait_for(0s) == std::future_status::ready) {
      Json r;
      try {
        r = reply.get();
      } catch (const std::future_error&) {
        fail(conn.exit_message());
      }
      if (has_key(r, "error")) fail(json_text_at(r, {"error", "message"}).value_or("本机 AI 出错"));
      // Chunks sent just before the reply are already queued.
      for (;;) {
        Incoming m = conn.next_incoming(0ms);
        if (m.kind != Incoming::Message) break;
        handle_acp_message(conn, m.value, session, answer, target);
      }
      return answer;
    }
    // Tested after the reply, so an answer that is already complete wins over a late cancel. The
    // wait below lasts at most 200ms, which bounds how long a cancel goes unnoticed on a quiet
    // connection.
    if (cancel.load()) {
      try {
        conn.send_notification("session/cancel", Json{{"sessionId", session}});
      } catch (...) {
      }
      fail(kCancelled);
    }
    // Counts from the sending of the prompt; opening the session and the settings calls are not
    // included, and arriving chunks do not extend it.
    if (Clock::now() - start > kTurnLimit) fail("本机 AI 超过 5 分钟没有答完");
    Incoming m = conn.next_incoming(200ms);
    if (m.kind == Incoming::Closed) fail(conn.exit_message());
    if (m.kind == Incoming::Message) handle_acp_message(conn, m.value, session, answer, target);
  }
}

}  // namespace agents_detail

}  // namespace vernair
