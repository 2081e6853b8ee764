// The page that hosts YouTube's embedded player. It is served only on the loopback address
// (http://127.0.0.1:PORT), an origin other than the interface's (http://localhost:PORT), so
// the player's scripts never run beside the command bridge; the interface frames it and the
// two talk by postMessage.
#pragma once

#include "shell/ota.h"

#include <optional>
#include <string>
#include <string_view>

namespace vernair {

// The template's marker: whatever path the lookup resolved to it by, it goes out only
// through serve_embed_page.
inline constexpr std::string_view kEmbedParentSlot = "%PARENT_ORIGIN%";

// The policy of the embed page: its own script and YouTube's player, framed only by the
// interface on `port`.
std::string embed_page_csp(uint16_t port);

bool is_embed_template(std::string_view body);

// Answers the embed page for a request with Host `host` ("127.0.0.1:PORT" only; anything
// else is 404), filling the template (the interface's file "/yt-embed.html").
UiResponse serve_embed_page(std::string_view host, std::string tmpl);

}  // namespace vernair
