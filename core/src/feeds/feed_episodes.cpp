// The episode record of a feed reading: ids, durations, and the newest items kept.
#include "feeds/feed_parts.h"

#include "base/model.h"

#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace vernair::feed_parts {

namespace {

// A plain decimal number (optional sign, fraction and exponent; no "inf" or "nan").
std::optional<double> read_decimal(std::string_view s) {
  static const RE2 number(R"([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)");
  if (!RE2::FullMatch(re2::StringPiece(s.data(), s.size()), number)) return std::nullopt;
  std::string copy(s);
  double v = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

long long rank(const std::optional<long long>& published) { return published.value_or(LLONG_MIN); }

}  // namespace

std::string episode_id(const std::string& show_id, const std::string& key) {
  return short_hash(show_id + ":" + key, 20);
}

std::optional<double> parse_duration(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  if (auto v = read_decimal(t)) {
    if (*v > 0) return v;
    return std::nullopt;
  }
  double total = 0;
  size_t start = 0;
  while (true) {
    size_t colon = t.find(':', start);
    std::string part = trim(std::string_view(t).substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    auto v = read_decimal(part);
    if (!v) return std::nullopt;
    total = total * 60 + *v;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (total > 0 && std::isfinite(total)) return total;
  return std::nullopt;
}

bool NewestEpisodes::would_keep(std::optional<long long> published) const {
  if (limit_ == 0) return false;
  if (heap_.size() < limit_) return true;
  return rank(published) > rank(heap_.front().ep.published);
}

std::string NewestEpisodes::claim_key(const std::string& key, const FeedEpisode& ep) {
  if (keys_.insert(key).second) return key;
  // A publisher that repeats a guid: the later item gets a key of its own, made from what
  // tells it apart, so it stays the same on every refresh.
  for (const auto* part : {&ep.audio_url, &ep.link}) {
    if (!*part || part->value().empty()) continue;
    std::string k = key + "#" + part->value();
    if (keys_.insert(k).second) return k;
  }
  if (!ep.title.empty()) {
    std::string k = key + "#" + ep.title;
    if (keys_.insert(k).second) return k;
  }
  for (size_t n = 2;; ++n) {
    std::string k = key + "#" + std::to_string(n);
    if (keys_.insert(k).second) return k;
  }
}

void NewestEpisodes::add(FeedEpisode ep, std::string key) {
  ep.guid = key;
  ep.show_id = show_id_;
  ep.id = episode_id(show_id_, key);
  Kept k{std::move(ep), seq_++};
  if (heap_.size() < limit_) {
    heap_.push_back(std::move(k));
    std::push_heap(heap_.begin(), heap_.end(), ranks_above);
  } else if (limit_ > 0 && ranks_above(k, heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), ranks_above);
    heap_.back() = std::move(k);
    std::push_heap(heap_.begin(), heap_.end(), ranks_above);
  }
}

std::vector<FeedEpisode> NewestEpisodes::take() {
  std::sort(heap_.begin(), heap_.end(), [](const Kept& a, const Kept& b) { return a.seq < b.seq; });
  std::vector<FeedEpisode> out;
  out.reserve(heap_.size());
  for (auto& k : heap_) out.push_back(std::move(k.ep));
  heap_.clear();
  return out;
}

// The heap's front is the lowest-ranked episode kept.
bool NewestEpisodes::ranks_above(const Kept& a, const Kept& b) {
  long long ra = rank(a.ep.published), rb = rank(b.ep.published);
  if (ra != rb) return ra > rb;
  return a.seq < b.seq;
}

}  // namespace vernair::feed_parts
