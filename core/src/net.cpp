#include "net.h"

#include "common.h"

#include <mutex>
#include <shared_mutex>

namespace vernair {

namespace {
std::shared_mutex g_slot_mutex;
std::string g_proxy;
}  // namespace

void store_proxy(const std::string& text) {
  std::string t = trim(text);
  std::unique_lock g(g_slot_mutex);
  g_proxy = t;
}

std::string current_proxy_url() {
  std::shared_lock g(g_slot_mutex);
  return g_proxy;
}

}  // namespace vernair
