// The core's start-up, shared by the window and the headless tool.
#pragma once

#include "base/app.h"

#include <filesystem>
#include <memory>

namespace vernair {

// Setup steps that need no window: creates the folder, opens the library, applies the
// stored settings (proxy, cookie browser) and the cached remote configuration.
// Throws with the step's error text.
std::shared_ptr<AppState> setup_core(const std::filesystem::path& data_dir);

}  // namespace vernair
