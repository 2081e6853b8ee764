// Local speech recognition: the worker process that `vernair --asr-worker` runs.
#pragma once

#include <string>
#include <vector>

namespace vernair {

// Runs one recognition job; args are everything after the switch (exactly four: audio path,
// model path, language or "auto", initial prompt). Answers the process exit code.
int asr_worker_main(const std::vector<std::string>& args);

}  // namespace vernair
