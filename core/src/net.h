// The shared HTTP client: proxy slot, retries and user-facing network messages.
// Every function here blocks its calling thread; call them from tasks, never from the
// GTK main thread.
#pragma once

#include "common.h"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace vernair {

struct HttpResponse {
  long status = 0;
  std::string body;                            // raw bytes as received (decompressed)
  std::map<std::string, std::string> headers;  // lower-case names; the last value wins
  std::string url;                             // final URL after redirects
};

// Per-call options; the defaults are the shared client's settings.
struct RequestOptions {
  const std::atomic<bool>* cancel = nullptr;  // polled while the request runs; set = "已取消"
  std::optional<std::chrono::milliseconds> total_timeout;  // whole request, when set
  size_t max_body = 0;                         // 0 = no cap; over the cap = failure
};

// Rebuilds the shared client for the proxy text (trimmed; empty = follow the environment).
// Throws Failure with the client's error text when the proxy cannot be used; the slot is
// unchanged then.
void store_proxy(const std::string& text);

// The configured proxy text ("" = none).
std::string current_proxy_url();

// GET with up to 3 attempts (600 ms and 1800 ms pauses); 2xx answers, else throws Failure
// with the user-facing message.
HttpResponse get_with_retry(const std::string& url, const RequestOptions& opts = {});
// The same, body decoded to UTF-8 text by the response's charset.
std::string fetch_with_retry(const std::string& url, const RequestOptions& opts = {});
// The same, body read as one JSON value.
Json fetch_http_body(const std::string& url, const RequestOptions& opts = {});

}  // namespace vernair
