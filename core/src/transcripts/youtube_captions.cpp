// The download of one YouTube caption track.
#include "media/youtube.h"

#include <re2/re2.h>

namespace vernair {

std::vector<Segment> fetch_caption(const CaptionTrack& track, std::chrono::milliseconds time_limit) {
  static const RE2 format_param("&fmt=[^&]*");
  std::string base = track.base_url;
  RE2::GlobalReplace(&base, format_param, "");
  // A host that accepts the connection and then stalls would otherwise hold the command for
  // the client's "no data" limit twice over.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (const std::string& url : {base + "&fmt=json3", base}) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    std::string body;
    try {
      HttpRequest req;
      req.url = url;
      req.options.total_timeout = left;
      body = trim(decode_body_text(http_request(req)));
    } catch (const NetFailure& f) {
      // A timed-out request has spent the shared limit, however curl rounded it.
      if (f.error.kind == NetError::Kind::Timeout) break;
      continue;  // the other form may still come through
    } catch (const std::exception&) {
      continue;
    }
    auto pieces = !body.empty() && body.front() == '{' ? parse_json_timed_text(body) : parse_xml_timed_text(body);
    if (!pieces.empty()) return pieces;
  }
  fail("字幕下载失败");
}

}  // namespace vernair
