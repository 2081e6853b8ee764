// Configuration data of the maker's sources: the featured shows, the maker's domain and its
// reserved host labels, the own podcast's YouTube channel and the transcription site's
// prefix. These are data, not logic: keep them in step with the maker's published list. The
// addresses that are requested (RSS service, channel sites, transcript API, YouTube) live in
// the service table (services.cpp).
#include "feeds/morvel.h"

#include "base/services.h"

#include <mutex>

namespace vernair {

namespace {

// ===== Featured shows (configuration data) =====
// Display title and artwork replace the fetched ones; mirror rows ("quillnest-…") also name
// the original podcast feed, read without a directory search.
const std::vector<FeaturedShow>& builtin_featured() {
  static const std::vector<FeaturedShow> rows = {
      // Mirror sources of the RSS service.
      {"quillnest-planet-money", "Planet Money", "https://www.morvel.ai/covers/quillnest-planet-money.jpg",
       "https://feeds.npr.org/510289/podcast.xml"},
      {"quillnest-lex-fridman", "Lex Fridman Podcast", "https://www.morvel.ai/covers/quillnest-lex-fridman.jpg",
       "https://lexfridman.com/feed/podcast/"},
      {"quillnest-huberman-lab", "Huberman Lab", "https://www.morvel.ai/covers/quillnest-huberman-lab.jpg",
       "https://feeds.megaphone.fm/hubermanlab"},
      {"quillnest-the-daily", "The Daily", "https://www.morvel.ai/covers/quillnest-the-daily.jpg",
       "https://feeds.simplecast.com/54nAGcIl"},
      {"quillnest-acquired", "Acquired", "https://www.morvel.ai/covers/quillnest-acquired.jpg",
       "https://feeds.transistor.fm/acquired"},
      // The maker's own podcast.
      {"tidalquay", "Tidal Quay｜澜川夜谈", "https://www.morvel.ai/covers/tidalquay.jpg", std::nullopt},
      // Deep-reading channel sites, by label.
      {"hardfork", "Hard Fork", "https://www.morvel.ai/covers/hardfork.jpg", std::nullopt},
      {"freakonomics", "Freakonomics Radio", "https://www.morvel.ai/covers/freakonomics.jpg", std::nullopt},
      {"invisible", "99% Invisible", "https://www.morvel.ai/covers/invisible.jpg", std::nullopt},
      {"radiolab", "Radiolab", "https://www.morvel.ai/covers/radiolab.jpg", std::nullopt},
      {"tal", "This American Life", "https://www.morvel.ai/covers/tal.jpg", std::nullopt},
      {"ted", "TED Talks Daily", "https://www.morvel.ai/covers/ted.jpg", std::nullopt},
      {"hbr", "HBR IdeaCast", "https://www.morvel.ai/covers/hbr.jpg", std::nullopt},
      {"a16z", "a16z Podcast", "https://www.morvel.ai/covers/a16z.jpg", std::nullopt},
      {"dwarkesh", "Dwarkesh Podcast", "https://www.morvel.ai/covers/dwarkesh.jpg", std::nullopt},
      {"latent", "Latent Space", "https://www.morvel.ai/covers/latent.jpg", std::nullopt},
      {"allin", "All-In", "https://www.morvel.ai/covers/allin.jpg", std::nullopt},
      {"sv101", "硅谷101", "https://www.morvel.ai/covers/sv101.jpg", std::nullopt},
      {"latetalk", "晚点聊 LateTalk", "https://www.morvel.ai/covers/latetalk.jpg", std::nullopt},
      {"zhangxiaojun", "张小珺Jùn｜商业访谈录", "https://www.morvel.ai/covers/zhangxiaojun.jpg", std::nullopt},
      {"shengdong", "声东击西", "https://www.morvel.ai/covers/shengdong.jpg", std::nullopt},
      {"gushi", "故事FM", "https://www.morvel.ai/covers/gushi.jpg", std::nullopt},
  };
  return rows;
}

// ===== The maker's hosts (configuration data) =====
const std::string kSiteDomain = "morvel.ai";
// Web site, API, RSS service, blog, translation endpoint, download server.
const std::vector<std::string> kReservedLabels = {"www", "api", "rss", "blog", "tr", "dl"};
// The own podcast's YouTube channel id.
const std::string kOwnPodcastChannel = "UCtidalquay0000000000000";
// Podcast pages of the outside transcription site that mirrored episodes link to.
const std::string kTranscriptSitePrefix = "https://www.quillnest.ai/podcast/";

std::mutex g_featured_mutex;
std::vector<FeaturedShow> g_featured_override;

const FeaturedShow* find_featured(std::string_view key) {
  const auto& rows = g_featured_override.empty() ? builtin_featured() : g_featured_override;
  for (const auto& r : rows)
    if (r.key == key) return &r;
  return nullptr;
}

}  // namespace

const std::vector<FeaturedShow>& featured_shows() {
  std::lock_guard g(g_featured_mutex);
  return g_featured_override.empty() ? builtin_featured() : g_featured_override;
}

std::optional<std::string> featured_title(std::string_view key) {
  std::lock_guard g(g_featured_mutex);
  if (auto* r = find_featured(key)) return r->title;
  return std::nullopt;
}

std::optional<std::string> featured_artwork(std::string_view key) {
  std::lock_guard g(g_featured_mutex);
  if (auto* r = find_featured(key)) return r->artwork;
  return std::nullopt;
}

std::optional<std::string> featured_upstream_feed(std::string_view key) {
  std::lock_guard g(g_featured_mutex);
  if (auto* r = find_featured(key)) return r->upstream_feed;
  return std::nullopt;
}

void replace_featured_shows(std::vector<FeaturedShow> rows) {
  std::lock_guard g(g_featured_mutex);
  g_featured_override = std::move(rows);
}

std::string rss_service_origin() { return service_base("morvel-rss"); }

const std::string& site_domain() { return kSiteDomain; }

const std::vector<std::string>& reserved_site_labels() { return kReservedLabels; }

const std::string& own_podcast_channel() { return kOwnPodcastChannel; }

const std::string& transcript_site_prefix() { return kTranscriptSitePrefix; }

std::string channel_site_url(const std::string& label) {
  std::string base = service_base("morvel-site");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return replace_all(base, "{label}", label) + "/";
}

std::string youtube_thumbnail(const std::string& video_id) {
  return service_base("youtube-image") + "/vi/" + video_id + "/hqdefault.jpg";
}

}  // namespace vernair
