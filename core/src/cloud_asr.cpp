/*
 * Answers a recognition call by calling fail() with a fixed message; no argument is read.
 */
#include "cloud_asr.h"

namespace vernair {

std::vector<Segment> cloud_recognize(const CloudAsr&, const std::vector<float>&, const std::string&,
                                     const std::function<void(const CloudProgress&)>&, const std::atomic<bool>&) {
  fail("功能尚未完成");
}

}  // namespace vernair
