/*
 * Searches one show's episodes for text in their titles, notes and transcripts, including stored
 * Chinese translations. search_show runs search_show_task on a worker and turns its hits into
 * JSON. The task splits the query into lower-case terms and tests an episode's title first, then
 * its notes, then its transcript, stopping at the first field that holds all the terms, so an
 * episode gives at most one hit. Translations or transcripts that cannot be read count as absent
 * instead of ending the search.
 */
#include "show_search.h"

#include "commands.h"
#include "lib.h"
#include "library_text.h"
#include "model.h"
#include "runtime.h"
#include "transcript.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

namespace vernair {

namespace {

constexpr long long kMaxEpisodes = 5000;

// Most library text is ASCII; only the rest needs the Unicode case mapping.
std::string lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return to_lower_ascii(s);
  return to_lower_unicode(s);
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (auto piece : split_whitespace(query)) terms.push_back(lower(piece));
  return terms;
}

// Every term must occur somewhere in the text, in any order and also inside words. The terms must
// already be lower case, and an empty list would match everything.
bool matches(std::string_view text, const std::vector<std::string>& terms) {
  std::string l = lower(text);
  return std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return l.find(t) != std::string::npos; });
}

std::string strip_tags(const std::string& html) {
  // Byte-wise: the brackets are ASCII, so this is safe on UTF-8 and on broken bytes alike.
  static const RE2 tag("<[^>]+>", RE2::Latin1);
  std::string out = html;
  // A space replaces each tag so that the words on either side of it do not run together.
  RE2::GlobalReplace(&out, tag, " ");
  return out;
}

std::string tr_cached_title(Db& db, const std::string& title) {
  try {
    return tr_cache_get(db, tr_cache_key("zh-CN", title)).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

std::vector<std::optional<std::string>> stored_translations(Db& db, const std::string& episode_id) {
  try {
    auto blob = blob_get(db, episode_id, "zh");
    if (blob) return parse_string_list(*blob);
  } catch (const std::exception&) {
  }
  return {};
}

std::optional<ShowSearchHit> transcript_hit(Db& db, const Episode& e, const std::vector<std::string>& terms) {
  std::optional<Transcript> t;
  try {
    t = load_transcript_row(db, e.id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!t) return std::nullopt;
  // Paired with the segments by index; where the list is shorter or empty, the remaining lines are
  // searched in the original only.
  auto zh = stored_translations(db, e.id);
  for (size_t i = 0; i < t->segments.size(); ++i) {
    const Segment& seg = t->segments[i];
    std::string text = seg.text;
    // Joined before matching, so one term may be found in the original and another in its
    // translation.
    if (i < zh.size() && zh[i]) text += " " + *zh[i];
    if (matches(text, terms)) return ShowSearchHit{e, "transcript", search_snippet(text, terms.front()), seg.start};
  }
  return std::nullopt;
}

int field_rank(const std::string& field) { return field == "title" ? 0 : field == "notes" ? 1 : 2; }

}  // namespace

Json show_search_hit_json(const ShowSearchHit& hit) {
  Json j = Json::object();
  j["episode"] = episode_json(hit.episode);
  j["field"] = hit.field;
  j["snippet"] = hit.snippet;
  j["time"] = hit.time ? Json(*hit.time) : Json(nullptr);
  return j;
}

// Cuts a window around the first occurrence of term, which must be lower case, counting in
// characters so that none is split. In a 100-character text a match at 30 gives characters 5 to 74
// with an ellipsis at both ends; a match at 10 gives 0 to 54 with an ellipsis at the end only.
std::string search_snippet(std::string_view text, std::string_view term) {
  std::string collapsed;
  for (auto piece : split_whitespace(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed.append(piece);
  }
  // Byte offset of every character, and the end.
  std::vector<size_t> at;
  for (size_t i = 0; i < collapsed.size();) {
    at.push_back(i);
    next_char(collapsed, i);
  }
  const size_t n = at.size();
  // This extra entry keeps at[to] valid when the window reaches the text's end.
  at.push_back(collapsed.size());

  std::string l = lower(collapsed);
  size_t found = l.find(term);
  size_t p = found == std::string::npos ? 0 : char_count(std::string_view(l).substr(0, found));
  size_t from = p >= 25 ? p - 25 : 0;
  size_t to = std::min(p + 45, n);
  // Lower-casing can lengthen the text before the match (İ becomes two characters), so the
  // position may point past the text's end; the window stays inside it.
  from = std::min(from, to);

  std::string out;
  if (from > 0) out += "…";
  out.append(collapsed, at[from], at[to] - at[from]);
  if (to < n) out += "…";
  return out;
}

std::vector<ShowSearchHit> search_show_task(const std::string& db_path, const std::string& show_id,
                                            const std::string& query) {
  // Its own connection, used by this task alone: the library lock stays free meanwhile.
  auto db = Db::open(db_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  auto terms = query_terms(query);
  // With no terms, matches would accept each episode by its title.
  if (terms.empty()) return {};

  auto episodes = list_episodes_query(*db, show_id, kMaxEpisodes);
  std::map<std::string, std::string> notes;
  {
    Stmt st = db->prepare("SELECT id, notes FROM episodes WHERE show_id=?1 AND notes IS NOT NULL");
    st.bind(1, show_id);
    while (st.step()) notes.emplace(st.text(0), st.text(1));
  }

  std::vector<ShowSearchHit> hits;
  for (const Episode& e : episodes) {
    std::string title = e.title;
    if (std::string zh = tr_cached_title(*db, e.title); !zh.empty()) title += " " + zh;
    if (matches(title, terms)) {
      hits.push_back({e, "title", "", std::nullopt});
      continue;
    }
    if (auto it = notes.find(e.id); it != notes.end()) {
      std::string clean = strip_tags(it->second);
      if (matches(clean, terms)) {
        hits.push_back({e, "notes", search_snippet(clean, terms.front()), std::nullopt});
        continue;
      }
    }
    if (e.has_transcript)
      if (auto hit = transcript_hit(*db, e, terms)) hits.push_back(std::move(*hit));
  }
  // Title hits come first, then notes, then transcripts; the stable sort keeps the episodes'
  // listed order within each group.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ShowSearchHit& a, const ShowSearchHit& b) { return field_rank(a.field) < field_rank(b.field); });
  return hits;
}

}  // namespace vernair

namespace vernair::cmd {

Json search_show(AppHandle&, AppState& s, const std::string& show_id, const std::string& query) {
  std::string path = (s.data_dir / "vernair.db").string();
  auto task = runtime::spawn_blocking([path, show_id, query] { return search_show_task(path, show_id, query); });
  Json out = Json::array();
  for (const auto& hit : task.get()) out.push_back(show_search_hit_json(hit));
  return out;
}

}  // namespace vernair::cmd
