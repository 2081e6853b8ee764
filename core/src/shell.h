// The desktop shell: window, web view bridge and the setup hook.
#pragma once

namespace vernair {

// Application mode: builds the shell, runs the setup and the event loop; answers the exit code.
int run_application();

}  // namespace vernair
