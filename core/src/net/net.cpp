#include "net/net.h"

#include "base/common.h"
#include "base/runtime.h"

#include <curl/curl.h>
#include <unicode/ucnv.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace vernair {

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Vernair/0.1";
constexpr std::chrono::milliseconds kConnectTimeout{20'000};
constexpr std::chrono::milliseconds kReadTimeout{120'000};
constexpr long kPoolIdleSeconds = 20;
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxRedirects = 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  bool ok = false;
  std::string scheme, host, port, user, password;
};

UrlParts parse_url(const std::string& text, unsigned flags = 0) {
  UrlParts p;
  CURLU* u = curl_url();
  if (!u) return p;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK) {
    auto get = [&](CURLUPart part, std::string& out) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) out = v;
      curl_free(v);
    };
    get(CURLUPART_SCHEME, p.scheme);
    get(CURLUPART_HOST, p.host);
    get(CURLUPART_PORT, p.port);
    get(CURLUPART_USER, p.user);
    get(CURLUPART_PASSWORD, p.password);
    p.ok = true;
  }
  curl_url_cleanup(u);
  return p;
}

std::string host_of(const std::string& url) {
  auto p = parse_url(url, CURLU_NON_SUPPORT_SCHEME);
  if (!p.ok) return "";
  std::string h = p.host;
  // IPv6 literals come back in brackets.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// Replaces every occurrence of the secrets (a proxy's credentials) in a text.
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 2) continue;
    for (size_t pos; (pos = text.find(s)) != std::string::npos;) text.replace(pos, s.size(), "***");
  }
  return text;
}

}  // namespace

class HttpClient {
 public:
  // proxy: "" = the environment's proxy variables; nullopt = no proxy at all.
  explicit HttpClient(std::optional<std::string> proxy) : proxy_(std::move(proxy)) {
    global_init();
    share_ = curl_share_init();
    if (!share_) fail("无法创建网络客户端");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (proxy_ && !proxy_->empty()) {
      auto p = parse_url(*proxy_, CURLU_NON_SUPPORT_SCHEME);
      if (!p.user.empty()) secrets_.push_back(p.user);
      if (!p.password.empty()) secrets_.push_back(p.password);
    }
  }
  ~HttpClient() { curl_share_cleanup(share_); }
  HttpClient(const HttpClient&) = delete;

  void configure(CURL* h) const {
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, br");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Outside input decides many addresses: never let a link or redirect reach file://,
    // ftp:// and the like.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kPoolIdleSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!proxy_) {
      curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" = no proxy, environment ignored
    } else if (!proxy_->empty()) {
      curl_easy_setopt(h, CURLOPT_PROXY, proxy_->c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // no_proxy from the environment is off too
    }
  }

  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->locks_[index(data)].unlock();
  }
  static size_t index(curl_lock_data d) {
    auto i = static_cast<size_t>(d);
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::optional<std::string> proxy_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::vector<std::string> secrets_;
};

