#include "library/search_index.h"

#include "base/common.h"
#include "library/lib.h"
#include "library/library_text.h"
#include "base/runtime.h"
#include "library/transcript.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace vernair {

const char* const kSearchSchema = R"SQL(
CREATE TABLE IF NOT EXISTS search_docs (
  doc INTEGER PRIMARY KEY AUTOINCREMENT,
  episode_id TEXT NOT NULL UNIQUE,
  current INTEGER NOT NULL DEFAULT 0,
  indexed INTEGER NOT NULL DEFAULT 0,
  gen INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS search_line_tables (
  doc INTEGER PRIMARY KEY,
  lines BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS search_retired (
  doc INTEGER PRIMARY KEY,
  segments TEXT,
  zh TEXT
);
CREATE VIRTUAL TABLE IF NOT EXISTS search_blocks USING fts5(tokens, content='', detail=none, columnsize=0, tokenize='ascii');
CREATE TRIGGER IF NOT EXISTS search_retire_transcript_insert AFTER INSERT ON transcripts BEGIN
  UPDATE search_docs SET current=0, gen=gen+1 WHERE episode_id=new.episode_id; END;
CREATE TRIGGER IF NOT EXISTS search_retire_transcript_update AFTER UPDATE ON transcripts BEGIN
  INSERT OR IGNORE INTO search_retired(doc, segments, zh) SELECT doc, old.segments,
    (SELECT data FROM blobs WHERE episode_id=old.episode_id AND kind='zh')
    FROM search_docs WHERE episode_id=old.episode_id AND current=1;
  UPDATE search_docs SET current=0, gen=gen+1 WHERE episode_id IN (old.episode_id, new.episode_id); END;
CREATE TRIGGER IF NOT EXISTS search_retire_transcript_delete AFTER DELETE ON transcripts BEGIN
  INSERT OR IGNORE INTO search_retired(doc, segments, zh) SELECT doc, old.segments,
    (SELECT data FROM blobs WHERE episode_id=old.episode_id AND kind='zh')
    FROM search_docs WHERE episode_id=old.episode_id AND current=1;
  UPDATE search_docs SET current=0, gen=gen+1 WHERE episode_id=old.episode_id; END;
CREATE TRIGGER IF NOT EXISTS search_retire_zh_insert AFTER INSERT ON blobs WHEN new.kind='zh' BEGIN
  UPDATE search_docs SET current=0, gen=gen+1 WHERE episode_id=new.episode_id; END;
CREATE TRIGGER IF NOT EXISTS search_retire_zh_update AFTER UPDATE ON blobs WHEN old.kind='zh' OR new.kind='zh' BEGIN
  INSERT OR IGNORE INTO search_retired(doc, segments, zh) SELECT doc,
    (SELECT segments FROM transcripts WHERE episode_id=old.episode_id), old.data
    FROM search_docs WHERE old.kind='zh' AND episode_id=old.episode_id AND current=1;
  UPDATE search_docs SET current=0, gen=gen+1 WHERE episode_id IN (old.episode_id, new.episode_id); END;
CREATE TRIGGER IF NOT EXISTS search_retire_zh_delete AFTER DELETE ON blobs WHEN old.kind='zh' BEGIN
  INSERT OR IGNORE INTO search_retired(doc, segments, zh) SELECT doc,
    (SELECT segments FROM transcripts WHERE episode_id=old.episode_id), old.data
    FROM search_docs WHERE episode_id=old.episode_id AND current=1;
  UPDATE search_docs SET current=0, gen=gen+1 WHERE episode_id=old.episode_id; END;
)SQL";

namespace {

constexpr long long kMaxDoc = (1LL << kSearchDocBits) - 1, kMaxIndex = (1LL << 30) - 1;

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

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// What an episode's searchable text is made from, read under the lock.
struct Snapshot {
  std::string episode_id;
  std::optional<long long> doc, gen;
  bool current = false, indexed = false;
  bool has_transcript = false;
  std::string segments;  // the stored JSON texts
  std::optional<std::string> zh;
  bool retired = false;  // the text as it was indexed, to take its rows out
  std::optional<std::string> old_segments, old_zh;
};

// The lines' texts: the segments and their translations.
struct Parts {
  std::vector<std::string> seg;
  std::vector<std::optional<std::string>> zh;
};

struct Row {
  long long block;
  std::string tokens;
};

// The index rows to take out and put in, and the new line table; computed without the lock.
struct Plan {
  bool drop = false;   // no transcript: the episode leaves the index
  bool usable = true;  // false when the text cannot be located in its stored form
  std::vector<Row> remove, add;
  std::string lines;
};

// The texts as the search reads them. An unreadable transcript has no lines, and anything
// but a list of texts and nulls counts as no translation.
Parts read_parts(const std::optional<std::string>& segments, const std::optional<std::string>& zh,
                 std::vector<Segment>* segs_out = nullptr, std::vector<TextSpan>* seg_spans = nullptr,
                 std::vector<TextSpan>* zh_spans = nullptr) {
  Parts p;
  std::vector<Segment> segs;
  if (segments) {
    try {
      segs = parse_segments(*segments, seg_spans);
    } catch (const std::exception&) {
      segs.clear();
      if (seg_spans) seg_spans->clear();
    }
  }
  for (const Segment& s : segs) p.seg.push_back(s.text);
  if (zh) {
    try {
      p.zh = parse_string_list(*zh, zh_spans);
    } catch (const std::exception&) {
      p.zh.clear();
      if (zh_spans) zh_spans->clear();
    }
  }
  if (segs_out) *segs_out = std::move(segs);
  return p;
}

std::optional<std::string> part_text(const Parts& p, size_t idx, int part) {
  if (part == 0) return idx < p.seg.size() ? std::optional<std::string>(p.seg[idx]) : std::nullopt;
  if (idx >= p.seg.size() || idx >= p.zh.size()) return std::nullopt;
  return p.zh[idx];
}

// The texts of a block of lines: each segment and its translation.
std::vector<std::optional<std::string>> block_texts(const Parts& p, size_t block) {
  std::vector<std::optional<std::string>> out;
  for (size_t i = block * kSearchBlockLines; i < (block + 1) * kSearchBlockLines; ++i)
    for (int part = 0; part < 2; ++part) out.push_back(part_text(p, i, part));
  return out;
}

// The pieces of every text of a block, each once.
std::string tokens_of(const std::vector<std::optional<std::string>>& texts) {
  std::string joined;
  for (const auto& t : texts)
    if (t) {
      // White space between the lines: no piece spans two of them.
      if (!joined.empty()) joined += '\n';
      joined += *t;
    }
  return joined.empty() ? std::string() : search_line_tokens(search_lower(joined));
}

Plan make_plan(const Snapshot& s) {
  Plan plan;
  if (!s.has_transcript) {
    plan.drop = true;
  } else {
    std::vector<Segment> segs;
    std::vector<TextSpan> seg_spans, zh_spans;
    Parts now = read_parts(s.segments, s.zh, &segs, &seg_spans, &zh_spans);
    if (segs.size() > static_cast<size_t>(kMaxIndex)) plan.usable = false;
    // Where every text lies in the stored JSON: the search reads the lines from there.
    uint64_t seg_end = 0, zh_end = 0;
    for (size_t i = 0; plan.usable && i < segs.size(); ++i) {
      const TextSpan span = seg_spans[i];
      if (json_string_literal(std::string_view(s.segments).substr(span.off, span.len)) != segs[i].text) {
        plan.usable = false;
        break;
      }
      double start = segs[i].start;
      char raw[sizeof start];
      std::memcpy(raw, &start, sizeof start);
      plan.lines.append(raw, sizeof raw);
      put_varint(plan.lines, span.off - seg_end);
      put_varint(plan.lines, span.len);
      seg_end = span.off + span.len;
      const std::optional<std::string>& tr = i < now.zh.size() ? now.zh[i] : std::nullopt;
      if (!tr) {
        put_varint(plan.lines, 0);
        continue;
      }
      const TextSpan z = zh_spans[i];
      if (json_string_literal(std::string_view(*s.zh).substr(z.off, z.len)) != *tr) {
        plan.usable = false;
        break;
      }
      put_varint(plan.lines, z.len + 1ULL);
      put_varint(plan.lines, z.off - zh_end);
      zh_end = z.off + z.len;
    }
    if (!plan.usable) return plan;
    // Rows whose text is unchanged stay; the others are taken out and put in again.
    Parts old;
    if (s.retired && s.indexed) old = read_parts(s.old_segments, s.old_zh);
    const size_t blocks = (std::max(old.seg.size(), now.seg.size()) + kSearchBlockLines - 1) / kSearchBlockLines;
    for (size_t b = 0; b < blocks; ++b) {
      auto before = block_texts(old, b), after = block_texts(now, b);
      if (before == after) continue;
      const long long block = static_cast<long long>(b);
      if (std::string t = tokens_of(before); !t.empty()) plan.remove.push_back({block, std::move(t)});
      if (std::string t = tokens_of(after); !t.empty()) plan.add.push_back({block, std::move(t)});
    }
    return plan;
  }
  if (s.retired && s.indexed) {
    Parts old = read_parts(s.old_segments, s.old_zh);
    for (size_t b = 0; b * kSearchBlockLines < old.seg.size(); ++b)
      if (std::string t = tokens_of(block_texts(old, b)); !t.empty()) plan.remove.push_back({static_cast<long long>(b), std::move(t)});
  }
  return plan;
}

Snapshot read_snapshot(Db& db, const std::string& episode_id) {
  Snapshot s;
  s.episode_id = episode_id;
  {
    auto st = db.prepare("SELECT doc, gen, indexed, current FROM search_docs WHERE episode_id=?1");
    st.bind(1, episode_id);
    if (st.step()) {
      s.doc = st.int64(0);
      s.gen = st.int64(1);
      s.indexed = st.int64(2) == 1;
      s.current = st.int64(3) == 1;
    }
  }
  {
    auto st = db.prepare("SELECT segments FROM transcripts WHERE episode_id=?1");
    st.bind(1, episode_id);
    if (st.step()) {
      s.has_transcript = true;
      s.segments = st.opt_text(0).value_or("");
    }
  }
  try {
    s.zh = blob_get(db, episode_id, "zh");
  } catch (const DbError&) {
  }
  if (s.doc) {
    auto st = db.prepare("SELECT segments, zh FROM search_retired WHERE doc=?1");
    st.bind(1, *s.doc);
    if (st.step()) {
      s.retired = true;
      s.old_segments = st.opt_text(0);
      s.old_zh = st.opt_text(1);
    }
  }
  return s;
}

long long row_id(long long doc, long long block) { return (block << kSearchDocBits) | doc; }

void fts_row(Db& db, long long id, const std::string& tokens, bool remove) {
  if (remove)
    db.prepare("INSERT INTO search_blocks(search_blocks, rowid, tokens) VALUES('delete', ?1, ?2)").bind(1, id).bind(2, tokens).run();
  else
    db.prepare("INSERT INTO search_blocks(rowid, tokens) VALUES(?1, ?2)").bind(1, id).bind(2, tokens).run();
}

void drop_doc(Db& db, long long doc) {
  db.prepare("DELETE FROM search_docs WHERE doc=?1").bind(1, doc).run();
  db.prepare("DELETE FROM search_line_tables WHERE doc=?1").bind(1, doc).run();
}

long long new_doc(Db& db, const std::string& episode_id) {
  db.prepare("INSERT INTO search_docs(episode_id, current) VALUES(?1, 0)").bind(1, episode_id).run();
  return sqlite3_last_insert_rowid(db.raw());
}

// Writes a plan in steps, each a hold of the lock of its own. Between steps the episode stays
// stale (the search reads its transcript), its rows marked as there but of no known text: a
// writer that changes it meanwhile ends the plan, and the next one gives it a fresh number.
class Applier {
 public:
  Applier(const Snapshot& s, const Plan& plan) : s_(s), plan_(plan) {}

  // One step of at most `rows` index rows; false when the episode changed since the
  // snapshot (plan it again). done() tells when nothing is left.
  bool step(Db& db, size_t rows) {
    bool ok = false;
    in_savepoint(db, [&] { ok = started_ ? go_on(db, rows) : start(db, rows); });
    return ok;
  }
  bool done() const { return done_; }

 private:
  std::pair<std::optional<long long>, std::optional<long long>> now(Db& db) const {
    auto st = db.prepare("SELECT doc, gen FROM search_docs WHERE episode_id=?1");
    st.bind(1, s_.episode_id);
    if (!st.step()) return {std::nullopt, std::nullopt};
    return {st.int64(0), st.int64(1)};
  }

  bool start(Db& db, size_t rows) {
    if (now(db) != std::make_pair(s_.doc, s_.gen)) return false;
    started_ = true;
    // Where the lines cannot be found in their stored form the episode stays stale (with
    // the text its rows were made from) and is searched in its transcript.
    if (!plan_.usable) {
      done_ = true;
      return true;
    }
    // Rows of a text that changed behind the writers cannot be taken out: they stay under a
    // document number no episode has any more.
    const bool known = !s_.indexed || s_.retired;
    if (s_.doc && s_.indexed && s_.retired) old_doc_ = *s_.doc;
    if (s_.doc) db.prepare("DELETE FROM search_retired WHERE doc=?1").bind(1, *s_.doc).run();
    if (plan_.drop) {
      doc_ = s_.doc.value_or(-1);
    } else if (!s_.doc) {
      doc_ = new_doc(db, s_.episode_id);
    } else if (!known) {
      drop_doc(db, *s_.doc);
      doc_ = new_doc(db, s_.episode_id);
    } else {
      doc_ = *s_.doc;
    }
    if (doc_ < 0) {
      done_ = true;
      return true;
    }
    // Beyond what a row id holds (only a fresh number, without rows, can be) the episode
    // stays stale and is searched in its transcript.
    if (doc_ > kMaxDoc) {
      done_ = true;
      return true;
    }
    db.prepare("UPDATE search_docs SET current=0, indexed=1 WHERE doc=?1").bind(1, doc_).run();
    gen_ = now(db).second.value_or(0);
    return write(db, rows);
  }

  bool go_on(Db& db, size_t rows) {
    if (now(db) != std::make_pair(std::optional<long long>(doc_), std::optional<long long>(gen_))) return false;
    return write(db, rows);
  }

  bool write(Db& db, size_t rows) {
    const size_t total = (old_doc_ ? plan_.remove.size() : 0) + plan_.add.size();
    for (size_t n = 0; next_ < total && n < rows; ++n, ++next_) {
      const size_t removes = old_doc_ ? plan_.remove.size() : 0;
      if (next_ < removes) {
        const Row& r = plan_.remove[next_];
        fts_row(db, row_id(*old_doc_, r.block), r.tokens, true);
      } else {
        const Row& r = plan_.add[next_ - removes];
        fts_row(db, row_id(doc_, r.block), r.tokens, false);
      }
    }
    if (next_ < total) return true;
    done_ = true;
    if (plan_.drop) {
      drop_doc(db, doc_);
      return true;
    }
    db.prepare("UPDATE search_docs SET current=1 WHERE doc=?1").bind(1, doc_).run();
    // Apart from the documents: a search reads every document of the show, and only the line
    // tables of the episodes it looks into.
    db.prepare("INSERT OR REPLACE INTO search_line_tables(doc, lines) VALUES(?1, ?2)").bind(1, doc_).bind_blob(2, plan_.lines).run();
    return true;
  }

  const Snapshot& s_;
  const Plan& plan_;
  bool started_ = false, done_ = false;
  std::optional<long long> old_doc_;
  long long doc_ = -1, gen_ = 0;
  size_t next_ = 0;
};

// Index rows written in one hold of the lock by the background indexer.
constexpr size_t kRowsPerHold = 16;

// Pages of the index merged in one hold: FTS5 merges only in these steps (its own merging at
// commit is off), so no hold does more than this much of it. After a large catch-up the
// segments are merged further, to about the index's smallest size.
constexpr int kMergePages = 32, kMergedAfter = 50;

// Pages in the write-ahead log after which the indexer copies them into the library, after
// letting go of the lock (below the 1,000 at which a commit on the main connection would).
constexpr int kCheckpointFrames = 500;

// The background indexer: one per process, for the state that started it.
std::mutex g_index_mutex;
std::weak_ptr<AppState> g_index_state;
bool g_index_running = false, g_index_again = false;
double g_longest_hold_ms = 0;
size_t g_holds = 0, g_long_holds = 0;

// The indexer's own connection to the library. It writes under the library lock like every
// other writer, but copies the write-ahead log into the library (a checkpoint: megabytes
// written and waited for on the disk) itself, without the lock; a commit on a connection with
// the default setting would do it while the lock is held.
class IndexDb {
 public:
  explicit IndexDb(AppState& s) : s_(s) {
    const std::string file = s.with_db([](Db& db) {
      const char* f = sqlite3_db_filename(db.raw(), "main");
      return std::string(f ? f : "");
    });
    if (file.empty()) return;  // a library in memory: the main connection does it all
    try {
      own_ = Db::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      own_->exec("PRAGMA synchronous=NORMAL");
      sqlite3_wal_hook(own_->raw(), &IndexDb::note_frames, this);
    } catch (const DbError&) {
      own_.reset();
    }
  }

  // Runs fn under the library lock, noting how long the lock was held; then, without the
  // lock, a checkpoint when the log has grown.
  template <class F> auto held(F&& fn) {
    struct After {
      IndexDb& self;
      ~After() {
        self.checkpoint();
        // A moment without the lock, so a command waiting for it gets it before the next hold.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    } after{*this};
    std::lock_guard<std::mutex> g(s_.db_mutex);
    const auto t0 = std::chrono::steady_clock::now();
    struct Note {
      std::chrono::steady_clock::time_point t0;
      ~Note() {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::lock_guard lk(g_index_mutex);
        g_longest_hold_ms = std::max(g_longest_hold_ms, ms);
        ++g_holds;
        if (ms > 50) ++g_long_holds;
      }
    } note{t0};
    return fn(own_ ? *own_ : *s_.db);
  }

 private:
  static int note_frames(void* self, sqlite3*, const char*, int frames) {
    static_cast<IndexDb*>(self)->frames_ = frames;
    return SQLITE_OK;
  }

  void checkpoint() {
    if (!own_ || frames_ < kCheckpointFrames) return;
    frames_ = 0;
    // Passive: it copies what no reader still needs and waits for nobody.
    sqlite3_wal_checkpoint_v2(own_->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  AppState& s_;
  std::unique_ptr<Db> own_;
  int frames_ = 0;
};

// One step of merging the index, at most `pages` pages; negative merges levels with fewer
// segments than FTS5's usual four too. False when there was nothing to merge.
bool merge_step(Db& db, int pages) {
  const long long before = sqlite3_total_changes64(db.raw());
  db.prepare("INSERT INTO search_blocks(search_blocks, rank) VALUES('merge', ?1)").bind(1, pages).run();
  return sqlite3_total_changes64(db.raw()) - before > 1;
}

void run_index(std::weak_ptr<AppState> weak) {
  std::unique_ptr<IndexDb> conn;
  try {
    if (auto s = weak.lock()) conn = std::make_unique<IndexDb>(*s);
  } catch (const std::exception&) {
  }
  size_t indexed = 0;
  for (;;) {
    std::vector<std::string> pending;
    try {
      auto s = weak.lock();
      if (!s || !conn) break;
      pending = conn->held([](Db& db) { return search_index_pending(db); });
    } catch (const std::exception&) {
      break;
    }
    for (const std::string& id : pending) {
      // Up to three tries when a writer changes the episode between the read and the write.
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto s = weak.lock();
        if (!s) break;
        try {
          // The lock is held to read the texts and to write the rows; the pieces are cut
          // without it, so every other command gets its turn in between.
          Snapshot snap = conn->held([&](Db& db) { return read_snapshot(db, id); });
          if (snap.current) break;
          Plan plan = make_plan(snap);
          Applier applier(snap, plan);
          bool ok = true;
          while (ok && !applier.done()) {
            ok = conn->held([&](Db& db) { return db.transaction([&] { return applier.step(db, kRowsPerHold); }); });
            // Every level of the index is kept under four segments as it grows.
            while (conn->held([](Db& db) { return db.transaction([&] { return merge_step(db, kMergePages); }); })) {
            }
          }
          if (ok) {
            ++indexed;
            break;
          }
        } catch (const std::exception&) {
          break;  // left stale: searched in its transcript, tried again later
        }
      }
    }
    {
      std::lock_guard lk(g_index_mutex);
      if (g_index_again) {
        g_index_again = false;
        continue;
      }
    }
    // Many episodes indexed at once leave several segments per level, each with its own copy
    // of the pieces' names: merging them takes the index to about its smallest size.
    if (indexed >= static_cast<size_t>(kMergedAfter)) {
      indexed = 0;
      try {
        for (;;) {
          auto s = weak.lock();
          if (!s) break;
          const bool more = conn->held([](Db& db) { return db.transaction([&] { return merge_step(db, -kMergePages); }); });
          if (!more) break;
          std::lock_guard lk(g_index_mutex);
          if (g_index_again) break;  // a write came: index it first
        }
      } catch (const std::exception&) {
      }
      std::lock_guard lk(g_index_mutex);
      if (g_index_again) {
        g_index_again = false;
        continue;
      }
    }
    break;
  }
  conn.reset();
  std::lock_guard lk(g_index_mutex);
  g_index_running = false;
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

void search_schema_open(Db& db) {
  // Earlier forms (`search_fts`: first with a copy of every line beside the index, then with
  // rows of their own for the segments and the translations of a block) go, and the
  // background indexer builds the text again.
  bool old_form = false;
  {
    auto st = db.prepare_uncached("SELECT 1 FROM sqlite_master WHERE name IN ('search_fts', 'search_lines')");
    old_form = st.step();
  }
  if (old_form)
    db.transaction([&] {
      db.exec(
          "DROP TRIGGER IF EXISTS search_stale_transcript_insert; DROP TRIGGER IF EXISTS search_stale_transcript_update;"
          "DROP TRIGGER IF EXISTS search_stale_transcript_delete; DROP TRIGGER IF EXISTS search_stale_zh_insert;"
          "DROP TRIGGER IF EXISTS search_stale_zh_update; DROP TRIGGER IF EXISTS search_stale_zh_delete;"
          "DROP TABLE IF EXISTS search_fts; DROP TABLE IF EXISTS search_lines; DROP TABLE IF EXISTS search_docs;"
          "DROP TABLE IF EXISTS search_retired; DROP TABLE IF EXISTS search_line_tables;");
    });
  db.exec(kSearchSchema);
  // FTS5 merges segments at commit by an amount that grows with the index, under the lock;
  // the background indexer merges them in bounded steps instead.
  bool merging = true;
  {
    auto st = db.prepare_uncached("SELECT 1 FROM search_blocks_config WHERE k='automerge' AND v=0");
    merging = !st.step();
  }
  if (merging) db.exec("INSERT INTO search_blocks(search_blocks, rank) VALUES('automerge', 0)");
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

void search_retire(Db& db, const std::string& episode_id) {
  // Keeps the text as it was indexed: the indexer takes its rows out with it.
  db.prepare(
        "INSERT OR IGNORE INTO search_retired(doc, segments, zh) SELECT d.doc, t.segments, b.data FROM search_docs d "
        "LEFT JOIN transcripts t ON t.episode_id=d.episode_id LEFT JOIN blobs b ON b.episode_id=d.episode_id AND b.kind='zh' "
        "WHERE d.episode_id=?1 AND d.current=1")
      .bind(1, episode_id).run();
  db.prepare("UPDATE search_docs SET current=0, gen=gen+1 WHERE episode_id=?1").bind(1, episode_id).run();
}

void search_index_episode(Db& db, const std::string& episode_id) {
  in_savepoint(db, [&] {
    if (search_text_current(db, episode_id)) return;
    Snapshot snap = read_snapshot(db, episode_id);
    Plan plan = make_plan(snap);
    Applier applier(snap, plan);
    while (!applier.done() && applier.step(db, SIZE_MAX)) {
    }
  });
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

void search_index_wake() {
  std::weak_ptr<AppState> weak;
  {
    std::lock_guard lk(g_index_mutex);
    if (g_index_state.expired()) return;
    if (g_index_running) {
      g_index_again = true;
      return;
    }
    g_index_running = true;
    weak = g_index_state;
  }
  runtime::post_blocking([weak] { run_index(weak); });
}

SearchIndexState search_index_state() {
  std::lock_guard lk(g_index_mutex);
  return {g_index_running, g_longest_hold_ms, g_holds, g_long_holds};
}

void start_search_index_catch_up(const std::shared_ptr<AppState>& state) {
  {
    std::lock_guard lk(g_index_mutex);
    g_index_state = state;
  }
  search_index_wake();
}

}  // namespace vernair
