// Command bodies whose subsystem is still being built. Each answers the same message;
// a body leaves this list when its module defines it.
#include "commands.h"

namespace vernair::cmd {

namespace {
[[noreturn]] void not_yet() { fail("功能尚未完成"); }
}  // namespace

Json local_agents(AppHandle&) { not_yet(); }
Json probe_agent(AppHandle&, const std::string&) { not_yet(); }
Json agent_models(AppHandle&, const std::string&) { not_yet(); }
Json warm_agent(AppHandle&, const std::string&) { not_yet(); }

}  // namespace vernair::cmd
