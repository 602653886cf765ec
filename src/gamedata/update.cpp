/*
 * Refreshes the on-disk data-file cache when its success stamp is missing, unreadable, a day old
 * or from another user agent. A run takes the lock without waiting, reads the success stamp and
 * then the attempt stamp, and returns early if either is recent enough. Otherwise it writes the
 * attempt stamp, downloads, and writes the success stamp last, so that one stands only for a run
 * whose every step finished. Showing and reading a stamp must agree on one text form, since a
 * stamp that does not parse counts as absent.
 */
#include "util/errors.hpp"
#include "gamedata/update.hpp"

#include <cstdio>
#include <mutex>

#include "gamedata/cache_files.hpp"
#include "gamedata/faxbot.hpp"
#include "gamedata/semirares.hpp"
#include "gamedata/spoilers.hpp"
#include "util/output.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

std::mutex updateLock;

// On a non-digit, out keeps the digits read so far, so it means something only after true.
bool digitsAt(std::string_view s, size_t p, size_t n, int& out) {
  if (p + n > s.size()) return false;
  out = 0;
  for (size_t i = p; i < p + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.fraction] UTC" at the start of s; the length read, or 0.
size_t readUtcTime(std::string_view s, WallTime& out) {
  int y, mo, d, h, mi, sec;
  // The size test comes before the first s[4], so a short text gives 0 instead of a read past its
  // end.
  if (!digitsAt(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || s[10] != ' ' || !digitsAt(s, 11, 2, h) || s[13] != ':' || !digitsAt(s, 14, 2, mi) ||
      s[16] != ':' || !digitsAt(s, 17, 2, sec))
    return 0;
  using namespace std::chrono;
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() turns down days the calendar lacks, such as 2023-02-30.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return 0;
  size_t p = 19;
  int64_t micros = 0;
  if (p < s.size() && s[p] == '.') {
    size_t digits = 0;
    // The scale is the worth of the next digit: ".5" gives 500000 and ".000123" gives 123. After
    // six digits it reaches 0, so later ones are cut, not rounded.
    int64_t scale = 100000;
    for (++p; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p, ++digits) {
      micros += (s[p] - '0') * scale;
      scale /= 10;
    }
    if (digits == 0 || digits > 12) return 0;
  }
  if (s.substr(p, 4) != " UTC") return 0;
  out = time_point_cast<microseconds>(sys_days{date}) + hours{h} + minutes{mi} + seconds{sec} +
        microseconds{micros};
  return p + 4;
}

// The attempt that blocked the last skipped run, so that the runs every page
// request starts say it once, not once a page. Guarded by updateLock.
std::optional<std::pair<std::string, WallTime>> reportedBlockingAttempt;

void reportBlockedAttempt(const std::string& cacheDir, WallTime attempt) {
  auto key = std::make_pair(cacheDir, attempt);
  // Only the latest pair is kept, so a newer attempt or another directory is reported again.
  if (reportedBlockingAttempt == key) return;
  reportedBlockingAttempt = key;
  auto shown = [](WallTime t) { return DateTime::utc(std::chrono::floor<std::chrono::seconds>(t)).text(); };
  printLine("Data files not updated: the last attempt, at " + shown(attempt) + ", failed; the next try comes at " +
            shown(attempt + std::chrono::seconds(kAttemptBlockSeconds)) + ". Remove " + cacheDir + "/" +
            kLastAttemptFile + " to try at once.");
}

// The stamp file, when it is there and holds one stamp.
std::optional<UpdateStamp> readStampFile(const std::string& cacheDir, const char* name) {
  auto text = readCacheFile(cacheDir, name);
  if (!text) return std::nullopt;
  return readUpdateStamp(*text);
}

}  // namespace

std::string showUpdateStamp(const UpdateStamp& stamp) {
  return vt::show(std::make_pair(stamp.agent, DateTime::utc(stamp.time)));
}

std::optional<UpdateStamp> readUpdateStamp(std::string_view text) {
  vt::Reader r(text);
  UpdateStamp stamp;
  if (!r.eat('(') || !r.text(stamp.agent) || !r.eat(',')) return std::nullopt;
  // The time has no quotes, so readUtcTime parses it from the reader's position, and the reader is
  // then moved past the length it returns.
  size_t n = readUtcTime(text.substr(r.pos()), stamp.time);
  if (n == 0) return std::nullopt;
  r.seek(r.pos() + n);
  if (!r.eat(')') || !r.atEnd()) return std::nullopt;
  return stamp;
}

std::string showAge(std::chrono::microseconds age) {
  int64_t us = age.count();
  std::string out;
  // Subtracting from unsigned zero is defined even for the smallest int64_t, whose plain negation
  // would overflow.
  uint64_t magnitude = us < 0 ? uint64_t(0) - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  if (us < 0) out += '-';
  out += std::to_string(magnitude / 1000000);
  if (uint64_t frac = magnitude % 1000000) {
    char buf[8];
    // The padding keeps leading zeros: 1050000 microseconds leave 50000, printed as "050000" and
    // trimmed to "05", giving "1.05s". As frac is not zero, the trimming stops at some digit.
    std::snprintf(buf, sizeof buf, "%06llu", static_cast<unsigned long long>(frac));
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  return out + 's';
}

void cacheDataFiles(const DataSources& sources, const std::string& cacheDir, const ItemNameList& names) {
  cacheItems(sources, cacheDir, names);
  cacheRecipes(sources, cacheDir);
  cacheSemirares(sources, cacheDir);
  cacheChoiceSpoilers(sources, cacheDir);
  cachePulverizeGroups(sources, cacheDir);
  cacheFaxbotMonsterList(sources, cacheDir);
}

void downloadDataFiles(const DataSources& sources, const std::string& cacheDir) {
  // The names are fetched before any cache step starts, so a failure there leaves the cache files
  // as they were.
  cacheDataFiles(sources, cacheDir, fetchItemNames(sources));
}

void updateDataFilesIfDue(WallTime now, const std::string& cacheDir, const std::function<DataSources()>& sources) {
  std::unique_lock lock(updateLock, std::try_to_lock);
  if (!lock.owns_lock()) return;

  using std::chrono::seconds;
  std::optional<std::chrono::microseconds> age;
  if (auto stamp = readStampFile(cacheDir, kLastUpdateFile)) {
    age = now - stamp->time;
    // A stamp 86399 seconds old ends the run here, one of 86400 does not. Another agent's stamp
    // never counts as fresh, but its age is still shown below.
    if (stamp->agent == brackwenUserAgent && *age < seconds(kUpdateFreshSeconds)) return;
  }
  if (auto attempt = readStampFile(cacheDir, kLastAttemptFile)) {
    // A successful run leaves its attempt stamp behind too, but its fresh success stamp returns
    // above first.
    if (attempt->agent == brackwenUserAgent && now - attempt->time < seconds(kAttemptBlockSeconds)) {
      reportBlockedAttempt(cacheDir, attempt->time);
      return;
    }
  }

  printLine(age ? "Updating data files... [" + showAge(*age) + " old]" : std::string("Downloading data files..."));
  const std::string stamp = showUpdateStamp({brackwenUserAgent, now});
  try {
    // Written before the sources are asked for, so even a process that dies during the download
    // holds off the next try. If this write fails, nothing is downloaded.
    writeCacheFile(cacheDir, kLastAttemptFile, stamp);
    downloadDataFiles(sources(), cacheDir);
    writeCacheFile(cacheDir, kLastUpdateFile, stamp);
    printLine("Data files updated.");
  } catch (...) {
    printLine("Failed to update data files: " + failureText(std::current_exception()));
    try {
      // This text is no stamp, so readUpdateStamp rejects it and a cache that may be half replaced
      // does not pass as fresh on the strength of an older success.
      writeCacheFile(cacheDir, kLastUpdateFile, "failed");
    } catch (...) {
      // Fails too when the directory is missing; the line above said enough.
    }
  }
}

void updateDataFilesIfDue(WallTime now) {
  updateDataFilesIfDue(now, kDataCacheDirectory, [] { return dataSourcesFromEnvironment(); });
}

void updateDataFiles() noexcept {
  try {
    updateDataFilesIfDue(wallNow());
  } catch (...) {
    // Only the checks can get here (say, memory running out); the caller must
    // go on serving pages whatever happens.
  }
}

}  // namespace brackwen
