// The fuller show notes of one episode: its YouTube video's description or its page on the
// Chinese podcast platform, looked up once and kept in the blob "notes-full".
#include "base/commands.h"
#include "feeds/feeds.h"
#include "library/lib.h"
#include "library/library.h"
#include "base/services.h"
#include "library/transcript.h"
#include "media/youtube.h"

namespace vernair {

namespace {

// A candidate must beat the feed's own notes by more than this many characters.
constexpr size_t kMinGain = 40;

// The platform's web domain: the host of its page address, without "www.".
std::string platform_domain() {
  std::string base = service_base("xiaoyuzhou");
  if (auto p = base.find("://"); p != std::string::npos) base.erase(0, p + 3);
  base = to_lower_ascii(base.substr(0, base.find('/')));
  if (base.rfind("www.", 0) == 0) base.erase(0, 4);
  return base;
}

// Whether the link is an episode page of the platform. The link comes from a feed, so the
// host itself must be the platform's: a link elsewhere that merely mentions the domain is
// never fetched.
bool is_platform_episode_link(const std::string& link) {
  std::string rest;
  for (const char* scheme : {"https://", "http://"})
    if (to_lower_ascii(link.substr(0, std::string_view(scheme).size())) == scheme) rest = link.substr(std::string_view(scheme).size());
  if (rest.empty()) return false;
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  std::string host = to_lower_ascii(rest.substr(0, slash));
  std::string domain = platform_domain();
  bool ours = host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
  return ours && rest.compare(slash, 9, "/episode/") == 0;
}

}  // namespace

}  // namespace vernair

namespace vernair::cmd {

Json full_notes(AppHandle&, AppState& s, const std::string& episode_id) {
  auto stored = s.with_db([&](Db& db) { return blob_get(db, episode_id, "notes-full"); });
  if (stored) return stored->empty() ? Json(nullptr) : Json(*stored);

  auto episode = s.with_db([&](Db& db) { return episode_by_id(db, episode_id); });
  if (!episode) fail("节目不存在");

  const size_t base = episode->notes ? char_count(*episode->notes) : 0;
  std::optional<std::string> candidate;
  bool answered = false;

  if (episode->video_id) {
    try {
      VideoInfo info = fetch_video_info(*episode->video_id);
      answered = true;
      if (!trim(info.description).empty()) candidate = std::move(info.description);
    } catch (const std::exception&) {
      // The platform page may still answer; otherwise the next call asks again.
    }
  }
  if (episode->link && is_platform_episode_link(*episode->link)) {
    try {
      FeedEpisode page = fetch_platform_episode(*episode->link);
      answered = true;
      if (page.notes && (!candidate || char_count(*page.notes) > char_count(*candidate))) candidate = std::move(page.notes);
    } catch (const std::exception&) {
    }
  }

  if (candidate && char_count(*candidate) > base + kMinGain) {
    s.with_db([&](Db& db) { blob_put(db, episode_id, "notes-full", *candidate); });
    return Json(*candidate);
  }
  // Asked and nothing fuller: remember that, so the sources are not asked again.
  if (answered) s.with_db([&](Db& db) { blob_put(db, episode_id, "notes-full", ""); });
  return Json(nullptr);
}

}  // namespace vernair::cmd
