// The page's updater operations (check, download, install) over the application updates.
#pragma once

#include "base/common.h"

#include <filesystem>
#include <functional>
#include <string>

namespace vernair {

class PageChannel;

// Whether `cmd` is one of the updater's page operations.
bool is_updater_call(const std::string& cmd);

// Runs one updater operation off the main thread and answers through `answer` (any
// thread). `data_dir` is the data folder, whose `work` folder holds the download.
void updater_call(const std::string& cmd, const Json& args, const std::filesystem::path& data_dir,
                  std::function<void(bool ok, Json value)> answer);

// A WebDriver-driven run (`--automation`) may take the updater key from
// VERNAIR_AUTOMATION_UPDATER_KEY, so a walk can publish releases signed by a throw-away key.
// Never called otherwise: the configuration's key is the only one then.
void allow_updater_key_from_environment();

}  // namespace vernair
