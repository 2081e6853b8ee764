/*
 * Runs SQLite statements and turns result codes other than success into DbError with SQLite's own
 * message. Db::prepare takes a statement out of the cache for as long as a Stmt holds it; the
 * Stmt's destructor resets it and hands it back through give_back. Each Stmt keeps a plain pointer
 * to its Db, so it must be gone before the Db is. Values are bound first, then step moves through
 * the rows, and the column readers look at the current row.
 */
#include "base/db.h"

#include <algorithm>

namespace vernair {

namespace {
constexpr size_t kCacheSize = 16;

std::string error_text(sqlite3* db) {
  const char* m = db ? sqlite3_errmsg(db) : "out of memory";
  return m ? m : "unknown database error";
}
}  // namespace

Stmt::~Stmt() {
  // A moved-from Stmt holds null, so the handle is returned or finalized just once.
  if (!s_) return;
  if (cached_) {
    sqlite3_reset(s_);
    // A reset keeps the bound values; without this the next borrower would inherit them for any
    // parameter it leaves unbound.
    sqlite3_clear_bindings(s_);
    db_->give_back(s_);
  } else {
    sqlite3_finalize(s_);
  }
}

static void check_bind(Db* db, int rc) {
  if (rc != SQLITE_OK) db->throw_error();
}

Stmt& Stmt::bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end before the
  // statement is stepped.
  check_bind(db_, sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind(int i, long long v) {
  check_bind(db_, sqlite3_bind_int64(s_, i, v));
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  check_bind(db_, sqlite3_bind_double(s_, i, v));
  return *this;
}
Stmt& Stmt::bind_null(int i) {
  check_bind(db_, sqlite3_bind_null(s_, i));
  return *this;
}
Stmt& Stmt::bind_blob(int i, std::string_view bytes) {
  check_bind(db_, sqlite3_bind_blob64(s_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->throw_error();
}

void Stmt::run() {
  while (step()) {
  }
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

std::string Stmt::text(int col) const {
  int t = sqlite3_column_type(s_, col);
  // SQLite would quietly convert a number to text, so the stored type is tested first. NULL throws
  // here too; opt_text is the reader for nullable columns.
  if (t != SQLITE_TEXT)
    throw DbError("Invalid column type " + std::string(t == SQLITE_NULL ? "Null" : t == SQLITE_INTEGER ? "Integer"
                                                           : t == SQLITE_FLOAT ? "Real" : "Blob") +
                  " at index: " + std::to_string(col) + ", name: " + sqlite3_column_name(s_, col));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // The explicit length keeps zero bytes inside the value.
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

// No type check here: SQLite converts, and NULL reads as 0. opt_int64 tells the two apart.
long long Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }
std::optional<long long> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
double Stmt::real(int col) const { return sqlite3_column_double(s_, col); }
std::optional<double> Stmt::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}

std::unique_ptr<Db> Db::open(const std::string& path, int flags) {
  // c_str() would end at the zero byte and open a file with a shorter name.
  if (path.find('\0') != std::string::npos) throw DbError("nul byte found in provided data at position: " + std::to_string(path.find('\0')));
#ifdef SQLITE_OPEN_EXRESCODE
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still yield a handle. Its message must be copied before the handle is
    // closed.
    std::string m = raw ? error_text(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    throw DbError(m);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  return std::unique_ptr<Db>(new Db(raw));
}

Db::~Db() {
  // Cached statements belong to the connection and are finalized before it is closed.
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

void Db::throw_error(const std::string& context) const {
  std::string m = error_text(db_);
  if (!context.empty()) m += context;
  throw DbError(m);
}

void Db::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied before sqlite3_free releases SQLite's buffer.
    std::string m = err ? err : error_text(db_);
    sqlite3_free(err);
    throw DbError(m);
  }
}

Stmt Db::prepare(const std::string& sql) {
  auto it = std::find_if(cache_.begin(), cache_.end(), [&](auto& e) { return e.first == sql; });
  if (it != cache_.end()) {
    sqlite3_stmt* s = it->second;
    // While lent out, the statement is not in the cache, so a nested prepare of the same text gets
    // its own handle instead of resetting this one.
    cache_.erase(it);
    return Stmt(this, s, true);
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
    throw_error();
  return Stmt(this, s, true);
}

Stmt Db::prepare_uncached(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
    throw_error();
  return Stmt(this, s, false);
}

void Db::give_back(sqlite3_stmt* s) {
  const char* sql = sqlite3_sql(s);
  cache_.emplace_front(sql ? sql : "", s);
  // The list runs from most to least recently returned. With 16 entries held, a further return
  // makes 17 and the last one is finalized.
  while (cache_.size() > kCacheSize) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

}  // namespace vernair
