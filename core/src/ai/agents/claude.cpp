// Claude Code over stream-json: the start (no handshake) and one turn.
#include "ai/agents.h"

#include "ai/agents/internal.h"

namespace vernair {

namespace fs = std::filesystem;

AgentProcess start_claude(const fs::path& program, const std::string& system, const std::string& model) {
  AgentProcess p;
  p.kind = AgentKind::Claude;
  p.conn = AgentConn::spawn(program, agent_args(AgentKind::Claude, system, model));
  // Linux refuses to start a program with an argument over 128 KiB; such a system text
  // (a long episode's transcript) travels in the first user line instead.
  if (!system_fits_argument(system)) p.system_for_first_turn = system;
  return p;
}

namespace agents_detail {

std::string claude_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel,
                        const TurnTarget& target) {
  AgentConn& conn = *p.conn;
  std::string content = in.prompt;
  if (!p.system_for_first_turn.empty()) {
    content = p.system_for_first_turn + "\n\n---\n\n" + in.prompt;
    p.system_for_first_turn.clear();
  }
  conn.write_json_line(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}});
  auto start = Clock::now();
  std::string answer;
  for (;;) {
    Json msg;
    try {
      msg = wait_message(conn, cancel, start);
    } catch (const Failure&) {
      if (cancel.load()) conn.kill_and_wait();
      throw;
    }
    std::string type = json_text_at(msg, {"type"}).value_or("");
    if (type == "stream_event") {
      if (json_text_at(msg, {"event", "type"}) == "content_block_delta" &&
          json_text_at(msg, {"event", "delta", "type"}) == "text_delta") {
        if (auto t = json_text_at(msg, {"event", "delta", "text"})) {
          append_answer(answer, *t);
          emit_agent_delta(target, *t);
        }
      }
    } else if (type == "result") {
      const Json* is_error = json_at(msg, {"is_error"});
      if (is_error && is_error->is_boolean() && is_error->get<bool>())
        fail(json_text_at(msg, {"result"}).value_or("Claude Code 出错"));
      if (answer.empty()) {
        answer = json_text_at(msg, {"result"}).value_or("");
        emit_agent_delta(target, answer);
      }
      return answer;
    }
  }
}

}  // namespace agents_detail

}  // namespace vernair
