/*
 * Fills the embed template and builds its response. serve_embed_page takes the port from the Host
 * value first, then uses it for both the parent origin in the page and the frame-ancestors rule,
 * so the two agree. Service bases pass policy_source before entering the header and attr_escape
 * before entering the markup.
 */
#include "shell/embed_page.h"

#include "base/common.h"
#include "base/services.h"

#include <charconv>

namespace vernair {

namespace {

// The origin of a service base, or "" when it is not one a policy can carry safely.
std::string policy_source(const std::string& base) {
  size_t scheme = base.find("://");
  if (scheme == std::string::npos) return "";
  std::string s = to_lower_ascii(base.substr(0, scheme));
  if (s != "http" && s != "https") return "";
  size_t end = base.find('/', scheme + 3);
  std::string origin = base.substr(0, end);
  for (size_t i = scheme + 3; i < origin.size(); ++i) {
    char c = origin[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    // A space or ';' would start another source or directive in the header, so one bad character
    // drops the whole base.
    if (!ok) return "";
  }
  return origin.size() > scheme + 3 ? origin : "";
}

std::string attr_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// "127.0.0.1:PORT" -> PORT; the embed page is never answered under another name.
std::optional<uint16_t> loopback_port(std::string_view host) {
  constexpr std::string_view prefix = "127.0.0.1:";
  if (host.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = host.substr(prefix.size());
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The end check refuses trailing text such as "80x", which from_chars alone would read as 80.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  // Resumes after the inserted text, so a replacement containing the marker cannot loop.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

}  // namespace

std::string embed_page_csp(uint16_t port) {
  std::string yt = policy_source(service_base("youtube"));
  std::string img = policy_source(service_base("youtube-image"));
  // Alone in frame-src, 'none' blocks every frame; beside 'self' in script-src it is ignored.
  std::string player = yt.empty() ? "'none'" : yt;
  return "default-src 'none'; script-src 'self' " + player + "; frame-src " + player + "; img-src 'self' data: " +
         img + "; style-src 'self' 'unsafe-inline'; frame-ancestors http://localhost:" + std::to_string(port) +
         "; base-uri 'none'; object-src 'none'; form-action 'none'";
}

// serve_ui_request asks this of each 200 body outside the media path, so any other file holding
// the marker is treated as the template too.
bool is_embed_template(std::string_view body) { return body.find(kEmbedParentSlot) != std::string_view::npos; }

UiResponse serve_embed_page(std::string_view host, std::string tmpl) {
  UiResponse r;
  auto port = loopback_port(host);
  if (!port) return r;
  replace_all(tmpl, kEmbedParentSlot, attr_escape(fmt("http://localhost:{}", *port)));
  replace_all(tmpl, "%PLAYER_API%", attr_escape(service_base("youtube") + "/iframe_api"));
  r.status = 200;
  r.headers.emplace_back("Content-Type", "text/html");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Content-Security-Policy", embed_page_csp(*port));
  r.body = std::move(tmpl);
  return r;
}

}  // namespace vernair
