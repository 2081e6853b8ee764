// The agent route of the chat command.
#include "ai/agents.h"

namespace vernair {

namespace fs = std::filesystem;

// Answers a chat request through an agent program on this machine. chat_via_agent turns the
// provider id into an agent kind and program, flattens the messages into one prompt, runs a single
// turn on an acquired process and releases it. flatten_conversation returns a lone message
// unchanged; otherwise each message gets a speaker heading, and a role other than "assistant" is
// shown as the user.
std::string flatten_conversation(const std::vector<Message>& messages) {
  if (messages.size() == 1) return messages[0].content;
  std::string out = "以下是到目前为止的对话，请回答最后一个问题。\n\n";
  for (auto& m : messages) {
    out += m.role == "assistant" ? "【助手】\n" : "【用户】\n";
    out += m.content;
    out += "\n\n";
  }
  return out;
}

std::string chat_via_agent(AppHandle& app, AppState& state, const std::string& request_id, const Provider& provider,
                           const std::string& system, const std::vector<Message>& messages, bool json_mode,
                           CancelFlag cancel) {
  // Declared outside the if so that the guard lives until the function returns.
  std::optional<JobGuard> job;
  if (!cancel) {
    job.emplace(state, request_id);
    cancel = job->flag();
  }
  // "cli-codex" becomes "codex"; a repeated prefix is stripped as well.
  std::string_view kind_text = provider.id;
  while (kind_text.substr(0, 4) == "cli-") kind_text.remove_prefix(4);
  auto kind = parse_agent_kind(kind_text);
  if (!kind) fail("未知的本机 AI");
  auto program = find_agent_program(*kind);
  if (!program) fail(fmt("没有找到 {}，请在设置里点「重新检测」", agent_display_name(*kind)));

  std::string prompt = flatten_conversation(messages);
  // "default" becomes empty, which the turn takes as no model request.
  std::string model = (provider.model.empty() || provider.model == "default") ? "" : provider.model;
  if (json_mode) prompt += kJsonOnlySentence;

  // Start and handshake failures reach the user as they are.
  PooledAgent agent = acquire_agent_process(*kind, *program, system, model, cancel.get());
  std::string answer;
  try {
    answer = agent_turn(agent.process, TurnInput{system, prompt, model}, *cancel, TurnTarget{&app, request_id});
  } catch (const std::exception& e) {
    // Released before fail throws, with false because the turn broke off midway. An empty answer
    // below still releases with true, as that turn ran to its end.
    release_agent_process(std::move(agent), false);
    fail(classify_agent_error(*kind, e.what()));
  }
  release_agent_process(std::move(agent), true);
  if (trim(answer).empty())
    fail(fmt("{} 没有给出回答（可能只输出了思考过程，或被中途打断），请重试或换一个模型", agent_display_name(*kind)));
  return answer;
}

}  // namespace vernair
