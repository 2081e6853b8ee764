// A read statement whose column readers check SQLite's storage class: a record built from a
// row must fail loudly when a column holds a value of another kind, not read it as 0 or "".
#pragma once

#include "base/db.h"

#include <optional>
#include <string>
#include <string_view>

namespace vernair {

class Query {
 public:
  Query(Db& db, const std::string& sql);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int i, std::string_view v);
  Query& bind(int i, long long v);

  // True while a row is available; errors throw DbError.
  bool step();

  bool is_null(int col) const;
  std::string text(int col) const;                 // TEXT only
  std::optional<std::string> opt_text(int col) const;  // NULL or TEXT
  long long integer(int col) const;                // INTEGER only
  std::optional<long long> opt_integer(int col) const;
  double real(int col) const;                      // REAL or INTEGER
  std::optional<double> opt_real(int col) const;
  // INTEGER read as a flag: true when non-zero.
  bool flag(int col) const { return integer(col) != 0; }

 private:
  [[noreturn]] void wrong_type(int col) const;

  Db& db_;
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace vernair
