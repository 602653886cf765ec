/*
 * Takes wall-clock readings, pairs them with a zone and writes them as text. The instant itself
 * stays in UTC; the offset is added only when text() splits it into calendar fields.
 */
#include "util/date_time.hpp"

#include <ctime>
#include <cstdio>

namespace brackwen {

WallTime wallNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

double elapsedMs(WallTime start, WallTime end) {
  return static_cast<double>((end - start).count()) / 1000.0;
}

DateTime DateTime::utc(WallTime t) { return DateTime{t, 0, "UTC"}; }

DateTime DateTime::local(WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  time_t tt = static_cast<time_t>(secs);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  DateTime d{t, static_cast<int32_t>(tmv.tm_gmtoff), tmv.tm_zone ? tmv.tm_zone : ""};
  // glibc gives a numeric name ("+03") for zones without an abbreviation;
  // those are written as an offset instead.
  if (!d.zone.empty() && (d.zone[0] == '+' || d.zone[0] == '-')) d.zone.clear();
  return d;
}

std::string DateTime::text() const {
  auto micros = instant.time_since_epoch().count() + int64_t{offsetSeconds} * 1000000;
  // Rounds down before 1970 too, so that frac is never negative: micros = -1 gives secs = -1 and
  // frac = 999999.
  int64_t secs = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
  int64_t frac = micros - secs * 1000000;
  time_t tt = static_cast<time_t>(secs);
  struct tm tmv {};
  // The offset is already in the seconds, so the UTC split yields the local fields.
  gmtime_r(&tt, &tmv);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // Six padded digits keep the place value: 1500 microseconds become "001500", then "0015".
    std::snprintf(f, sizeof f, "%06lld", static_cast<long long>(frac));
    std::string digits = f;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += ' ';
  if (!zone.empty()) {
    out += zone;
  } else {
    int off = offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of -12600 seconds is written as "-0330".
    std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

}  // namespace brackwen
