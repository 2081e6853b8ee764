// Shared by the agent files only: the message readers of the protocols and their turns.
#pragma once

#include "ai/agents.h"

#include <atomic>
#include <chrono>
#include <string>

namespace vernair::agents_detail {

using Clock = std::chrono::steady_clock;

inline std::string method_of(const Json& msg) { return json_text_at(msg, {"method"}).value_or(""); }

inline bool has_key(const Json& v, const char* key) { return v.is_object() && v.contains(key); }

// The message wait of Claude Code and Codex turns.
Json wait_message(AgentConn& conn, const std::atomic<bool>& cancel, Clock::time_point start);
// The same, answering null once `until` has passed with no message.
Json wait_message_until(AgentConn& conn, const std::atomic<bool>& cancel, Clock::time_point start,
                        Clock::time_point until);

std::string claude_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel,
                        const TurnTarget& target);
std::string codex_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel,
                       const TurnTarget& target);
std::string acp_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel, const TurnTarget& target);

}  // namespace vernair::agents_detail
