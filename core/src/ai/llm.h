// The chat command and its streamed HTTP client: one conversation turn against an
// OpenAI-style (chat completions) or Anthropic-style (messages) service, the answer streamed
// to the page as `llm` events while it is produced.
//
// Everything here blocks its calling thread; run it from a task.
#pragma once

#include "base/app.h"
#include "base/commands.h"
#include "base/common.h"
#include "net/net.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

inline constexpr uint32_t kDefaultMaxTokens = 8000;

// Removes reasoning wrapped in "<think>" … "</think>" from the visible answer, across piece
// boundaries. `held` keeps a possible tag start from the end of the last piece (at most a
// tag's length minus one byte).
struct ThinkFilter {
  std::string held;
  bool inside = false;
  bool seen = false;  // an opening tag was found at some point
};

// The visible part of the next piece.
std::string think_filter(ThinkFilter& state, std::string_view piece);
// At the end of an answer: the held-back fragment when it was answer text (outside
// reasoning), so that an answer ending in "<" keeps it; empty inside reasoning.
std::string think_filter_finish(ThinkFilter& state);

// A message content: a string as it stands; a list of parts as the concatenation of their
// texts; anything else none.
std::optional<std::string> message_content_text(const Json& v);

// The answer when it holds more than white space, else throws the empty-answer message.
std::string empty_answer_error(const std::string& answer, bool reasoning, bool truncated);

// Sends one `llm` event {requestId, delta}; a failing emit is ignored.
// The message for a chat request that got no answer head: connected and asked but silent
// is the service not answering in time, anything else is not reaching it.
std::string no_answer_message(const NetError& error, const std::string& what, const Provider& provider);

void emit_llm_delta(AppHandle& app, const std::string& request_id, const std::string& text);

// The id sent to the OpenCode service with every request: stored under the key name
// "opencode-session", created (a random v4 UUID) when missing. Computed once per process.
std::string opencode_session_id();

// One turn over HTTP. The API key is read from the secret store under the provider's id and
// sent only to the provider's own address. Throws Failure with the user message; "已停止"
// once `cancel` is set.
std::string chat_over_http(AppHandle& app, const Provider& provider, const std::string& system,
                           const std::vector<Message>& messages, uint32_t max_tokens, bool json_mode,
                           const std::string& request_id, const std::atomic<bool>& cancel);

}  // namespace vernair
