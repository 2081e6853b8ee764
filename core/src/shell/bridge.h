// The page side of the window shell, without any toolkit: the script injected into the page,
// the checks every page call passes before a command runs, and the asset-URL rules.
#pragma once

#include "base/common.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

inline constexpr const char* kMainWindowLabel = "main";
// Name of the page's message handler (window.webkit.messageHandlers.<name>).
inline constexpr const char* kBridgeHandler = "vernair";
// The shell's own event for window focus (payload true/false).
inline constexpr const char* kFocusEvent = "shell:focus-changed";

// The origins the capability of window `main` names: one per port of the loopback
// server's range.
const std::vector<std::string>& capability_origins();

// "scheme://host[:port]" of a URL (lower-case scheme and host, default port dropped);
// "null" when the URL has no host.
std::string origin_of(std::string_view url);

// What becomes of one page call.
enum class Route {
  App,      // one of the 65 commands: to dispatch_command
  Shell,    // a granted shell operation (window, opener, process, updater)
  Refused,  // known, but not granted to this window and origin
  Unknown,  // no such command
};

// The capability check. A page may call only from an origin the capability names, and of
// the loopback origins only the one of the port this process bound.
Route route_call(const std::string& command, const std::string& origin, const std::string& window_label,
                 std::optional<uint16_t> bound_port);
std::string refusal_message(const std::string& command, const std::string& origin);

// One call as the page posts it.
struct PageCall {
  std::string page;  // the page load's random id; answers name it so a reloaded page ignores them
  long long id = 0;
  std::string cmd;
  Json args;
  // Set when the arguments cannot be read (a lone half of a UTF-16 pair): the call is
  // answered with this refusal instead of being run.
  std::optional<std::string> unreadable;
};
// Reads a posted message; nullopt when it is malformed or lacks the shell's token (a frame
// without the injected bridge cannot know it).
std::optional<PageCall> parse_page_call(std::string_view text, std::string_view token);

// The script injected at document start into the top frame: `window.__vernair` and the
// link-opening rules. Data goes in JSON-encoded. `media_secret` makes the addresses
// `convertFileSrc` answers (downloaded files on the interface server). `services` holds the
// base addresses of the outside hosts the page loads from itself (`page_services`).
std::string bridge_script(const std::string& token, const std::string& version, const std::string& media_secret = "",
                          const Json& services = Json::object());

// The outside hosts the page itself addresses, from the services table: YouTube's web host
// (watch pages) and its thumbnail host (video posters).
Json page_services();

// Script that hands a batch of answers, events and channel messages to the page.
std::string deliver_script(const Json& batch);

// Only these may leave the page for the desktop's opener.
bool opener_url_allowed(std::string_view url);

// The file an asset URL path names, when it lies inside the downloads folder (after
// following links); `url_path` is the URL's path, still percent-encoded.
std::optional<std::filesystem::path> asset_file(const std::filesystem::path& downloads, std::string_view url_path);

// A "Range" header against a file size.
struct ByteRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
};
ByteRange parse_range(std::string_view header, uint64_t size);

// A fresh random text for the bridge token.
std::string random_token();

}  // namespace vernair
