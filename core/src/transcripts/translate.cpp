/*
 * Translates a list of texts, answering from a cache where it can and asking web endpoints for the
 * rest. translate_texts looks up the cache, hands the misses to translate_all and stores what
 * comes back. On the way out, texts are cut into pieces, packed into batches and sent as
 * newline-joined lines; on the way back, reply lines are matched to pieces by position and
 * regrouped per text. Each stage must therefore return exactly one result per input, in input
 * order, or translations end up under the wrong text.
 */
#include "transcripts/translate.h"

#include "base/commands.h"
#include "library/lib.h"
#include "base/model.h"
#include "net/net.h"
#include "base/services.h"
#include "library/transcript.h"

#include <chrono>

namespace vernair {

namespace {

constexpr size_t kFirstBudget = 3500;
constexpr size_t kFallbackBudget = 300;

enum class Endpoint { Public, Maker };

std::string translate_one(Endpoint ep, const std::string& text, const std::string& target) {
  HttpRequest req;
  const bool pub = ep == Endpoint::Public;
  if (pub) {
    req.method = "POST";
    req.url = service_base("translate-public") + "/translate_a/single?client=gtx&sl=auto&dt=t&tl=" + form_urlencode(target);
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = "q=" + form_urlencode(text);
    req.options.total_timeout = std::chrono::seconds(12);
  } else {
    // The text travels in the URL here, and encoding inflates it: a Chinese character of three
    // UTF-8 bytes becomes nine characters, so a piece of 300 of them takes 2700.
    req.url = service_base("maker-translate") + "/api/tr?tl=" + form_urlencode(target) + "&q=" + form_urlencode(text);
    req.options.total_timeout = std::chrono::seconds(10);
  }
  req.options.max_body = size_t{8} << 20;
  HttpResponse r = http_request(req);
  if (r.status < 200 || r.status > 299) fail(fmt(pub ? "谷歌翻译返回 {}" : "翻译服务返回 {}", r.status));
  Json reply;
  try {
    reply = parse_outside_json(r.body);
  } catch (const JsonTextError& e) {
    fail(fmt("翻译服务的回复读不出来（{}）", e.what()));
  }
  auto t = read_google_reply(reply);
  // This relies on fail() throwing, since the next line dereferences t.
  if (!t) fail(pub ? "谷歌翻译没有返回内容" : "翻译服务没有返回内容");
  return *t;
}

// Keeps empty lines, so the result has one entry more than there are newlines: "a\n" gives "a" and
// "". batch_translate compares that count with the batch size.
std::vector<std::string> split_lines_trimmed(const std::string& s) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    size_t nl = s.find('\n', from);
    parts.push_back(trim(std::string_view(s).substr(from, nl == std::string::npos ? std::string::npos : nl - from)));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return parts;
}

std::vector<std::string> batch_translate(const std::vector<std::string>& batch, const std::string& target, Endpoint ep) {
  std::string joined;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) joined += '\n';
    joined += batch[i];
  }
  std::string whole = translate_one(ep, joined, target);
  auto parts = split_lines_trimmed(whole);
  // Equal counts are the only check that lines and texts still correspond. Two texts answered as
  // "A\nB\n" give three parts and take the slower route below.
  if (parts.size() == batch.size()) return parts;
  // A lone text needs no alignment, so a reply of several lines is kept whole, with its inner line
  // breaks.
  if (batch.size() == 1) return {trim(whole)};
  // The endpoint split or merged lines: ask for each text on its own so they stay aligned.
  std::vector<std::string> out;
  // If one of these requests throws, the results so far are dropped with the exception, so the
  // caller never appends half a batch.
  for (const auto& t : batch) out.push_back(trim(translate_one(ep, t, target)));
  return out;
}

// Pieces of a text that each fit the budget, cut after white space where possible, so a
// long text is translated whole instead of being sent cut.
std::vector<std::string> split_long(const std::string& text, size_t budget) {
  // Newlines separate texts within a request, so none may remain inside a piece.
  std::string t = replace_all(text, "\n", " ");
  std::vector<std::string> pieces;
  while (char_count(t) > budget) {
    std::string head = first_chars(t, budget);
    size_t cut = head.find_last_of(" \t");
    // Budget is in characters but cut is in bytes. A space in the first half is ignored to avoid
    // tiny pieces: for 300 ASCII characters, a last space at 120 cuts at 300, while one at 280
    // cuts at 281 and stays with the head. The budget must be above zero, or the loop would not
    // advance.
    if (cut == std::string::npos || cut < head.size() / 2) cut = head.size();
    else cut += 1;
    pieces.push_back(t.substr(0, cut));
    t = t.substr(cut);
  }
  // An empty text still yields one empty piece, so it keeps its place in the results.
  if (!t.empty() || pieces.empty()) pieces.push_back(t);
  return pieces;
}

std::string join_pieces(const std::vector<std::string>& parts, const std::string& target) {
  // Chinese and Japanese text runs on without spaces.
  bool no_space = target.rfind("zh", 0) == 0 || target.rfind("ja", 0) == 0;
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && !no_space) out += ' ';
    out += p;
  }
  return out;
}

// Splits texts into pieces that fit `budget`, remembering whose each piece is.
struct Pieces {
  std::vector<std::string> text;
  // Parallel to text: at budget 300, unspaced texts of 700 and 100 characters give pieces of 300,
  // 300, 100 and 100 with owners 0, 0, 0, 1.
  std::vector<size_t> owner;
};
Pieces expand(const std::vector<std::string>& texts, size_t budget) {
  Pieces p;
  for (size_t i = 0; i < texts.size(); ++i)
    for (auto& piece : split_long(texts[i], budget)) {
      p.text.push_back(std::move(piece));
      p.owner.push_back(i);
    }
  return p;
}

