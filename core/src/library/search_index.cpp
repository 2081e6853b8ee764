#include "library/search_index.h"

#include "base/common.h"
#include "library/lib.h"
#include "library/library_text.h"
#include "base/runtime.h"
#include "library/transcript.h"

#include <algorithm>

namespace vernair {

const char* const kSearchSchema = R"SQL(
CREATE TABLE IF NOT EXISTS search_docs (
  doc INTEGER PRIMARY KEY,
  episode_id TEXT NOT NULL UNIQUE,
  current INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS search_lines (
  doc INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  start REAL NOT NULL,
  seg TEXT NOT NULL,
  zh TEXT,
  PRIMARY KEY (doc, idx)
) WITHOUT ROWID;
CREATE VIRTUAL TABLE IF NOT EXISTS search_fts USING fts5(tokens, content='', detail=none, columnsize=0, tokenize='ascii');
CREATE TRIGGER IF NOT EXISTS search_stale_transcript_insert AFTER INSERT ON transcripts BEGIN
  UPDATE search_docs SET current=0 WHERE episode_id=new.episode_id; END;
CREATE TRIGGER IF NOT EXISTS search_stale_transcript_update AFTER UPDATE ON transcripts BEGIN
  UPDATE search_docs SET current=0 WHERE episode_id IN (old.episode_id, new.episode_id); END;
CREATE TRIGGER IF NOT EXISTS search_stale_transcript_delete AFTER DELETE ON transcripts BEGIN
  UPDATE search_docs SET current=0 WHERE episode_id=old.episode_id; END;
CREATE TRIGGER IF NOT EXISTS search_stale_zh_insert AFTER INSERT ON blobs WHEN new.kind='zh' BEGIN
  UPDATE search_docs SET current=0 WHERE episode_id=new.episode_id; END;
CREATE TRIGGER IF NOT EXISTS search_stale_zh_update AFTER UPDATE ON blobs WHEN old.kind='zh' OR new.kind='zh' BEGIN
  UPDATE search_docs SET current=0 WHERE episode_id IN (old.episode_id, new.episode_id); END;
CREATE TRIGGER IF NOT EXISTS search_stale_zh_delete AFTER DELETE ON blobs WHEN old.kind='zh' BEGIN
  UPDATE search_docs SET current=0 WHERE episode_id=old.episode_id; END;
)SQL";

namespace {

constexpr long long kMaxDoc = (1LL << kSearchDocBits) - 1, kMaxIndex = (1LL << 30) - 1;

long long line_id(long long doc, long long idx) { return (idx << kSearchDocBits) | doc; }

// Runs fn in a savepoint: it commits with the caller's transaction, or alone in autocommit.
template <class F> void in_savepoint(Db& db, F&& fn) {
  db.exec("SAVEPOINT search_text");
  try {
    fn();
    db.exec("RELEASE search_text");
  } catch (...) {
    sqlite3_exec(db.raw(), "ROLLBACK TO search_text; RELEASE search_text;", nullptr, nullptr, nullptr);
    throw;
  }
}

void append_hex(std::string& out, std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string joined_text(const std::string& seg, const std::optional<std::string>& zh) {
  return zh ? seg + " " + *zh : seg;
}

std::optional<long long> doc_of(Db& db, const std::string& episode_id) {
  auto st = db.prepare("SELECT doc FROM search_docs WHERE episode_id=?1");
  st.bind(1, episode_id);
  if (!st.step()) return std::nullopt;
  return st.int64(0);
}

long long ensure_doc(Db& db, const std::string& episode_id) {
  db.prepare("INSERT OR IGNORE INTO search_docs(episode_id, current) VALUES(?1, 0)").bind(1, episode_id).run();
  return *doc_of(db, episode_id);
}

void index_line(Db& db, long long id, const std::string& text, bool remove) {
  std::string tokens = search_line_tokens(search_lower(text));
  if (tokens.empty()) return;  // such a line was never indexed
  if (remove)
    db.prepare("INSERT INTO search_fts(search_fts, rowid, tokens) VALUES('delete', ?1, ?2)").bind(1, id).bind(2, tokens).run();
  else
    db.prepare("INSERT INTO search_fts(rowid, tokens) VALUES(?1, ?2)").bind(1, id).bind(2, tokens).run();
}

void clear_lines(Db& db, long long doc) {
  struct Old {
    long long idx;
    std::string text;
  };
  std::vector<Old> old;
  {
    auto st = db.prepare("SELECT idx, seg, zh FROM search_lines WHERE doc=?1");
    st.bind(1, doc);
    while (st.step()) old.push_back({st.int64(0), joined_text(st.text(1), st.opt_text(2))});
  }
  for (const Old& o : old) index_line(db, line_id(doc, o.idx), o.text, true);
  db.prepare("DELETE FROM search_lines WHERE doc=?1").bind(1, doc).run();
}

void write_lines(Db& db, const std::string& episode_id, const std::vector<Segment>& segments,
                 const std::vector<std::optional<std::string>>& zh) {
  const long long doc = ensure_doc(db, episode_id);
  clear_lines(db, doc);
  // Beyond what a line id holds, the episode stays stale and is searched in its transcript.
  if (doc > kMaxDoc || segments.size() > static_cast<size_t>(kMaxIndex)) {
    db.prepare("UPDATE search_docs SET current=0 WHERE doc=?1").bind(1, doc).run();
    return;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const long long idx = static_cast<long long>(i);
    std::optional<std::string> tr = i < zh.size() ? zh[i] : std::nullopt;
    db.prepare("INSERT INTO search_lines(doc, idx, start, seg, zh) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, doc).bind(2, idx).bind(3, segments[i].start).bind(4, segments[i].text).bind(5, tr).run();
    index_line(db, line_id(doc, idx), joined_text(segments[i].text, tr), false);
  }
  db.prepare("UPDATE search_docs SET current=1 WHERE doc=?1").bind(1, doc).run();
}

void drop_doc(Db& db, const std::string& episode_id) {
  auto doc = doc_of(db, episode_id);
  if (!doc) return;
  clear_lines(db, *doc);
  db.prepare("DELETE FROM search_docs WHERE doc=?1").bind(1, *doc).run();
}

// The translation list as the search reads it: anything but an array of texts and nulls
// counts as none.
std::vector<std::optional<std::string>> translations(const std::optional<std::string>& data) {
  if (!data) return {};
  try {
    return parse_string_list(*data);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string search_lower(std::string_view s) { return ascii(s) ? to_lower_ascii(s) : to_lower_unicode(s); }

std::string search_line_tokens(std::string_view low) {
  // Every piece starting at each character: up to three characters, up to white space.
  std::vector<std::string_view> grams;
  grams.reserve(low.size() * 3);
  size_t ends[3];  // byte ends of the next characters
  for (size_t i = 0; i < low.size();) {
    size_t j = i, n = 0;
    bool all_ascii = true;
    while (n < 3 && j < low.size()) {
      size_t before = j;
      if (is_unicode_space(next_char(low, j))) break;
      all_ascii = all_ascii && j - before == 1 && static_cast<unsigned char>(low[before]) < 0x80;
      ends[n++] = j;
    }
    for (size_t len = 1; len <= n; ++len) {
      // Three-character pieces only where they are ASCII: the others are nearly all
      // distinct and would double the index; their two-character pieces stand in.
      if (len == 3 && !all_ascii) continue;
      grams.push_back(low.substr(i, ends[len - 1] - i));
    }
    next_char(low, i);
  }
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  std::string out;
  out.reserve(grams.size() * 8);
  for (std::string_view g : grams) {
    if (!out.empty()) out += ' ';
    append_hex(out, g);
  }
  return out;
}

std::vector<std::string> search_term_tokens(std::string_view term) {
  std::vector<size_t> at;
  for (size_t i = 0; i < term.size();) {
    at.push_back(i);
    next_char(term, i);
  }
  const size_t n = at.size();
  at.push_back(term.size());
  std::vector<std::string_view> grams;
  if (n <= 2) {
    grams.push_back(term);
  } else {
    for (size_t i = 0; i + 3 <= n; ++i) {
      std::string_view tri = term.substr(at[i], at[i + 3] - at[i]);
      if (ascii(tri)) {
        grams.push_back(tri);
      } else {
        grams.push_back(term.substr(at[i], at[i + 2] - at[i]));
        grams.push_back(term.substr(at[i + 1], at[i + 3] - at[i + 1]));
      }
    }
  }
  std::vector<std::string> tokens;
  for (std::string_view g : grams) {
    std::string hex;
    append_hex(hex, g);
    if (std::find(tokens.begin(), tokens.end(), hex) == tokens.end()) tokens.push_back(std::move(hex));
  }
  return tokens;
}

bool search_text_current(Db& db, const std::string& episode_id) {
  try {
    auto st = db.prepare("SELECT current FROM search_docs WHERE episode_id=?1");
    st.bind(1, episode_id);
    return st.step() && st.int64(0) == 1;
  } catch (const std::exception&) {
    return false;
  }
}

void search_index_lines(Db& db, const std::string& episode_id, const std::vector<Segment>& segments) {
  // A failed index leaves the episode stale (the triggers saw the write): the search then
  // reads its transcript, and the next start indexes it again.
  try {
    in_savepoint(db, [&] { write_lines(db, episode_id, segments, {}); });
  } catch (const std::exception&) {
  }
}

void search_index_episode(Db& db, const std::string& episode_id) {
  in_savepoint(db, [&] {
    std::optional<Transcript> t;
    bool readable = true;
    try {
      t = load_transcript_row(db, episode_id);
    } catch (const JsonError&) {
      readable = false;  // searched as a transcript without lines, as the search reads it
    }
    if (!t && readable) {
      drop_doc(db, episode_id);
      return;
    }
    std::optional<std::string> zh;
    try {
      zh = blob_get(db, episode_id, "zh");
    } catch (const DbError&) {
    }
    write_lines(db, episode_id, t ? t->segments : std::vector<Segment>{}, translations(zh));
  });
}

void search_index_translation(Db& db, const std::string& episode_id, const std::string& zh_data, bool was_current) {
  try {
    in_savepoint(db, [&] {
      auto doc = doc_of(db, episode_id);
      if (!was_current || !doc) {
        search_index_episode(db, episode_id);
        return;
      }
      const auto list = translations(zh_data);
      struct Line {
        long long idx;
        std::string seg;
        std::optional<std::string> zh;
      };
      std::vector<Line> lines;
      {
        auto st = db.prepare("SELECT idx, seg, zh FROM search_lines WHERE doc=?1");
        st.bind(1, *doc);
        while (st.step()) lines.push_back({st.int64(0), st.text(1), st.opt_text(2)});
      }
      // The interface stores the list again after every few translated lines: only the
      // lines that changed are indexed again.
      for (const Line& l : lines) {
        const size_t i = static_cast<size_t>(l.idx);
        std::optional<std::string> now = i < list.size() ? list[i] : std::nullopt;
        if (now == l.zh) continue;
        const long long id = line_id(*doc, l.idx);
        index_line(db, id, joined_text(l.seg, l.zh), true);
        db.prepare("UPDATE search_lines SET zh=?3 WHERE doc=?1 AND idx=?2").bind(1, *doc).bind(2, l.idx).bind(3, now).run();
        index_line(db, id, joined_text(l.seg, now), false);
      }
      db.prepare("UPDATE search_docs SET current=1 WHERE doc=?1").bind(1, *doc).run();
    });
  } catch (const std::exception&) {
  }
}

std::vector<std::string> search_index_pending(Db& db) {
  std::vector<std::string> ids;
  auto st = db.prepare(
      "SELECT t.episode_id FROM transcripts t LEFT JOIN search_docs d ON d.episode_id=t.episode_id "
      "WHERE d.current IS NOT 1 "
      "UNION ALL SELECT d.episode_id FROM search_docs d WHERE NOT EXISTS "
      "(SELECT 1 FROM transcripts t WHERE t.episode_id=d.episode_id)");
  while (st.step()) ids.push_back(st.text(0));
  return ids;
}

void start_search_index_catch_up(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  runtime::post_blocking([weak] {
    std::vector<std::string> pending;
    try {
      auto s = weak.lock();
      if (!s) return;
      pending = s->with_db([](Db& db) { return search_index_pending(db); });
    } catch (const std::exception&) {
      return;
    }
    for (const std::string& id : pending) {
      auto s = weak.lock();
      if (!s) return;
      try {
        // One episode per hold of the lock: every other command gets its turn between.
        s->with_db([&](Db& db) { db.transaction([&] { search_index_episode(db, id); }); });
      } catch (const std::exception&) {
        // Left stale: searched in its transcript, tried again at the next start.
      }
    }
  });
}

}  // namespace vernair
