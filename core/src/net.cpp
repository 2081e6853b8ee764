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

namespace vernair {
// Placeholders until the shared client lands.
HttpResponse get_with_retry(const std::string&, const RequestOptions&) { fail("功能尚未完成"); }
std::string fetch_with_retry(const std::string&, const RequestOptions&) { fail("功能尚未完成"); }
Json fetch_http_body(const std::string&, const RequestOptions&) { fail("功能尚未完成"); }
}  // namespace vernair
