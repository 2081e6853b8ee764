// The listening log: seconds listened per local day, local hour and episode, and the rows
// the statistics view draws from.
#pragma once

#include "base/common.h"
#include "base/db.h"

#include <chrono>
#include <functional>
#include <string>

namespace vernair {

class Query;

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// Replaces the clock that log_listen reads (tests); an empty function restores the system's.
void set_listen_clock(SystemClock clock);

struct LocalHour {
  std::string day;  // "%Y-%m-%d" in the local time zone
  int hour = 0;     // 0 to 23, local
};
// The local day and hour of a moment, in the process's time zone (TZ, else the system's).
LocalHour local_day_hour(std::chrono::system_clock::time_point t);

// Adds up to 120 listened seconds to the row of (day, hour, episode); `translated` only ever
// raises the row's flag. Caller holds the database lock. Throws DbError.
void add_listen(Db& db, const LocalHour& at, const std::string& episode_id, const std::string& show_id,
                double seconds, bool translated);

// One statistics row: members in ascending byte order of their names. Throws DbError for a
// column of another storage class.
Json listening_row_json(const Query& row);

}  // namespace vernair
