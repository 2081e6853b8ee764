// A thin, checked wrapper around the one SQLite connection of the library.
// Every value is bound as a parameter; statement text never carries outside input.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vernair {

// A database failure; its text is what the user sees (SQLite's own message).
struct DbError : std::runtime_error {
  explicit DbError(const std::string& m) : std::runtime_error(m) {}
};

class Db;

// A prepared statement borrowed from the connection's cache; reset when it goes out of scope.
class Stmt {
 public:
  Stmt(Db* db, sqlite3_stmt* s, bool cached) : db_(db), s_(s), cached_(cached) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)), cached_(o.cached_) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int i, const std::string& v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, long long v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind_null(int i);
  // Bytes stored as a BLOB (a text bind would store them as TEXT).
  Stmt& bind_blob(int i, std::string_view bytes);
  template <class T> Stmt& bind(int i, const std::optional<T>& v) {
    if (v) return bind(i, *v);
    return bind_null(i);
  }

  // Steps once: true while a row is available, false when done. Errors throw DbError.
  bool step();
  // Runs to completion, ignoring rows.
  void run();

  bool is_null(int col) const;
  std::string text(int col) const;  // a non-text value (other than NULL) is a DbError
  std::optional<std::string> opt_text(int col) const;
  long long int64(int col) const;
  std::optional<long long> opt_int64(int col) const;
  double real(int col) const;
  std::optional<double> opt_real(int col) const;

 private:
  Db* db_;
  sqlite3_stmt* s_;
  bool cached_;
};

class Db {
 public:
  // Opens (creating when missing) with the given flags; 5 s busy time-out, extended codes on.
  static std::unique_ptr<Db> open(const std::string& path, int flags);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* raw() const { return db_; }
  // Runs a script of statements without parameters.
  void exec(const std::string& sql);
  // A statement from the cache (room for 16), or freshly prepared.
  Stmt prepare(const std::string& sql);
  // A statement that bypasses the cache.
  Stmt prepare_uncached(const std::string& sql);
  [[noreturn]] void throw_error(const std::string& context = {}) const;
  void give_back(sqlite3_stmt* s);
  long long changes() const { return sqlite3_changes64(db_); }

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT, rolling back on any exception.
  template <class F> auto transaction(F&& fn) {
    exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        exec("COMMIT");
      } else {
        auto r = fn();
        exec("COMMIT");
        return r;
      }
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;  // most recent first
};

}  // namespace vernair
