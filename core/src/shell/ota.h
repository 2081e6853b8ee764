// The interface's files: the embedded file table and its lookup, the served-bundle cell, and
// the loopback HTTP server that the main window loads the interface from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vernair {

// One file the lookup answers: its bytes, MIME type and optional Content-Security-Policy.
struct UiAsset {
  std::string bytes;
  std::string mime;
  std::optional<std::string> csp;
};

// Request path (cut at "?"/"#", leading "/" kept) to a file of the interface.
using AssetLookup = std::function<std::optional<UiAsset>(const std::string& path)>;

// One entry of the table a build step makes from the built interface.
struct EmbeddedFile {
  std::string_view path;    // "/index.html", "/assets/index-….js"
  std::string_view bytes;   // the file as built
  std::string_view sha256;  // lower-case hex of the bytes
};

// The table linked into the application (generated at build time; the fallback page when
// the interface was not built).
const std::vector<EmbeddedFile>& embedded_ui_files();

// Policy sent with every interface page: any script in it holds every command, so only the
// page's own origin may supply scripts (hls.js starts its worker from a blob).
inline constexpr const char* kPageCsp = "script-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'self'";

// Finds the file for a request path: one trailing "/" off, percent-decoded, then the exact
// name, name + ".html", name + "/index.html", and finally "/index.html".
std::optional<UiAsset> lookup_embedded(const std::vector<EmbeddedFile>& table, std::string_view path);

// "%41" to "A"; malformed escapes stay as they are.
std::string percent_decode(std::string_view s);

// Content type by the text after the last "." (case-sensitive; unknown: octet-stream).
std::string bundle_content_type(std::string_view path);

// The folder of the interface bundle being served; empty = the embedded files.
class UiServeDir {
 public:
  explicit UiServeDir(std::optional<std::filesystem::path> dir = std::nullopt) : dir_(std::move(dir)) {}
  std::optional<std::filesystem::path> get() const {
    std::shared_lock g(m_);
    return dir_;
  }
  void set(std::optional<std::filesystem::path> dir) {
    std::unique_lock g(m_);
    dir_ = std::move(dir);
  }

 private:
  mutable std::shared_mutex m_;
  std::optional<std::filesystem::path> dir_;
};

// The boot step: which installed interface bundle to serve (nullopt = the embedded files).
std::optional<std::filesystem::path> ui_bundle_boot_check(const std::filesystem::path& data_dir);

struct UiResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request target from the served folder or, without one, from the lookup.
// `host` is the request's Host header (the embed page is answered on one name only).
UiResponse serve_ui_request(const std::string& target, const UiServeDir& dir, const AssetLookup& lookup,
                            std::string_view host = {});

inline constexpr uint16_t kUiFirstPort = 14327;
inline constexpr int kUiPortCount = 20;

struct UiServerStart {
  uint16_t port = kUiFirstPort;
  bool bound = false;  // false: no port of the range was free; nothing listens
};

// Binds 127.0.0.1 and ::1 on the first free port of the range and serves from then on.
// Never fails: with no free port it writes a line to standard error and answers the first
// port unbound. Tests pass a range of their own.
UiServerStart start_ui_server(AssetLookup lookup, std::shared_ptr<UiServeDir> dir,
                              uint16_t first_port = kUiFirstPort, int port_count = kUiPortCount);

// Closes every listener this process opened (before a restart hands the port on).
void stop_ui_servers();

}  // namespace vernair
