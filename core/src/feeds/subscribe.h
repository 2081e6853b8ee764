// Subscribing: what the user pasted turned into a show or a single stored episode, and the
// refresh of subscribed shows. The resolver blocks its thread (it goes through net.h and the
// feed readers): call it from tasks.
#pragma once

#include "base/app.h"
#include "base/common.h"
#include "library/library.h"
#include "feeds/morvel.h"
#include "net/net.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

// A show with its episodes (not yet stored), or one episode already stored under the
// pseudo-show "single" and read back. Failures are thrown as Failure.
struct ResolvedFeed {
  std::optional<FetchedShow> show;
  std::optional<Episode> episode;
};

ResolvedFeed resolve_feed_input(AppState& state, const std::string& input, const RequestOptions& opts = {});

// The feed of a channel's "UULF" uploads playlist (channel id "UC" + 22 characters).
std::string channel_uploads_feed_url(const std::string& channel_id);

// Fetches of one refresh_all at once, and each one's time limit.
inline constexpr int kRefreshInFlight = 6;
inline constexpr std::chrono::milliseconds kRefreshFetchLimit{30000};
// Replaces the per-fetch limit for the rest of the process (tests); zero restores it.
void set_refresh_fetch_limit(std::chrono::milliseconds limit);

// &, <, > and the double quote as entities ("&" first); everything else unchanged.
std::string xml_escape(std::string_view text);
// The OPML 2.0 document of the shows, one outline each, in the given order.
std::string opml_document(const std::vector<Show>& shows);

}  // namespace vernair
