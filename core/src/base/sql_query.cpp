/*
 * Carries one SQLite statement from compilation to release. The constructor prepares the SQL,
 * bind() fills its parameters, and each successful step() gives a row for the column readers.
 * Those check the stored type before reading and end in wrong_type() on a mismatch. The Db is held
 * by reference, so it must outlive the Query.
 */
#include "base/sql_query.h"

namespace vernair {

Query::Query(Db& db, const std::string& sql) : db_(db) {
  if (sqlite3_prepare_v2(db.raw(), sql.c_str(), static_cast<int>(sql.size()), &s_, nullptr) != SQLITE_OK) {
    // A constructor that throws gets no destructor call, so the statement is released here;
    // sqlite3_finalize ignores null.
    sqlite3_finalize(s_);
    s_ = nullptr;
    db.throw_error();
  }
}

Query::~Query() { sqlite3_finalize(s_); }

Query& Query::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before step(). Parameters
  // count from 1, columns from 0.
  if (sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) db_.throw_error();
  return *this;
}

Query& Query::bind(int i, long long v) {
  if (sqlite3_bind_int64(s_, i, v) != SQLITE_OK) db_.throw_error();
  return *this;
}

bool Query::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.throw_error();
}

void Query::wrong_type(int col) const {
  int t = sqlite3_column_type(s_, col);
  const char* kind = t == SQLITE_NULL ? "Null" : t == SQLITE_INTEGER ? "Integer" : t == SQLITE_FLOAT ? "Real" : t == SQLITE_TEXT ? "Text" : "Blob";
  const char* name = sqlite3_column_name(s_, col);
  throw DbError(std::string("Invalid column type ") + kind + " at index: " + std::to_string(col) +
                ", name: " + (name ? name : ""));
}

bool Query::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

std::string Query::text(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_TEXT) wrong_type(col);
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // The length comes from SQLite, so embedded zero bytes do not cut the text; asked after
  // sqlite3_column_text, it counts UTF-8 bytes.
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

std::optional<std::string> Query::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

long long Query::integer(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) wrong_type(col);
  return sqlite3_column_int64(s_, col);
}

std::optional<long long> Query::opt_integer(int col) const {
  if (is_null(col)) return std::nullopt;
  return integer(col);
}

double Query::real(int col) const {
  int t = sqlite3_column_type(s_, col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) wrong_type(col);
  return sqlite3_column_double(s_, col);
}

std::optional<double> Query::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}

}  // namespace vernair
