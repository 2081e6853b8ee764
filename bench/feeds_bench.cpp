// Feed parsing figures: the parse time of a 6 MB feed of 3,000 items (well-formed, and with
// one malformed spot that needs the recovery path), the parser's peak memory at 5, 20 and
// 60 MB, and how quickly hostile documents are refused. Prints figures only.
#include "feeds/feeds.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

using namespace vernair;

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  // The colon check stops a field name from matching a longer one that begins with it. atol skips
  // the padding after the colon and stops before " kB".
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

// Starts the peak (VmHWM) over from the current resident size.
bool reset_peak() {
  // Writing 5 to clear_refs is the kernel's request to reset the peak resident size. The flush
  // forces the write to happen here, so a refusal shows in the answer and not silently at
  // destruction.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// Builds an RSS document of about target_bytes by giving every item an equal share and padding it
// to that size. An item whose fixed fields already exceed its share is left longer, so the result
// can then be larger than asked.
std::string big_feed(size_t items, size_t target_bytes) {
  // The markup is escaped once for XML, so the parser hands on HTML text. The ampersand is escaped
  // twice: "&amp;amp;" becomes "&amp;" after XML decoding and "&" only when the HTML is read.
  std::string notes_para = "&lt;p&gt;In this episode we talk about the week's news, interview a guest &amp;amp; "
                           "answer listener mail. &lt;a href=&quot;https://example.org/links&quot;&gt;Links&lt;/a&gt;&lt;/p&gt;";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                    "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
                    "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
                    "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\"><channel>"
                    "<title>Benchmark Show</title><link>https://example.org/</link>"
                    "<description>A long-running show.</description>"
                    "<itunes:image href=\"https://example.org/cover.jpg\"/>";
  out.reserve(target_bytes + 4096);
  // 6,000,000 bytes over 3,000 items gives 2,000 bytes each.
  size_t per_item = target_bytes / items;
  for (size_t i = 0; i < items; ++i) {
    std::string n = std::to_string(i);
    // Oldest first, one day apart, as long-running shows often list them.
    int day = static_cast<int>(i % 28) + 1, month = static_cast<int>(i / 28 % 12);
    // A year here is 12 months of 28 days, 336 items, which keeps every date valid in February
    // too. Item 2999 falls on 04 Dec 2008.
    int year = 2000 + static_cast<int>(i / (28 * 12));
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char date[64];
    std::snprintf(date, sizeof date, "%02d %s %d 07:00:00 GMT", day, kMonths[month], year);
    std::string item = "<item><title>Episode " + n + ": a title of ordinary length</title>"
                       "<guid isPermaLink=\"false\">urn:uuid:bench-" + n + "</guid>"
                       "<link>https://example.org/episodes/" + n + "</link>"
                       "<pubDate>" + date + "</pubDate>"
                       "<enclosure url=\"https://cdn.example.org/audio/" + n + ".mp3\" length=\"12345678\" type=\"audio/mpeg\"/>"
                       "<itunes:duration>01:02:03</itunes:duration>"
                       "<itunes:image href=\"https://cdn.example.org/img/" + n + ".jpg\"/>"
                       "<podcast:transcript url=\"https://cdn.example.org/t/" + n + ".vtt\" type=\"text/vtt\"/>"
                       "<itunes:author>The Hosts</itunes:author><itunes:explicit>false</itunes:explicit>"
                       "<itunes:episodeType>full</itunes:episodeType><itunes:episode>" + n + "</itunes:episode>"
                       "<itunes:subtitle>The week's news and a guest</itunes:subtitle>"
                       "<itunes:keywords>news,interview,mail</itunes:keywords><category>News</category>"
                       "<description>";
    // Show notes as escaped HTML, the way most feeds carry them.
    while (item.size() + notes_para.size() + 40 < per_item) item += notes_para;
    const std::string close = "</description></item>";
    // The loop above stops at least 40 bytes short when it adds paragraphs, which leaves room for
    // the 21 bytes of closing tags. Spaces fill the remainder, so such an item is exactly per_item
    // bytes long.
    if (item.size() + close.size() < per_item) item.append(per_item - item.size() - close.size(), ' ');
    item += close;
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

// Parses best of five; the episode count or the failure message.
void print_parse_time(const char* label, const std::string& feed, size_t limit) {
  double best = 1e18;
  std::string result;
  for (int run = 0; run < 5; ++run) {
    // The refusal is caught inside the timed call, so a refused feed gets a time as well, and its
    // message takes the place of the episode count.
    double ms = time_ms([&] {
      try {
        result = std::to_string(parse_feed(feed, "https://example.org/feed.xml", limit).episodes.size()) + " episodes";
      } catch (const Failure& f) {
        result = std::string("refused: ") + f.what();
      }
    });
    if (ms < best) best = ms;
  }
  std::printf("%s (%.2f MB, limit %s): best of 5 %.1f ms, %s\n", label, feed.size() / 1e6,
              limit == kNoItemLimit ? "none" : "300", best, result.c_str());
}

// Measured in a fresh process of its own (this program run with "--peak N"), so that
// memory freed by earlier work neither hides nor inflates one size's peak.
void measure_peak(size_t megabytes) {
  // Megabytes are decimal here: 5 becomes 5,000,000 bytes and 2,500 items.
  const size_t bytes = megabytes * 1000 * 1000;
  std::string feed = big_feed(bytes / 2000, bytes);  // items of about 2 kB, as real shows have
  // Read after the feed is built, so the feed text belongs to the baseline and only what parsing
  // adds is counted. The reset must follow at once, or the peak could still be one reached while
  // building.
  long before = status_kb("VmRSS");
  bool reset = reset_peak();
  std::string result;
  try {
    result = std::to_string(parse_feed(feed, "https://example.org/feed.xml", kFeedItemLimit).episodes.size()) + " episodes";
  } catch (const Failure& f) {
    result = std::string("refused: ") + f.what();
  }
  // The parsed feed is already destroyed by now, but the high-water mark keeps the largest size
  // reached while it was alive.
  long peak = status_kb("VmHWM");
  double feed_mb = feed.size() / 1e6, extra_mb = (peak - before) * 1024 / 1e6;
  std::printf("peak memory, %.1f MB feed: %.1f MB above the feed text (%.1f times its size), process peak %.1f MB%s; %s\n",
              feed_mb, extra_mb, extra_mb / feed_mb, peak * 1024 / 1e6,
              reset ? "" : " [peak could not be reset: figure includes set-up]", result.c_str());
}

void print_peak(size_t megabytes) {
  // Empties the buffer before the child writes to the same output; otherwise earlier lines could
  // appear after the child's figures.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::string arg = std::to_string(megabytes);
    // /proc/self/exe starts this same program whatever path it was called by. On success the call
    // does not return.
    execl("/proc/self/exe", "feeds_bench", "--peak", arg.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit leaves without running the parent's exit handlers or
    // flushing its copied buffers.
    _exit(127);
  }
  int status = 0;
  // Waiting here runs the sizes one after another, so they do not compete for memory or mix their
  // output.
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // The child's entry: it measures one size and leaves before any of the other feeds are built,
  // which would disturb its peak.
  if (argc == 3 && std::string(argv[1]) == "--peak") {
    measure_peak(std::stoul(argv[2]));
    return 0;
  }
  const std::string feed = big_feed(3000, 6u * 1000 * 1000);
  print_parse_time("well-formed feed, 3000 items", feed, kNoItemLimit);
  print_parse_time("well-formed feed, 3000 items", feed, kFeedItemLimit);

  // One bare "&" in a title near the end: the whole feed goes through the recovery path.
  std::string broken = feed;
  // The colon ends the number, so the search finds exactly the title of item 2500 of 3000.
  size_t at = broken.find("<title>Episode 2500:");
  // Replaces the 7 characters of the opening tag, giving "<title>Q&A Episode 2500:". The "&"
  // starts no valid entity, so the document is no longer well-formed XML.
  broken.replace(at, 7, "<title>Q&A ");
  print_parse_time("same feed with one bare \"&\" (recovery)", broken, kFeedItemLimit);

  for (size_t mb : {5, 20, 60}) print_peak(mb);

  // Nested entities: each level holds ten references to the one before, so l9 stands for 10^9
  // copies of "lol", about 3 GB if it were expanded.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += " <!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += " ]><rss><channel><title>&l9;</title></channel></rss>";
  // One long entity used many times, without nesting: 50,000 characters times 20,000 references
  // would expand to 1 GB from a document of about 110 kB.
  std::string quadratic = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY a \"" + std::string(50000, 'A') +
                          "\"> ]><rss><channel><title>";
  for (int i = 0; i < 20000; ++i) quadratic += "&a;";
  quadratic += "</title></channel></rss>";
  // 100,000 elements opened and never closed, which would strain a parser that recurses or keeps a
  // stack entry for each level.
  std::string deep = "<rss><channel>";
  for (int i = 0; i < 100000; ++i) deep += "<x>";

  for (auto& [name, doc] : std::initializer_list<std::pair<const char*, const std::string*>>{
           {"billion laughs", &laughs}, {"quadratic blow-up", &quadratic}, {"deep nesting", &deep}}) {
    std::string message;
    long before = status_kb("VmRSS");
    // The mark is reset for each document, so the peak of one does not hide that of the next.
    reset_peak();
    double ms = time_ms([&] {
      try {
        parse_feed(*doc, "https://example.org/feed.xml", kFeedItemLimit);
      } catch (const Failure& f) {
        message = f.what();
      }
    });
    std::printf("%s (%zu bytes): refused in %.1f ms, peak %.1f MB above the start: %s\n", name, doc->size(), ms,
                (status_kb("VmHWM") - before) * 1024 / 1e6, message.c_str());
  }
  return 0;
}
