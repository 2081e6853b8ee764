// Importing the YouTube channels a user follows, from a browser where they are signed in to
// YouTube: yt-dlp exports the browser's cookies into a private temporary copy, which is
// read once for the subscriptions page and deleted on every path.
#pragma once

#include "base/common.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace vernair {

inline constexpr std::chrono::milliseconds kCookieExportLimit{60000};

// The Cookie header value for YouTube's web pages from a Netscape cookie file: every
// cookie whose domain is youtube.com or one of its subdomains ("" when there is none).
std::string youtube_cookie_header(std::string_view cookie_file_text);

// The channels of a subscriptions page: [{id, title, thumbnail}] in page order, each id
// once. Throws Failure("没有读到 YouTube 的订阅页") when the page holds no page data.
Json parse_subscriptions_page(std::string_view html);

// The whole import for a browser id, with the time limit of the cookie export.
Json import_youtube_subscriptions(const std::filesystem::path& data_dir, const std::string& browser,
                                  std::chrono::milliseconds export_limit = kCookieExportLimit);

}  // namespace vernair
