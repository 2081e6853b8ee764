#include "asr/av_library.h"

#include "base/common.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace vernair {

namespace {

#define VERNAIR_AV_SONAME(lib, major) "lib" #lib ".so." AV_STRINGIFY(major)
constexpr const char* kSonames[] = {
    VERNAIR_AV_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR),
    VERNAIR_AV_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR),
    VERNAIR_AV_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR),
    VERNAIR_AV_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR),
};
#undef VERNAIR_AV_SONAME

// Whether every function was found; on failure the developer's reason goes to stderr, the
// listener gets the plain message.
bool load(AvLibrary& lib) {
  void* handles[std::size(kSonames)] = {};
  for (size_t i = 0; i < std::size(kSonames); ++i) {
    // Never closed: the decoder may run again, and FFmpeg keeps global state.
    handles[i] = dlopen(kSonames[i], RTLD_NOW | RTLD_LOCAL);
    if (!handles[i]) {
      std::fprintf(stderr, "Vernair: %s\n", dlerror());
      return false;
    }
  }
  auto find = [&](const char* name) -> void* {
    for (void* h : handles)
      if (void* f = dlsym(h, name)) return f;
    std::fprintf(stderr, "Vernair: no %s in the FFmpeg libraries\n", name);
    return nullptr;
  };
  bool ok = true;
#define VERNAIR_AV_FIND(name)                                          \
  lib.name = reinterpret_cast<decltype(&::name)>(find(#name)); \
  ok = ok && lib.name;
  VERNAIR_AV_FUNCTIONS(VERNAIR_AV_FIND)
#undef VERNAIR_AV_FIND
  return ok;
}

}  // namespace

const AvLibrary& av() {
  static AvLibrary lib;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] { ok = load(lib); });
  if (!ok) fail("本机缺少音频解码组件，无法解码音频");
  return lib;
}

}  // namespace vernair
