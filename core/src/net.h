// The shared HTTP client: proxy slot, retries and user-facing network messages.
#pragma once

#include <string>

namespace vernair {

// Rebuilds the shared client for the proxy text (trimmed; empty = follow the environment).
// Throws with the client's error text when the proxy cannot be used; the slot is unchanged then.
void store_proxy(const std::string& text);

// The configured proxy text ("" = none).
std::string current_proxy_url();

}  // namespace vernair
