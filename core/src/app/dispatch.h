// The command dispatcher: name lookup, argument reading and where each command runs.
#pragma once

#include "base/app.h"
#include "base/common.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

// Accepts exactly one answer: success with a JSON value, or failure with a message text.
using Responder = std::function<void(bool ok, const Json& value)>;

struct CommandInfo {
  std::string_view name;
  bool state;  // takes AppState
  bool main;   // answered on the calling thread (else spawned as a task)
};

// The 65 commands, in name order.
const std::vector<CommandInfo>& command_table();

// Hands a call to its command. Answers false, without touching the responder, for an
// unknown name; the caller then rejects the call with not_found_message().
// `bytes_payload` marks a call whose arguments arrived as raw bytes instead of JSON.
bool dispatch_command(AppHandle& app, const std::string& name, const Json& args, Responder respond,
                      bool bytes_payload = false);

std::string not_found_message(const std::string& name);

// The text of the state-not-managed rejection.
std::string state_not_managed_message(std::string_view command);

}  // namespace vernair