// Joins piece translations back into one translation per original text.
std::vector<std::string> regroup(const Pieces& p, const std::vector<std::string>& translated, size_t n,
                                 const std::string& target) {
  std::vector<std::vector<std::string>> grouped(n);
  for (size_t k = 0; k < translated.size() && k < p.owner.size(); ++k) grouped[p.owner[k]].push_back(translated[k]);
  std::vector<std::string> out;
  // Returns n entries even when a text received no translation, which then comes out empty. A
  // single piece is passed on untouched.
  for (auto& g : grouped) out.push_back(g.size() == 1 ? g[0] : join_pieces(g, target));
  return out;
}

// Texts through the maker's endpoint in batches of the fallback budget.
std::vector<std::string> translate_on_maker(const std::vector<std::string>& texts, const std::string& target) {
  Pieces p = expand(texts, kFallbackBudget);
  std::vector<std::string> tr;
  for (const auto& batch : split_batches(p.text, kFallbackBudget)) {
    auto r = batch_translate(batch, target, Endpoint::Maker);
    tr.insert(tr.end(), r.begin(), r.end());
  }
  return regroup(p, tr, texts.size(), target);
}

// Every text translated, in order: the public endpoint while it works, then the maker's.
std::vector<std::string> translate_all(const std::vector<std::string>& texts, const std::string& target) {
  Pieces p = expand(texts, kFirstBudget);
  std::vector<std::string> tr;
  // Lasts for one call only, so the next call tries the public endpoint again.
  bool public_failed = false;
  for (const auto& batch : split_batches(p.text, kFirstBudget)) {
    if (!public_failed) {
      try {
        auto r = batch_translate(batch, target, Endpoint::Public);
        tr.insert(tr.end(), r.begin(), r.end());
        continue;
      } catch (const std::exception&) {
        public_failed = true;  // never shown: the rest goes to the maker's endpoint
      }
    }
    try {
      // The batch was sized for the larger budget, so it is split again inside; the result still
      // has one entry per piece, keeping tr in step with p.owner.
      auto r = translate_on_maker(batch, target);
      tr.insert(tr.end(), r.begin(), r.end());
    } catch (const std::exception& e) {
      // One failure here ends the whole call, including batches already translated, and the caller
      // then caches nothing.
      fail(fmt("翻译失败（{}），请检查网络或在设置里配置代理", e.what()));
    }
  }
  return regroup(p, tr, texts.size(), target);
}

}  // namespace

std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& texts, size_t budget) {
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> cur;
  size_t total = 0;
  for (const auto& raw : texts) {
    std::string t = first_chars(replace_all(raw, "\n", " "), budget);
    size_t len = char_count(t);
    // Each text is charged one extra character for its newline. At budget 300, two texts of 149
    // fit (150 + 150), while two of 150 do not (151 + 151). A text that fills the budget gets a
    // batch to itself, because an empty batch accepts it regardless.
    if (!cur.empty() && total + len + 1 > budget) {
      batches.push_back(std::move(cur));
      cur.clear();
      total = 0;
    }
    cur.push_back(std::move(t));
    total += len + 1;
  }
  if (!cur.empty()) batches.push_back(std::move(cur));
  return batches;
}

std::optional<std::string> read_google_reply(const Json& reply) {
  if (!reply.is_array() || reply.empty() || !reply[0].is_array()) return std::nullopt;
  std::string out;
  for (const auto& entry : reply[0])
    if (entry.is_array() && !entry.empty() && entry[0].is_string()) out += entry[0].get<std::string>();
  if (out.empty()) return std::nullopt;
  return out;
}

namespace cmd {

Json translate_texts(AppHandle&, AppState& s, const std::vector<std::string>& texts,
                     const std::optional<std::string>& target_arg) {
  const std::string target = target_arg.value_or("zh-CN");
  std::vector<std::string> keys;
  for (const auto& t : texts) keys.push_back(tr_cache_key(target, t));

  std::vector<std::optional<std::string>> cached(texts.size());
  s.with_db([&](Db& db) {
    for (size_t i = 0; i < texts.size(); ++i) {
      try {
        // An empty entry (written by older versions) is no translation: ask again.
        auto v = tr_cache_get(db, keys[i]);
        if (v && !trim(*v).empty()) cached[i] = std::move(v);
      } catch (const std::exception&) {
        // An unreadable entry is simply translated again.
      }
    }
  });

  std::vector<size_t> missing;
  // Blank texts are never sent and come back as empty strings. Repeated texts that miss the cache
  // are each sent.
  for (size_t i = 0; i < texts.size(); ++i)
    if (!cached[i] && !trim(texts[i]).empty()) missing.push_back(i);

  if (!missing.empty()) {
    std::vector<std::string> todo;
    for (size_t i : missing) todo.push_back(texts[i]);
    // Requests run between the two with_db calls, so no network wait happens inside a database
    // callback.
    std::vector<std::string> translated = translate_all(todo, target);
    s.with_db([&](Db& db) {
      db.transaction([&] {
        for (size_t k = 0; k < missing.size(); ++k) {
          cached[missing[k]] = translated[k];
          // An empty answer is not a translation: ask again next time.
          if (trim(translated[k]).empty()) continue;
          // Caught per entry, so one failed write does not carry an exception out of the
          // transaction callback and stop the remaining writes.
          try {
            tr_cache_put(db, keys[missing[k]], translated[k]);
          } catch (const std::exception&) {
            // A failed cache write only costs a request next time.
          }
        }
      });
    });
  }

  Json out = Json::array();
  for (const auto& c : cached) out.push_back(c.value_or(""));
  return out;
}

}  // namespace cmd
}  // namespace vernair
