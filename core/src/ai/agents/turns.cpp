// Starting and stopping one agent process, and one conversation turn across the protocols.
#include "ai/agents.h"

#include "ai/agents/internal.h"

namespace vernair {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Chooses how a local AI process is started, run for a turn and described in errors, according to
// its protocol or kind. A process is started once and then takes turns until stop_agent_process
// drops its connection, after which agent_turn fails at once. While a turn waits, wait_message
// hands back one message at a time under the cancel flag and the time limit, and append_answer
// keeps the collected text bounded. classify_agent_error rewrites raw failure text into advice for
// the user.
AgentProcess start_agent_process(AgentKind kind, const fs::path& program, const std::string& system,
                                 const std::string& model) {
  switch (agent_protocol(kind)) {
    case AgentProtocol::ClaudeStreamJson: return start_claude(program, system, model);
    case AgentProtocol::CodexAppServer: return codex_handshake(program);
    case AgentProtocol::Acp: return acp_handshake(program, kind);
  }
  fail("未知的本机 AI");
}

void stop_agent_process(AgentProcess& p) {
  // A second call does nothing, because the first one leaves conn empty.
  if (p.conn) {
    p.conn->kill_and_wait();
    p.conn.reset();
  }
}

void emit_agent_delta(const TurnTarget& target, const std::string& text) {
  if (!target.app) return;
  try {
    target.app->emit("llm", Json{{"requestId", target.request_id}, {"delta", text}});
  } catch (...) {
  }
}

void append_answer(std::string& answer, std::string_view piece) {
  // Checked before appending, so answer never grows past the limit; a piece that lands exactly on
  // it is still accepted.
  if (answer.size() + piece.size() > kMaxAnswerBytes) fail(fmt("回答超过 {} MB，已停止读取", kMaxAnswerBytes >> 20));
  answer.append(piece);
}

namespace agents_detail {

Json wait_message(AgentConn& conn, const std::atomic<bool>& cancel, Clock::time_point start) {
  for (;;) {
    if (cancel.load()) fail(kCancelled);
    if (Clock::now() - start > kTurnLimit) fail("本机 AI 超过 5 分钟没有答完");
    // The one-second wait bounds how late a cancel or the time limit is noticed while the agent is
    // silent. Since start comes from the caller, one limit can span several calls.
    Incoming in = conn.next_incoming(1s);
    if (in.kind == Incoming::Message) return std::move(in.value);
    if (in.kind == Incoming::Closed) fail(conn.exit_message());
  }
}

}  // namespace agents_detail

std::string agent_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel,
                       const TurnTarget& target) {
  if (!p.conn) fail("本机 AI 意外退出：");
  switch (p.protocol()) {
    case AgentProtocol::ClaudeStreamJson: return agents_detail::claude_turn(p, in, cancel, target);
    case AgentProtocol::CodexAppServer: return agents_detail::codex_turn(p, in, cancel, target);
    case AgentProtocol::Acp: return agents_detail::acp_turn(p, in, cancel, target);
  }
  fail("未知的本机 AI");
}

std::string agent_login_message(AgentKind kind) {
  return fmt("{} 需要登录：在终端运行 {} 完成登录后，回到 Vernair 点「重新检测」", agent_display_name(kind),
             agent_program_name(kind));
}

bool agent_needs_login(const std::string& message) {
  std::string low = to_lower_unicode(message);
  // The fragments must be lowercase to match the lowered text; "auth" also catches "Unauthorized".
  for (const char* f : {"auth", "登录", "not logged in", "login", "api key is missing", "not configured"})
    if (low.find(f) != std::string::npos) return true;
  return false;
}

// The first matching group wins, so the order of the tests is part of the result. Text that
// matches none is returned unchanged.
std::string classify_agent_error(AgentKind kind, const std::string& message) {
  std::string low = to_lower_unicode(message);
  auto any = [&](std::initializer_list<const char*> frags) {
    for (const char* f : frags)
      if (low.find(f) != std::string::npos) return true;
    return false;
  };
  const char* name = agent_display_name(kind);
  if (any({"no longer supported", "migrate to"}))
    return fmt("Google 已不再让个人账号使用 {}。个人 Google 账号请改用 Antigravity CLI（agy）；{} 只适用于 API Key 或企业版账号",
               name, name);
  if (any({"model is unavailable", "model not found", "unknown model"}))
    return fmt("{} 的默认模型不可用，请在 Vernair 里为它选一个模型", name);
  if (any({"not logged in", "login", "unauthor", "auth_required", "authentication", "api key is missing",
           "not configured"}))
    return agent_login_message(kind);
  // Must come before the general quota test, which also matches "429" and would tell the user that
  // the quota is used up.
  if (kind == AgentKind::Antigravity && any({"resource exhausted", "429"}))
    return fmt("{} 暂时拒绝了这次请求（不一定是额度用完），稍后再试：{}", name, first_chars(message, 160));
  if (any({"rate limit", "usage limit", "quota", "429", "limit reached"}))
    return fmt("{} 的订阅额度暂时用完了（请求太频繁或额度不足）：{}", name, first_chars(message, 160));
  return message;
}

}  // namespace vernair
