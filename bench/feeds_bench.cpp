// Feed parsing figures: a 5 MB feed of 3,000 items (all examined, and the 300 a fetch
// examines), and how quickly hostile documents are refused. Prints figures only.
#include "feeds/feeds.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

using namespace vernair;

namespace {

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string big_feed(size_t items, size_t target_bytes) {
  std::string notes_para = "<p>In this episode we talk about the week's news, interview a guest &amp; answer "
                           "listener mail. Links: https://example.org/links</p>";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                    "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
                    "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
                    "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\"><channel>"
                    "<title>Benchmark Show</title><link>https://example.org/</link>"
                    "<description>A long-running show.</description>"
                    "<itunes:image href=\"https://example.org/cover.jpg\"/>";
  size_t per_item = target_bytes / items;
  for (size_t i = 0; i < items; ++i) {
    std::string n = std::to_string(i);
    std::string item = "<item><title>Episode " + n + ": a title of ordinary length</title>"
                       "<guid isPermaLink=\"false\">urn:uuid:bench-" + n + "</guid>"
                       "<link>https://example.org/episodes/" + n + "</link>"
                       "<pubDate>Wed, 27 Apr 2011 07:00:00 GMT</pubDate>"
                       "<enclosure url=\"https://cdn.example.org/audio/" + n + ".mp3\" length=\"12345678\" type=\"audio/mpeg\"/>"
                       "<itunes:duration>01:02:03</itunes:duration>"
                       "<itunes:image href=\"https://cdn.example.org/img/" + n + ".jpg\"/>"
                       "<podcast:transcript url=\"https://cdn.example.org/t/" + n + ".vtt\" type=\"text/vtt\"/>"
                       "<content:encoded><![CDATA[";
    while (item.size() + notes_para.size() + 40 < per_item) item += notes_para;
    item += "]]></content:encoded></item>";
    out += item;
  }
  out += "</channel></rss>";
  return out;
}

double time_ms(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::string feed = big_feed(3000, 5u * 1024 * 1024);
  long rss_before = peak_rss_kb();
  std::printf("feed: %.2f MB, 3000 items; peak RSS before parsing %.1f MB\n", feed.size() / 1e6, rss_before / 1024.0);

  for (size_t limit : {kNoItemLimit, kFeedItemLimit}) {
    double best = 1e18;
    size_t episodes = 0;
    for (int run = 0; run < 5; ++run) {
      double ms = time_ms([&] { episodes = parse_feed(feed, "https://example.org/feed.xml", limit).episodes.size(); });
      if (ms < best) best = ms;
    }
    std::printf("parse, limit %s: %zu episodes, best of 5 %.1f ms, peak RSS %.1f MB\n",
                limit == kNoItemLimit ? "none" : "300", episodes, best, peak_rss_kb() / 1024.0);
  }

  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += " <!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += " ]><rss><channel><title>&l9;</title></channel></rss>";
  std::string quadratic = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY a \"" + std::string(50000, 'A') +
                          "\"> ]><rss><channel><title>";
  for (int i = 0; i < 20000; ++i) quadratic += "&a;";
  quadratic += "</title></channel></rss>";
  std::string deep = "<rss><channel>";
  for (int i = 0; i < 100000; ++i) deep += "<x>";

  for (auto& [name, doc] : std::initializer_list<std::pair<const char*, const std::string*>>{
           {"billion laughs", &laughs}, {"quadratic blow-up", &quadratic}, {"deep nesting", &deep}}) {
    std::string message;
    double ms = time_ms([&] {
      try {
        parse_feed(*doc, "https://example.org/feed.xml", kFeedItemLimit);
      } catch (const Failure& f) {
        message = f.what();
      }
    });
    std::printf("%s (%zu bytes): refused in %.1f ms, peak RSS %.1f MB: %s\n", name, doc->size(), ms,
                peak_rss_kb() / 1024.0, message.c_str());
  }
  return 0;
}
