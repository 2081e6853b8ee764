// The local HLS proxy: serves YouTube's HLS streams to the web view from 127.0.0.1, so that
// hls.js can read them (YouTube's media hosts send no CORS headers for this origin).
//
// Requests are "/p?u=" followed by the hex-encoded upstream address. Playlists are
// rewritten so that every variant, segment, key and map they name also goes through the
// proxy; byte ranges are passed on both ways. It is not an open proxy: it answers only
// loopback clients and fetches only http(s) addresses on hosts of streams the core
// resolved itself, or on YouTube's media hosts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vernair::hls {

// Lower-case hex of the bytes, and back (nullopt for an odd length or a non-hex digit).
std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view hex);

// `ref` resolved against `base` (relative references as a browser resolves them);
// nullopt when the result is not an http or https address.
std::optional<std::string> resolve_url(const std::string& base, const std::string& ref);

// The playlist text with every URI (lines and URI="..." attributes) resolved against
// `playlist_url` and turned into an address of the proxy at `proxy_base`. References that
// are not http(s) (data:, skd:) stay as they are.
std::string rewrite_playlist(std::string_view text, const std::string& playlist_url, const std::string& proxy_base);

// Lets the proxy fetch from the host (scheme, host and port) of a stream the core resolved.
void allow_stream_host(const std::string& url);
// Whether the proxy would fetch this address.
bool may_fetch(const std::string& url);

// Starts the proxy on first use and answers its base address "http://127.0.0.1:<port>".
// Throws Failure when no loopback port can be bound.
std::string proxy_base();

// The proxy's address for an upstream URL (starting the proxy when needed).
std::string proxy_url(const std::string& upstream);

}  // namespace vernair::hls
