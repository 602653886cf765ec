#pragma once
// Wall-clock readings and date-times with a zone, as the logs write them.
#include <chrono>
#include <cstdint>
#include <string>

namespace brackwen {

// A wall-clock reading in UTC with microsecond resolution. No monotonic clock:
// durations are differences of two readings.
using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

WallTime wallNow();

// Milliseconds from start to end: the exact difference, converted once.
double elapsedMs(WallTime start, WallTime end);

struct DateTime {
  WallTime instant;
  int32_t offsetSeconds = 0;  // east of UTC
  std::string zone;           // abbreviation; empty: written as +HHMM / -HHMM

  static DateTime utc(WallTime t);
  static DateTime local(WallTime t);  // the process's time zone (TZ)
  static DateTime nowUtc() { return utc(wallNow()); }
  static DateTime nowLocal() { return local(wallNow()); }

  // "YYYY-MM-DD HH:MM:SS[.fraction] ZONE": trailing zeros of the fraction
  // dropped, no point when it is zero.
  std::string text() const;

  bool operator==(const DateTime&) const = default;
};

}  // namespace brackwen
