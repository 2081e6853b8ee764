/*
 * Ends with exit code 1 on both paths, after one line to stderr or stdout.
 */
#include "asr.h"

#include <cstdio>

namespace vernair {

int asr_worker_main(const std::vector<std::string>& args) {
  if (args.size() != 4) {
    std::fputs("参数错误\n", stderr);
    return 1;
  }
  std::fputs("{\"type\":\"error\",\"message\":\"功能尚未完成\"}\n", stdout);
  return 1;
}

}  // namespace vernair
