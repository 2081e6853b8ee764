/*
 * Locates and opens the library database, then serves the small key-value stores inside it:
 * settings, per-episode blobs and cached translations. open_library has to run first, because its
 * schema batch creates the tables the getters and putters query. Functions that take a Db leave
 * locking to their caller, while the commands near the end reach the database through with_db and
 * turn a missing or unreadable row into JSON null. The cookie browser lives in process memory
 * under its own mutex, and set_settings refreshes it whenever settings are saved.
 */
#include "library/lib.h"

#include "library/search_index.h"
#include "net/net.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>

namespace vernair {

namespace fs = std::filesystem;

// An empty or relative XDG_DATA_HOME is skipped as if it were unset. With HOME=/home/a and no
// usable XDG value the result is /home/a/.local/share/ai.morvel.vernair. The path is only computed
// here; the folder is not created.
fs::path resolve_data_dir() {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw std::runtime_error("could not resolve the home folder");
    base = fs::path(home) / ".local/share";
  }
  return base / kAppId;
}

namespace {

// Pragmas first, then every table and index only where missing. `episodes` has no `deep`
// here: the migration adds it, so old and new libraries end with the same column order.
const char* kSchema = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA busy_timeout=5000;
CREATE TABLE IF NOT EXISTS shows (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  author TEXT,
  cover TEXT,
  feed_url TEXT NOT NULL,
  link TEXT,
  description TEXT,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS episodes (
  id TEXT PRIMARY KEY,
  show_id TEXT NOT NULL,
  guid TEXT NOT NULL,
  title TEXT NOT NULL,
  published INTEGER,
  duration REAL,
  audio_url TEXT,
  video_id TEXT,
  link TEXT,
  cover TEXT,
  notes TEXT,
  transcript_url TEXT,
  transcript_type TEXT,
  progress REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS episodes_show ON episodes(show_id, published DESC);
CREATE INDEX IF NOT EXISTS episodes_published ON episodes(published DESC);
CREATE TABLE IF NOT EXISTS transcripts (
  episode_id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  language TEXT NOT NULL,
  segments TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS blobs (
  episode_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (episode_id, kind)
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tr_cache (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS listens (
  day TEXT NOT NULL,
  hour INTEGER NOT NULL,
  episode_id TEXT NOT NULL,
  show_id TEXT NOT NULL,
  seconds REAL NOT NULL,
  translated INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, hour, episode_id)
);
)SQL";

// Guards g_cookie_browser. The getter copies the string out under a shared lock, so no reference
// to it outlives the lock.
std::shared_mutex g_cookie_mutex;
std::string g_cookie_browser;

}  // namespace

std::unique_ptr<Db> open_library(const fs::path& data_dir) {
  // The settings hold the proxy address with its password: only the user may read the
  // library. SQLite gives its journal files the mode of the database file.
  const fs::path file = data_dir / "vernair.db";
  // Creating the file before SQLite does gives it mode 0600 from its first moment; the fchmod
  // narrows a file that an earlier run left with wider rights. A failed open only skips this step,
  // and Db::open below still decides whether the library can be used.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  // Journal files left by an earlier run keep the mode they had, so they are narrowed as well.
  // lstat with S_ISREG passes over symbolic links, because chmod would change the link's target.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = file.string() + suffix;
    struct stat st{};
    if (::lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(side.c_str(), 0600);
  }
  auto db = Db::open(file.string(),
                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  db->exec(kSchema);
  search_schema_open(*db);
  long long has_deep = 0;
  {
    auto st = db->prepare_uncached("SELECT COUNT(*) FROM pragma_table_info('episodes') WHERE name='deep'");
    if (!st.step()) throw DbError("Query returned no rows");
    has_deep = st.int64(0);
  }
  if (has_deep == 0) {
    // One transaction: a failure between the two statements must not leave every old
    // close-reading episode flagged 0 for good.
    db->transaction([&] {
      // SQLite adds a NOT NULL column only with a non-null default, so existing rows first read 0
      // and the UPDATE then raises the matching ones to 1. On later starts the column exists and
      // neither statement runs again.
      db->exec("ALTER TABLE episodes ADD COLUMN deep INTEGER NOT NULL DEFAULT 0;"
               "UPDATE episodes SET deep=1 WHERE transcript_type='morvel';");
    });
  }
  // OR IGNORE leaves a row from an earlier start untouched. Episodes with show_id 'single' join to
  // this row, and the list queries filter on its kind.
  db->prepare_uncached(
        "INSERT OR IGNORE INTO shows(id,kind,title,feed_url,updated_at) VALUES('single','single','单独打开','',0)")
      .run();
  return db;
}

// A missing key gives nullopt while a stored empty text comes back as an empty string, so callers
// can tell the two apart.
std::optional<std::string> settings_get(Db& db, const std::string& key) {
  auto st = db.prepare("SELECT value FROM settings WHERE key=?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// The key is the table's primary key, which makes a second put replace the first instead of adding
// a row.
void settings_put(Db& db, const std::string& key, const std::string& value) {
  db.prepare("INSERT OR REPLACE INTO settings(key,value) VALUES(?1,?2)").bind(1, key).bind(2, value).run();
}

std::optional<std::string> blob_get(Db& db, const std::string& owner, const std::string& kind) {
  auto st = db.prepare("SELECT data FROM blobs WHERE episode_id=?1 AND kind=?2");
  st.bind(1, owner).bind(2, kind);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void blob_put(Db& db, const std::string& owner, const std::string& kind, const std::string& data) {
  auto write = [&] {
    db.prepare("INSERT OR REPLACE INTO blobs(episode_id,kind,data) VALUES(?1,?2,?3)")
        .bind(1, owner).bind(2, kind).bind(3, data).run();
  };
  if (kind != "zh") {
    write();
    return;
  }
  // A translation is part of the searchable text: the text it was indexed with is kept for
  // the background indexer, which re-indexes only the lines that changed.
  db.exec("SAVEPOINT blob_put");
  // A savepoint, unlike BEGIN, also works inside a transaction the caller already has open.
  try {
    // Must come before write(), while the row still holds the earlier translation.
    search_retire(db, owner);
    write();
    db.exec("RELEASE blob_put");
  } catch (...) {
    // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so RELEASE has to
    // follow. The raw call drops its own error code, which leaves the original exception as the
    // one that is rethrown.
    sqlite3_exec(db.raw(), "ROLLBACK TO blob_put; RELEASE blob_put;", nullptr, nullptr, nullptr);
    throw;
  }
  search_index_wake();
}

std::optional<std::string> tr_cache_get(Db& db, const std::string& key) {
  auto st = db.prepare("SELECT value FROM tr_cache WHERE key=?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void tr_cache_put(Db& db, const std::string& key, const std::string& value) {
  db.prepare("INSERT OR REPLACE INTO tr_cache(key,value) VALUES(?1,?2)").bind(1, key).bind(2, value).run();
}

std::string random_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // An id must never fail; the system's random device is the next best source.
    std::random_device rd;
    // The device may return more than eight bits; the cast keeps the lowest byte.
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  // The high half of byte 6 is the version: 0xAB becomes 0x4B. The top two bits of byte 8 are the
  // variant: 0xFF becomes 0xBF. The remaining 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += hex[b[i] >> 4];
    id += hex[b[i] & 15];
  }
  return id;
}

// A failed read is handled like a missing entry. If storing fails, the caller still gets an id,
// but a later call that finds nothing stored draws a different one.
std::string install_id(Db& db) {
  try {
    if (auto v = settings_get(db, "install")) return *v;
  } catch (const std::exception&) {
  }
  std::string id = random_uuid_v4();
  try {
    settings_put(db, "install", id);
  } catch (const std::exception&) {
  }
  return id;
}

std::string cookie_browser() {
  std::shared_lock g(g_cookie_mutex);
  return g_cookie_browser;
}

void set_cookie_browser(const std::string& browser) {
  std::unique_lock g(g_cookie_mutex);
  g_cookie_browser = browser;
}

// Entries without a string name and a string version are skipped one by one, so a bad entry
// doesn't cost the others. The order of the array is kept, and a configuration of another shape
// gives an empty list.
std::vector<YouTubeClient> youtube_clients_from_value(const Json& config) {
  std::vector<YouTubeClient> out;
  if (!config.is_object()) return out;
  auto it = config.find("youtubeClients");
  if (it == config.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto n = e.find("name"), v = e.find("version");
    if (n == e.end() || v == e.end() || !n->is_string() || !v->is_string()) continue;
    YouTubeClient c{n->get<std::string>(), v->get<std::string>(), std::nullopt};
    // A missing or unsuitable sdk leaves the field empty but still keeps the client.
    auto s = e.find("sdk");
    // Only a non-negative integer counts (not 30.0 or 3e1). Parsed text keeps such values
    // unsigned, but a value built in code may hold them signed.
    if (s != e.end() && s->is_number_integer() && (s->is_number_unsigned() || s->get<int64_t>() >= 0))
      c.sdk = static_cast<uint32_t>(s->get<uint64_t>() & 0xFFFFFFFFu);
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<Json> parse_json_text(const std::string& text) {
  Json v = parse_outside_json_or_discarded(text);
  // Discarded marks invalid text. The valid text `null` is not discarded and comes back as a JSON
  // null value.
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {
constexpr const char* kPageStorageKey = "page-storage";
constexpr size_t kPageStorageLimit = size_t{5} << 20;
}  // namespace

Json stored_page_storage(Db& db) {
  std::optional<std::string> text;
  try {
    text = settings_get(db, kPageStorageKey);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!text) return nullptr;
  auto v = parse_json_text(*text);
  // The object and contains tests must come first, since operator[] on a mutable object would
  // insert a missing member.
  if (!v || !v->is_object() || !v->contains("items") || !(*v)["items"].is_object()) return nullptr;
  return *v;
}

}  // namespace vernair

// ---- commands answered from the small stores ----
namespace vernair::cmd {

namespace {
// Generic objects the core writes back carry their members in ascending byte order.
nlohmann::json sorted_copy(const Json& v) {
  // Json keeps insertion order, while plain nlohmann::json stores objects in a std::map, so
  // parsing the text again sorts members at every depth: {"b":1,"a":2} becomes {"a":2,"b":1}. The
  // replace handler swaps invalid UTF-8 for a replacement character where the default would throw.
  return nlohmann::json::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}
}  // namespace

Json get_settings(AppHandle&, AppState& s) {
  auto row = s.with_db([](Db& db) { return settings_get(db, "app"); });
  if (!row) return nullptr;
  auto v = parse_json_text(*row);
  return v ? *v : Json(nullptr);
}

Json set_settings(AppHandle&, AppState& s, const Json& settings) {
  // A missing or non-string member reads as "", so saving settings without a browser clears the
  // one in memory.
  auto member = [&](const char* key) -> std::string {
    if (settings.is_object()) {
      auto it = settings.find(key);
      if (it != settings.end() && it->is_string()) return it->get<std::string>();
    }
    return "";
  };
  store_proxy(member("proxy"));
  // In effect before the database write below, and it stays in effect if that write throws.
  set_cookie_browser(member("ytCookiesBrowser"));
  std::string text = sorted_copy(settings).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  s.with_db([&](Db& db) { settings_put(db, "app", text); });
  return nullptr;
}

Json get_blob(AppHandle&, AppState& s, const std::string& episode_id, const std::string& kind) {
  auto v = s.with_db([&](Db& db) { return blob_get(db, episode_id, kind); });
  if (!v) return nullptr;
  return *v;
}

Json set_blob(AppHandle&, AppState& s, const std::string& episode_id, const std::string& kind, const std::string& data) {
  s.with_db([&](Db& db) { blob_put(db, episode_id, kind, data); });
  return nullptr;
}

Json set_page_storage(AppHandle&, AppState& s, const std::string& origin, const Json& items) {
  if (!items.is_object()) fail("页面数据格式不对");
  Json kept = Json::object();
  size_t size = 0;
  for (const auto& [k, v] : items.items()) {
    if (!v.is_string()) continue;
    // Counts bytes of keys and kept values: "ab" with "xyz" adds 5. Skipped values add nothing,
    // and a total of exactly 5,242,880 still passes.
    size += k.size() + v.get_ref<const std::string&>().size();
    kept[k] = v;
  }
  // Browsers give an origin about 5 MB; a copy larger than that is not the page's storage.
  if (size > kPageStorageLimit) fail("页面数据太大，没有保存");
  std::string text = dump_json(Json{{"origin", origin}, {"items", std::move(kept)}});
  s.with_db([&](Db& db) { settings_put(db, kPageStorageKey, text); });
  return nullptr;
}

Json cancel_job(AppHandle&, AppState& s, const std::string& id) {
  s.jobs.cancel(id);
  return nullptr;
}

}  // namespace vernair::cmd

namespace vernair::cmd {
Json set_menu_labels(AppHandle& app, const std::vector<std::string>& labels) {
  // Only the first label is used; an empty list leaves the menu as it is.
  if (!labels.empty()) app.set_settings_label(labels.front());
  return nullptr;
}
}  // namespace vernair::cmd