namespace {

// The proxy text as curl should see it, or a Failure with a reason that never shows
// the credentials.
std::string normalize_proxy(const std::string& text) {
  static const std::vector<std::string> kSchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  auto p = parse_url(text, CURLU_NON_SUPPORT_SCHEME);
  std::string candidate = text;
  // Only a text without a scheme of its own is worth a second reading.
  if ((!p.ok || p.host.empty()) && text.find("://") == std::string::npos) {
    candidate = "http://" + text;
    p = parse_url(candidate, CURLU_NON_SUPPORT_SCHEME);
  }
  if (!p.ok || p.host.empty()) fail("代理地址无效：无法识别为网址");
  std::string scheme = to_lower_ascii(p.scheme);
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end())
    fail(fmt("代理地址无效：不支持的协议 {}", scheme));
  if (p.port.empty()) {
    // curl would take 1080 for every proxy type; only socks proxies use it by convention.
    p.port = scheme == "http" ? "80" : scheme == "https" ? "443" : "1080";
  }
  CURLU* u = curl_url();
  curl_url_set(u, CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_set(u, CURLUPART_SCHEME, scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_set(u, CURLUPART_PORT, p.port.c_str(), 0);
  curl_url_set(u, CURLUPART_PATH, "", 0);
  curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  char* out = nullptr;
  std::string result;
  if (curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK && out) result = out;
  curl_free(out);
  curl_url_cleanup(u);
  if (result.empty()) fail("代理地址无效：无法识别为网址");
  // curl wants no trailing path on a proxy address.
  if (!result.empty() && result.back() == '/') result.pop_back();
  return result;
}

HttpClientHandle apply_proxy(const std::string& text) {
  std::string t = trim(text);
  if (t.empty()) return std::make_shared<HttpClient>(std::string());
  return std::make_shared<HttpClient>(normalize_proxy(t));
}

struct Slot {
  std::shared_mutex m;
  std::string text;
  HttpClientHandle client;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void store_proxy(const std::string& text) {
  auto client = apply_proxy(text);
  std::string t = trim(text);
  auto& s = slot();
  std::unique_lock g(s.m);
  s.text = std::move(t);
  s.client = std::move(client);
}

std::string current_proxy_url() {
  auto& s = slot();
  std::shared_lock g(s.m);
  return s.text;
}

HttpClientHandle current_http_client() {
  auto& s = slot();
  {
    std::shared_lock g(s.m);
    if (s.client) return s.client;
  }
  auto fresh = apply_proxy("");
  std::unique_lock g(s.m);
  if (!s.client) s.client = std::move(fresh);
  return s.client;
}

HttpClientHandle direct_http_client() {
  static HttpClientHandle direct = std::make_shared<HttpClient>(std::nullopt);
  return direct;
}

bool is_connection_refused(std::string_view text) {
  std::string t = to_lower_ascii(text);
  for (const char* needle : {"refused", "os error 61", "os error 111", "os error 10061", "连接被拒绝"})
    if (t.find(needle) != std::string::npos) return true;
  return false;
}

bool error_is_connection_refused(const NetError& e) {
  return is_connection_refused(e.whole) || is_connection_refused(e.inner);
}

std::string net_error_message(const NetError& e) {
  std::string host = e.url.empty() ? "" : host_of(e.url);
  // An address without a host (a typo, "file:///…") is shown as it was given.
  if (host.empty()) host = e.url;
  const std::string& inner = e.inner.empty() ? e.whole : e.inner;
  if (is_connection_refused(inner))
    return fmt("连不上 {}：连接被拒绝。如果开着代理软件（如 Clash），请确认它在运行，或在 设置 › 通用 里填写代理地址", host);
  if (e.kind == NetError::Kind::Timeout) return fmt("连接 {} 超时，请检查网络或代理", host);
  if (e.kind == NetError::Kind::Connect) return fmt("连不上 {}：{}。请检查网络或代理设置", host, inner);
  if (e.whole == inner) return fmt("网络请求失败（{}）", host);
  return fmt("网络请求失败（{}）：{}", host, inner);
}

namespace {

std::string size_text(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return fmt("{} MB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt("{} KB", bytes >> 10);
  return fmt("{} 字节", bytes);
}

struct Transfer {
  const HttpRequest* req = nullptr;
  HttpResponse resp;
  long block_status = 0;  // status of the header block being read
  bool saw_location = false;
  bool head_done = false;  // final status and headers known
  bool over_cap = false;
  bool cancelled = false;
  bool stalled = false;
  bool stopped = false;  // on_chunk asked to stop
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_dl = 0, last_ul = 0;
  std::chrono::milliseconds read_timeout{kReadTimeout};

  void finish_head() {
    if (head_done) return;
    head_done = true;
    resp.status = block_status;
    if (req->on_head) req->on_head(resp);
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or a 1xx): start over.
    t->resp.headers.clear();
    t->saw_location = false;
    auto sp = line.find(' ');
    t->block_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  std::string_view l = line;
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  if (l.empty()) {
    bool redirect = t->saw_location && (t->block_status == 301 || t->block_status == 302 || t->block_status == 303 ||
                                        t->block_status == 307 || t->block_status == 308);
    if (t->block_status >= 200 && !redirect) t->finish_head();
    return size * n;
  }
  auto colon = l.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = to_lower_ascii(l.substr(0, colon));
  std::string value = trim(l.substr(colon + 1));
  if (name == "location") t->saw_location = true;
  t->resp.headers[name] = value;
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->finish_head();
  if (t->req->on_chunk) {
    if (!t->req->on_chunk(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  size_t cap = t->req->options.max_body;
  if (cap && t->resp.body.size() + len > cap) {
    t->over_cap = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto* flag = t->req->options.cancel;
  if (flag && flag->load()) {
    t->cancelled = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
  } else if (now - t->last_activity > t->read_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

NetError::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PROXY:
      return NetError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return NetError::Kind::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
      return NetError::Kind::Request;
    default:
      return NetError::Kind::Other;
  }
}

std::string os_error_text(long err) {
  return fmt("{} (os error {})", std::strerror(static_cast<int>(err)), err);
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  ~EasyHandle() {
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// One attempt; a transport failure comes back as the NetError with head_done telling
// whether the status had already arrived.
struct Outcome {
  std::optional<HttpResponse> resp;
  std::optional<NetError> error;
  bool after_head = false;
};

// An address with a control character would be cut or rewritten on its way (curl stops at
// a NUL) and fetch something other than what is stored: refuse it whole.
void check_address(const std::string& url) {
  if (url.empty()) fail("网络请求失败：地址是空的");
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) fail(fmt("地址里有控制字符，不能请求：{}", dump_json(Json(lossy_utf8(url)))));
}

Outcome perform(const HttpClientHandle& client, const HttpRequest& req) {
  check_address(req.url);
  global_init();
  EasyHandle e;
  if (!e.h) fail("无法创建网络请求");
  Transfer t;
  t.req = &req;
  const auto& o = req.options;
  t.read_timeout = o.read_timeout.value_or(kReadTimeout);
  t.last_activity = std::chrono::steady_clock::now();

  client->configure(e.h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.value_or(kConnectTimeout).count()));
  if (o.total_timeout) curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout->count()));
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &t);

  // curl leaves out a header written "name: " with nothing after it; "name;" sends it empty.
  for (const auto& [name, value] : req.headers)
    e.headers = curl_slist_append(e.headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
  // A request that carries a key must not follow a redirect: curl strips only
  // Authorization on a change of host, not headers such as x-api-key.
  if (!o.follow_redirects) curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  if (e.headers) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);

  std::string method = req.method.empty() ? "GET" : req.method;
  if (!req.multipart.empty()) {
    e.mime = curl_mime_init(e.h);
    for (const auto& part : req.multipart) {
      curl_mimepart* mp = curl_mime_addpart(e.mime);
      curl_mime_name(mp, part.name.c_str());
      if (!part.file.empty()) curl_mime_filedata(mp, part.file.c_str());
      else curl_mime_data(mp, part.data.data(), part.data.size());
      if (!part.filename.empty()) curl_mime_filename(mp, part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(mp, part.content_type.c_str());
    }
    curl_easy_setopt(e.h, CURLOPT_MIMEPOST, e.mime);
    if (method != "POST") curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(e.h);

  if (t.cancelled) fail(kCancelled);
  if (t.over_cap) fail(fmt("响应内容过大（超过 {}）：{}", size_text(o.max_body), req.url));

  char* final_url = nullptr;
  curl_easy_getinfo(e.h, CURLINFO_EFFECTIVE_URL, &final_url);
  t.resp.url = final_url ? final_url : req.url;

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) {
    long code = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
    t.resp.status = code;
    Outcome out;
    out.resp = std::move(t.resp);
    return out;
  }

  NetError err;
  err.url = req.url;
  err.kind = t.stalled ? NetError::Kind::Timeout : kind_of(rc);
  err.whole = curl_easy_strerror(rc);
  long os_err = 0;
  curl_easy_getinfo(e.h, CURLINFO_OS_ERRNO, &os_err);
  curl_off_t sent_at = 0;
  curl_easy_getinfo(e.h, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
  err.connected = sent_at > 0;
  if (t.stalled) {
    err.whole = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    err.inner = fmt("{} ms 内没有收到数据", t.read_timeout.count());
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    err.inner = "只支持 http 和 https 地址";
  } else if (err.kind == NetError::Kind::Connect && os_err != 0) {
    // curl says "Couldn't connect to server" for every failed connect; the OS error says why.
    err.inner = os_error_text(os_err);
  } else if (errbuf[0]) {
    err.inner = errbuf;
  } else {
    err.inner = err.whole;
  }
  err.whole = redact(err.whole, client->secrets());
  err.inner = redact(err.inner, client->secrets());
  Outcome out;
  out.error = std::move(err);
  out.after_head = t.head_done;
  return out;
}

}  // namespace

HttpResponse http_request(const HttpClientHandle& client, const HttpRequest& req) {
  auto out = perform(client, req);
  if (out.error) throw NetFailure(std::move(*out.error));
  return std::move(*out.resp);
}

HttpResponse http_request(const HttpRequest& req) { return http_request(current_http_client(), req); }

HttpResponse get_with_retry(const std::string& url, const RequestOptions& opts) {
  HttpRequest req;
  req.url = url;
  req.options = opts;
  std::string remembered;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      auto pause = std::chrono::milliseconds(400 * attempt * attempt + 200);
      if (runtime::sleep_unless(pause, opts.cancel)) fail(kCancelled);
    }
    auto out = perform(current_http_client(), req);
    if (out.resp) {
      long s = out.resp->status;
      if (s >= 200 && s <= 299) return std::move(*out.resp);
      remembered = fmt("请求失败（{}）：{}", s, url);
      if (s == 429 || (s >= 500 && s <= 599)) continue;
      fail(remembered);
    }
    const NetError& err = *out.error;
    remembered = net_error_message(err);
    bool retry = !out.after_head && err.kind != NetError::Kind::Other;
    if (!retry) fail(remembered);
  }
  if (current_proxy_url().empty() && is_connection_refused(remembered)) {
    try {
      auto out = perform(direct_http_client(), req);
      if (out.resp && out.resp->status >= 200 && out.resp->status <= 299) return std::move(*out.resp);
    } catch (const Failure& f) {
      if (std::string_view(f.what()) == kCancelled) throw;
      // Anything else from the extra try is dropped.
    }
  }
  fail(remembered);
}

namespace {

// Charset label of a Content-Type value, lower case ("" when none).
std::string charset_of(const std::string& content_type) {
  std::string ct = to_lower_ascii(content_type);
  auto pos = ct.find("charset=");
  if (pos == std::string::npos) return "";
  std::string v = ct.substr(pos + 8);
  auto end = v.find(';');
  if (end != std::string::npos) v = v.substr(0, end);
  v = trim(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return trim(v);
}

// Labels mapped the way browsers read them.
std::string converter_name(const std::string& label) {
  if (label == "gb2312" || label == "gbk" || label == "x-gbk" || label == "gb18030" || label == "chinese" ||
      label == "csgb2312" || label == "iso-ir-58")
    return "GB18030";
  if (label == "iso-8859-1" || label == "latin1" || label == "l1" || label == "us-ascii" || label == "ascii" ||
      label == "iso8859-1" || label == "cp1252" || label == "windows-1252")
    return "windows-1252";
  if (label == "big5" || label == "big5-hkscs" || label == "x-x-big5" || label == "cn-big5") return "Big5-HKSCS";
  return label;
}

std::optional<std::string> convert(std::string_view bytes, const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(name, &status);
  if (U_FAILURE(status) || !from) return std::nullopt;
  status = U_ZERO_ERROR;
  UConverter* to = ucnv_open("UTF-8", &status);
  if (U_FAILURE(status) || !to) {
    ucnv_close(from);
    return std::nullopt;
  }
  std::string out(bytes.size() * 3 + 16, '\0');
  char* target = out.data();
  const char* source = bytes.data();
  status = U_ZERO_ERROR;
  ucnv_convertEx(to, from, &target, out.data() + out.size(), &source, bytes.data() + bytes.size(), nullptr,
                 nullptr, nullptr, nullptr, true, true, &status);
  ucnv_close(from);
  ucnv_close(to);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(target - out.data()));
  return lossy_utf8(out);
}

}  // namespace

std::string decode_body_text(const HttpResponse& r) {
  std::string_view body = r.body;
  // A byte-order mark outranks the declared charset.
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) return lossy_utf8(body.substr(3));
  if (body.rfind("\xFF\xFE", 0) == 0)
    if (auto s = convert(body.substr(2), "UTF-16LE")) return *s;
  if (body.rfind("\xFE\xFF", 0) == 0)
    if (auto s = convert(body.substr(2), "UTF-16BE")) return *s;
  auto it = r.headers.find("content-type");
  std::string label = it == r.headers.end() ? "" : charset_of(it->second);
  if (label.empty() || label == "utf-8" || label == "utf8") return lossy_utf8(body);
  if (auto s = convert(body, converter_name(label).c_str())) return *s;
  return lossy_utf8(body);
}

std::string fetch_with_retry(const std::string& url, const RequestOptions& opts) {
  return decode_body_text(get_with_retry(url, opts));
}

Json fetch_http_body(const std::string& url, const RequestOptions& opts) {
  auto r = get_with_retry(url, opts);
  try {
    return parse_outside_json(r.body);
  } catch (const JsonTextError& e) {
    fail(fmt("响应不是有效的 JSON（{}）", e.what()));
  }
}

// RFC 9110's reason phrases, with the registered extensions a server may well answer.
const char* http_reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

}  // namespace vernair
