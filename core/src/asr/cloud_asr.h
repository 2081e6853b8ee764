// Cloud speech recognition: one engine of the transcription job. The audio is sent in
// chunks of the service's `chunkSecs`, a few at a time, with the key named "asr." + id.
#pragma once

#include "base/commands.h"
#include "library/transcript.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace vernair {

struct CloudProgress {
  double share = 0;  // 0..1 of the audio recognised so far
};

// Recognises 16 kHz mono samples with a cloud service and answers the segments in time
// order (not yet cleaned or merged). `progress` is called as chunks finish; a set `cancel`
// ends it with "已取消". Throws Failure with the user-facing message.
std::vector<Segment> cloud_recognize(const CloudAsr& service, const std::vector<float>& samples_16k,
                                     const std::string& language, const std::function<void(const CloudProgress&)>& progress,
                                     const std::atomic<bool>& cancel);

}  // namespace vernair
