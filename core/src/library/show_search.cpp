#include "library/show_search.h"

#include "base/commands.h"
#include "library/lib.h"
#include "library/library_text.h"
#include "base/model.h"
#include "base/runtime.h"
#include "library/transcript.h"
#include "library/search_index.h"


#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace vernair {

namespace {

constexpr long long kMaxEpisodes = 5000;

std::string lower(std::string_view s) { return search_lower(s); }

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (auto piece : split_whitespace(query)) terms.push_back(lower(piece));
  return terms;
}

bool matches(std::string_view text, const std::vector<std::string>& terms) {
  std::string l = lower(text);
  return std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return l.find(t) != std::string::npos; });
}

std::string strip_tags(const std::string& html) {
  // Every run from a '<' to the next '>' with something between becomes one space.
  // Byte-wise: the brackets are ASCII, so this is safe on UTF-8 and on broken bytes alike.
  std::string out;
  out.reserve(html.size());
  for (size_t i = 0; i < html.size();) {
    const size_t lt = html.find('<', i);
    if (lt == std::string::npos) {
      out.append(html, i, std::string::npos);
      break;
    }
    const size_t gt = html.find('>', lt + 1);
    if (gt == std::string::npos) {  // no tag from here on
      out.append(html, i, std::string::npos);
      break;
    }
    if (gt == lt + 1) {  // "<>" holds nothing: kept
      out.append(html, i, gt + 1 - i);
    } else {
      out.append(html, i, lt - i);
      out += ' ';
    }
    i = gt + 1;
  }
  return out;
}

std::string tr_cached_title(Db& db, const std::string& title) {
  try {
    return tr_cache_get(db, tr_cache_key("zh-CN", title)).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

// Reading a stored transcript (a JSON text) costs far more than scanning its bytes, so an
// episode is read only when every term can occur in its raw texts. The scan must never rule
// out a line that matches; it is used only where that holds:
//  - the term's characters appear verbatim in the stored JSON and lower-case to themselves
//    from no other character: ASCII other than the quote, backslash, slash and controls
//    (which JSON may escape), and characters without case (CJK among them) except U+0307
//    (part of the lower case of İ) and U+FFFD (what broken bytes read as);
//  - the raw text holds no backslash-u escape, nor İ (U+0130) or the Kelvin sign (U+212A), the only
//    characters outside ASCII whose lower case holds ASCII letters.
// An occurrence of such a term in a lower-cased line then comes from the same characters, in
// ASCII-lower-cased form, in the raw text.
bool scannable_term(std::string_view term) {
  for (size_t i = 0; i < term.size();) {
    char32_t c = next_char(term, i);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '/') return false;
    } else if (c == 0x307 || c == 0xFFFD || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED)) {
      return false;
    }
  }
  return true;
}

bool scannable_raw(std::string_view raw) {
  return raw.find("\\u") == std::string_view::npos && raw.find("\xC4\xB0") == std::string_view::npos &&
         raw.find("\xE2\x84\xAA") == std::string_view::npos;
}

void ascii_lower_into(std::string_view raw, std::string& out) {
  out.resize(raw.size());
  const char* src = raw.data();
  char* dst = out.data();
  const size_t n = raw.size();
  size_t i = 0;
  // Eight bytes at a time: a byte gets 0x20 added when it lies in 'A'..'Z' (bytes of 0x80
  // and above are left alone, so UTF-8 sequences stay intact).
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, src + i, 8);
    uint64_t low7 = x & ~kHigh;
    uint64_t from_a = low7 + (0x80 - 'A') * kOnes;      // high bit: byte >= 'A'
    uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kOnes;  // high bit: byte > 'Z'
    uint64_t upper = (from_a ^ past_z) & ~x & kHigh;
    x |= upper >> 2;
    std::memcpy(dst + i, &x, 8);
  }
  for (; i < n; ++i) {
    char c = src[i];
    dst[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
}

bool contains(const std::string& hay, const std::string& needle) {
  return memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// Whether some line could match; false only when one term occurs in neither raw text.
bool may_match(std::string_view segments, const std::optional<std::string>& zh, const std::vector<std::string>& terms,
               bool terms_scannable) {
  if (!terms_scannable || !scannable_raw(segments) || (zh && !scannable_raw(*zh))) return true;
  thread_local std::string lower_segments, lower_zh;
  ascii_lower_into(segments, lower_segments);
  ascii_lower_into(zh ? std::string_view(*zh) : std::string_view(), lower_zh);
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return contains(lower_segments, t) || contains(lower_zh, t); });
}

