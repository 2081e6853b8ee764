// The shared HTTP client: proxy slot, retries and user-facing network messages.
// Every function here blocks its calling thread (retry pauses included); call them from
// tasks, never from the GTK main thread.
#pragma once

#include "base/common.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vernair {

struct HttpResponse {
  long status = 0;
  std::string body;                            // raw bytes as received (decompressed)
  std::map<std::string, std::string> headers;  // lower-case names; the last value wins
  std::string url;                             // final URL after redirects
};

// Cap on bodies read whole into memory unless a caller sets its own.
inline constexpr size_t kDefaultMaxBody = size_t{64} << 20;

// Per-call options; the defaults are the shared client's settings.
struct RequestOptions {
  const std::atomic<bool>* cancel = nullptr;  // polled while the request runs; set = "已取消"
  std::optional<std::chrono::milliseconds> total_timeout;  // each attempt as a whole, when set
  size_t max_body = kDefaultMaxBody;           // 0 = no cap; over the cap = failure
  // Replace the client's 20 s connect and 120 s "no data" limits (tests, local services).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  // Off for requests that carry a key: a redirect would hand it to another host.
  bool follow_redirects = true;
};

// A configured client: its proxy and its connection pool. Handles stay valid (and keep
// their configuration) after the shared slot has been replaced.
class HttpClient;
using HttpClientHandle = std::shared_ptr<HttpClient>;

// Rebuilds the shared client for the proxy text (trimmed; empty = follow the environment).
// Throws Failure with the client's error text when the proxy cannot be used; the slot is
// unchanged then.
void store_proxy(const std::string& text);

// The configured proxy text ("" = none).
std::string current_proxy_url();

// The shared client, and the client that never uses any proxy (not even the environment's).
HttpClientHandle current_http_client();
HttpClientHandle direct_http_client();

// What went wrong with one request, before it is turned into a message.
struct NetError {
  enum class Kind { Connect, Timeout, Request, Other };
  Kind kind = Kind::Other;
  std::string url;    // the request's URL ("" when unknown)
  std::string whole;  // the error's own text
  std::string inner;  // its innermost cause (the OS error for a failed connection)
  bool connected = false;  // the connection was made and the request sent
};

// The user-facing message for a failed request.
std::string net_error_message(const NetError& e);
bool is_connection_refused(std::string_view text);
bool error_is_connection_refused(const NetError& e);

// A transport failure; what() is net_error_message of the error.
struct NetFailure : Failure {
  explicit NetFailure(NetError e) : Failure(net_error_message(e)), error(std::move(e)) {}
  NetError error;
};

struct MultipartPart {
  std::string name;
  std::string data;          // the content, unless `file` is set
  std::string file;          // a file to send as the content
  std::string filename;      // "" = none (or the file's name when `file` is set)
  std::string content_type;  // "" = the client's default
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                     // request body (ignored when `multipart` is set)
  std::vector<MultipartPart> multipart;  // multipart/form-data body
  // Called once the final status and headers are known (body still empty).
  std::function<void(const HttpResponse&)> on_head;
  // When set, body bytes go here as they arrive instead of into the response;
  // answering false stops the transfer (the call then ends normally).
  std::function<bool(std::string_view)> on_chunk;
  RequestOptions options;
};

// One request through a client, any status answered. Throws NetFailure for a transport
// failure, Failure("已取消") when cancelled, Failure for a body over the cap.
// Only http and https addresses are fetched, redirects included.
HttpResponse http_request(const HttpClientHandle& client, const HttpRequest& req);
// The same through the current shared client.
HttpResponse http_request(const HttpRequest& req);

// GET with up to 3 attempts (600 ms and 1800 ms pauses); 2xx answers, else throws Failure
// with the user-facing message.
HttpResponse get_with_retry(const std::string& url, const RequestOptions& opts = {});
// The same, body decoded to UTF-8 text by the response's charset.
std::string fetch_with_retry(const std::string& url, const RequestOptions& opts = {});
// The same, body read as one JSON value.
Json fetch_http_body(const std::string& url, const RequestOptions& opts = {});

// The standard reason phrase of a status ("Not Found"), or nullptr for a code without one.
const char* http_reason_phrase(long status);

// The body as UTF-8 text, decoded by the charset of its Content-Type (UTF-8 when none or
// unknown); invalid sequences are replaced.
std::string decode_body_text(const HttpResponse& r);

}  // namespace vernair