std::optional<ShowSearchHit> transcript_hit(Db& db, const Episode& e, const std::vector<std::string>& terms,
                                            bool terms_scannable) {
  // The segments text is looked at where SQLite holds it: transcripts are large, and most
  // are ruled out without a copy.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.raw(), "SELECT segments FROM transcripts WHERE episode_id=?1", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(st, sqlite3_finalize);
  sqlite3_bind_text(st, 1, e.id.data(), static_cast<int>(e.id.size()), SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_type(st, 0) != SQLITE_TEXT) return std::nullopt;
  const auto* stored = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  std::string_view raw(stored ? stored : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  std::optional<std::string> zh_raw;
  try {
    zh_raw = blob_get(db, e.id, "zh");
  } catch (const std::exception&) {
  }
  if (!may_match(raw, zh_raw, terms, terms_scannable)) return std::nullopt;
  owner.reset();

  std::optional<Transcript> t;
  try {
    t = load_transcript_row(db, e.id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!t) return std::nullopt;
  const std::vector<Segment>& segments = t->segments;
  std::vector<std::optional<std::string>> zh;
  if (zh_raw) {
    try {
      zh = parse_string_list(*zh_raw);
    } catch (const std::exception&) {
    }
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& seg = segments[i];
    std::string text = seg.text;
    if (i < zh.size() && zh[i]) text += " " + *zh[i];
    if (matches(text, terms)) return ShowSearchHit{e, "transcript", search_snippet(text, terms.front()), seg.start};
  }
  return std::nullopt;
}

// An episode's lines as its searchable text locates them in the stored transcript and
// translation: only the lines the index names are read, through incremental blob reads, and
// the line table only as far as those lines.
class LineReader {
 public:
  explicit LineReader(Db& db) : db_(db) {}
  ~LineReader() {
    for (sqlite3_blob* h : {table_blob_, seg_, zh_})
      if (h) sqlite3_blob_close(h);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  struct Line {
    double start = 0;
    std::string text;  // the segment, and its translation after a space
  };

  // Where an episode's texts are: its document and the rows of its transcript and translation.
  struct Rows {
    long long doc;
    std::optional<long long> segments, zh;
  };

  // Makes the episode the one read; false when its line table cannot be read.
  bool open(const Rows& rows) {
    if (rows.doc == doc_) return ok_;
    doc_ = rows.doc;
    rows_ = rows;
    ok_ = false;
    table_.clear();
    raw_.clear();
    at_ = seg_end_ = zh_end_ = 0;
    seg_at_ = zh_at_ = false;
    if (!reopen(table_blob_, "search_line_tables", "lines", rows.doc)) return false;
    size_ = static_cast<size_t>(sqlite3_blob_bytes(table_blob_));
    ok_ = true;
    return true;
  }

  // Whether the open episode has a line `idx`; false too when its line table is broken
  // (failed() then tells).
  bool has(long long idx) {
    if (!ok_ || idx < 0) return false;
    while (ok_ && static_cast<size_t>(idx) >= table_.size() && at_ < size_) parse_next();
    return ok_ && static_cast<size_t>(idx) < table_.size();
  }
  bool failed() const { return !ok_; }

  // Line `idx` of the open episode; none when it cannot be read where the table says (the
  // caller then reads the transcript).
  std::optional<Line> line(long long idx) {
    if (!has(idx)) return std::nullopt;
    const Entry e = table_[static_cast<size_t>(idx)];
    Line out;
    out.start = e.start;
    auto seg = read(seg_, seg_at_, "transcripts", "segments", rows_.segments, e.seg_off, e.seg_len);
    if (!seg) return std::nullopt;
    out.text = std::move(*seg);
    if (e.zh_len) {
      auto zh = read(zh_, zh_at_, "blobs", "data", rows_.zh, e.zh_off, e.zh_len);
      if (!zh) return std::nullopt;
      out.text += ' ';
      out.text += *zh;
    }
    return out;
  }

 private:
  struct Entry {
    double start;
    uint64_t seg_off, seg_len, zh_off, zh_len;
  };

  // Bytes of the line table read at a time: some 80 lines.
  static constexpr size_t kChunk = 2048;

  static bool varint(std::string_view in, size_t& at, uint64_t& v) {
    v = 0;
    for (int shift = 0; at < in.size() && shift < 64; shift += 7) {
      const auto b = static_cast<unsigned char>(in[at++]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return true;
    }
    return false;
  }

  // Reads the next entry of the line table, loading more of it as needed.
  void parse_next() {
    // The longest entry: the start and four varints.
    constexpr size_t kLongest = sizeof(double) + 4 * 10;
    const size_t loaded = raw_.size(), want = std::min(size_, std::max(at_ + kLongest, loaded));
    if (want > loaded) {
      const size_t more = std::min(size_ - loaded, std::max(kChunk, want - loaded));
      raw_.resize(loaded + more);
      if (sqlite3_blob_read(table_blob_, raw_.data() + loaded, static_cast<int>(more), static_cast<int>(loaded)) != SQLITE_OK) {
        ok_ = false;
        return;
      }
    }
    const std::string_view in(raw_);
    size_t at = at_;
    Entry e{};
    uint64_t zh = 0, gap = 0;
    if (in.size() - at < sizeof e.start) {
      ok_ = false;
      return;
    }
    std::memcpy(&e.start, in.data() + at, sizeof e.start);
    at += sizeof e.start;
    if (!varint(in, at, gap) || !varint(in, at, e.seg_len) || !varint(in, at, zh)) {
      ok_ = false;
      return;
    }
    e.seg_off = seg_end_ + gap;
    seg_end_ = e.seg_off + e.seg_len;
    if (zh) {
      e.zh_len = zh - 1;
      if (!varint(in, at, gap)) {
        ok_ = false;
        return;
      }
      e.zh_off = zh_end_ + gap;
      zh_end_ = e.zh_off + e.zh_len;
    }
    at_ = at;
    table_.push_back(e);
  }

  bool reopen(sqlite3_blob*& handle, const char* table, const char* column, sqlite3_int64 row) {
    if (handle && sqlite3_blob_reopen(handle, row) == SQLITE_OK) return true;
    if (handle) {
      sqlite3_blob_close(handle);
      handle = nullptr;
    }
    return sqlite3_blob_open(db_.raw(), "main", table, column, row, 0, &handle) == SQLITE_OK;
  }

  // The text at `off` of the episode's stored transcript or translation, its handle moved to
  // the row on the first read.
  std::optional<std::string> read(sqlite3_blob*& handle, bool& at_row, const char* table, const char* column,
                                  const std::optional<long long>& row, uint64_t off, uint64_t len) {
    if (!row) return std::nullopt;
    if (!at_row) {
      if (!reopen(handle, table, column, *row)) return std::nullopt;
      at_row = true;
    }
    if (off + len > static_cast<uint64_t>(sqlite3_blob_bytes(handle)) || len > (1u << 30)) return std::nullopt;
    buf_.resize(len);
    if (sqlite3_blob_read(handle, buf_.data(), static_cast<int>(len), static_cast<int>(off)) != SQLITE_OK) return std::nullopt;
    return json_string_literal(buf_);
  }

  Db& db_;
  long long doc_ = -1;
  Rows rows_{};
  bool ok_ = false;
  std::vector<Entry> table_;
  std::string raw_;  // the line table's bytes read so far
  size_t size_ = 0, at_ = 0;
  uint64_t seg_end_ = 0, zh_end_ = 0;
  bool seg_at_ = false, zh_at_ = false;  // whether the handle is at the episode's row
  std::string buf_;
  sqlite3_blob* table_blob_ = nullptr;
  sqlite3_blob* seg_ = nullptr;
  sqlite3_blob* zh_ = nullptr;
};

// The blocks (of one episode each) whose rows hold every piece of every term, in row order.
class BlockRows {
 public:
  BlockRows(Db& db, const std::vector<std::string>& terms)
      : st_(db.prepare_uncached("SELECT rowid FROM search_blocks WHERE search_blocks MATCH ?1")) {
    // Pieces written in hex: whatever the user typed (quotes, *, NEAR, -, :, brackets)
    // never reads as query syntax, and the query is a bound parameter.
    std::string match;
    for (const std::string& term : terms)
      for (const std::string& token : search_term_tokens(term)) {
        if (!match.empty()) match += ' ';
        match += token;
      }
    st_.bind(1, match);
  }
  // The next block; none at the end.
  std::optional<long long> next() { return st_.step() ? std::optional<long long>(st_.int64(0)) : std::nullopt; }

 private:
  Stmt st_;
};

// Transcript hits from the searchable text, for the candidates (episode list positions)
// whose text is current; the others are added to `unindexed`. A block of lines is a
// candidate when its row holds every piece of every term (a term holds no white space, so
// it lies in a segment or in its translation, whose pieces the row holds); the first line of
// an episode's candidates (in segment order) that really holds every term is its hit. False
// when the index cannot be read: the caller then reads every candidate's transcript.
bool indexed_hits(Db& db, const std::string& show_id, const std::vector<Episode>& episodes,
                  const std::vector<size_t>& candidates, const std::vector<std::string>& terms,
                  std::map<size_t, ShowSearchHit>& found, std::vector<size_t>& unindexed) {
  std::unordered_map<long long, std::pair<size_t, LineReader::Rows>> wanted;  // document -> episode list position
  std::vector<size_t> rest;
  if (candidates.empty()) return true;
  try {
    std::unordered_map<std::string, LineReader::Rows> docs;
    {
      Stmt st = db.prepare(
          "SELECT d.episode_id, d.doc, t.rowid, b.rowid FROM search_docs d JOIN episodes e ON e.id=d.episode_id "
          "LEFT JOIN transcripts t ON t.episode_id=d.episode_id "
          "LEFT JOIN blobs b ON b.episode_id=d.episode_id AND b.kind='zh' WHERE e.show_id=?1 AND d.current=1");
      st.bind(1, show_id);
      while (st.step()) docs.emplace(st.text(0), LineReader::Rows{st.int64(1), st.opt_int64(2), st.opt_int64(3)});
    }
    for (size_t at : candidates) {
      auto it = docs.find(episodes[at].id);
      if (it == docs.end())
        rest.push_back(at);
      else
        wanted.emplace(it->second.doc, std::make_pair(at, it->second));
    }
    if (!wanted.empty()) {
      BlockRows blocks(db, terms);
      LineReader reader(db);
      std::vector<char> done(episodes.size());
      size_t open = wanted.size();
      while (open > 0) {
        const std::optional<long long> next = blocks.next();
        if (!next) break;
        const long long block = *next;
        const long long doc = block & ((1LL << kSearchDocBits) - 1);
        auto it = wanted.find(doc);
        if (it == wanted.end() || done[it->second.first]) continue;
        const size_t at = it->second.first;
        const long long first = (block >> kSearchDocBits) * kSearchBlockLines;
        reader.open(it->second.second);
        for (long long idx = first; idx < first + kSearchBlockLines && !done[at]; ++idx) {
          const bool there = reader.has(idx);
          if (!there && !reader.failed()) break;  // past the episode's last line
          auto text = there ? reader.line(idx) : std::nullopt;
          if (!text) {
            // Not where the line table says: this episode is read from its transcript.
            rest.push_back(at);
            done[at] = 1;
            --open;
          } else if (matches(text->text, terms)) {
            found.emplace(at, ShowSearchHit{episodes[at], "transcript", search_snippet(text->text, terms.front()), text->start});
            done[at] = 1;
            --open;
          }
        }
      }
    }
  } catch (const DbError&) {
    return false;
  }
  unindexed.insert(unindexed.end(), rest.begin(), rest.end());
  return true;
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

namespace {

std::vector<ShowSearchHit> search(const std::string& db_path, const std::string& show_id, const std::string& query,
                                  bool use_index) {
  // Its own connection, used by this task alone: the library lock stays free meanwhile.
  auto db = Db::open(db_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  auto terms = query_terms(query);
  if (terms.empty()) return {};
  // One read transaction: the episodes, the searchable text and the transcripts are seen as
  // of one moment, whatever the main connection writes meanwhile.
  db->exec("BEGIN");

  auto episodes = list_episodes_query(*db, show_id, kMaxEpisodes);
  std::map<std::string, std::string> notes;
  {
    Stmt st = db->prepare("SELECT id, notes FROM episodes WHERE show_id=?1 AND notes IS NOT NULL");
    st.bind(1, show_id);
    while (st.step()) notes.emplace(st.text(0), st.text(1));
  }

  // Per episode position: its title or notes hit, or whether its transcript is to be looked at.
  std::map<size_t, ShowSearchHit> found;
  std::vector<size_t> transcripts;
  for (size_t at = 0; at < episodes.size(); ++at) {
    const Episode& e = episodes[at];
    std::string title = e.title;
    if (std::string zh = tr_cached_title(*db, e.title); !zh.empty()) title += " " + zh;
    if (matches(title, terms)) {
      found.emplace(at, ShowSearchHit{e, "title", "", std::nullopt});
      continue;
    }
    if (auto it = notes.find(e.id); it != notes.end()) {
      std::string clean = strip_tags(it->second);
      if (matches(clean, terms)) {
        found.emplace(at, ShowSearchHit{e, "notes", search_snippet(clean, terms.front()), std::nullopt});
        continue;
      }
    }
    if (e.has_transcript) transcripts.push_back(at);
  }

  std::vector<size_t> unindexed;
  if (!use_index || !indexed_hits(*db, show_id, episodes, transcripts, terms, found, unindexed)) unindexed = transcripts;
  const bool terms_scannable = std::all_of(terms.begin(), terms.end(), [](const std::string& t) { return scannable_term(t); });
  for (size_t at : unindexed)
    if (auto hit = transcript_hit(*db, episodes[at], terms, terms_scannable)) found.emplace(at, std::move(*hit));

  std::vector<ShowSearchHit> hits;
  for (auto& [at, hit] : found) hits.push_back(std::move(hit));
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ShowSearchHit& a, const ShowSearchHit& b) { return field_rank(a.field) < field_rank(b.field); });
  return hits;
}

}  // namespace

std::vector<ShowSearchHit> search_show_task(const std::string& db_path, const std::string& show_id,
                                            const std::string& query) {
  return search(db_path, show_id, query, true);
}

std::vector<ShowSearchHit> search_show_scan(const std::string& db_path, const std::string& show_id,
                                            const std::string& query) {
  return search(db_path, show_id, query, false);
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
