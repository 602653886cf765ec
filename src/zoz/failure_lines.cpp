/*
 * Holds back repeated failure messages. One process-wide map, guarded by a mutex, keeps for each
 * pair of place and reason when a line last went out and how many were suppressed since.
 * printDatabaseFailure derives that pair from a connection and an exception and passes it to
 * printRepeatedFailure, which decides under the lock and prints after releasing it.
 */
#include "zoz/failure_lines.hpp"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <utility>

#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/database.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

struct Printed {
  std::chrono::steady_clock::time_point at;
  size_t unprinted = 0;
};

struct PrintedFailures {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Printed> all;
};

PrintedFailures& printedFailures() {
  static auto* p = new PrintedFailures;  // used until the process ends
  return *p;
}

// A bad setting falls back to the default here, because a failure is already being reported and
// must not raise a second one. checkFailureLineIntervalSetting lets the same UserError out.
std::chrono::seconds interval() {
  try {
    return failureLineIntervalFromSetting(maybeGetEnv(kFailureLineIntervalVariable));
  } catch (const UserError&) {
    return std::chrono::seconds(kDefaultFailureLineIntervalSeconds);
  }
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::chrono::seconds failureLineIntervalFromSetting(const std::optional<std::string>& value) {
  return std::chrono::seconds(wholeNumberSetting(kFailureLineIntervalVariable, value,
                                                 kDefaultFailureLineIntervalSeconds, 86400, "a number of seconds"));
}

void checkFailureLineIntervalSetting() { failureLineIntervalFromSetting(maybeGetEnv(kFailureLineIntervalVariable)); }

void printRepeatedFailure(std::string_view place, std::string_view reason, std::string_view text) {
  auto now = std::chrono::steady_clock::now();
  std::chrono::seconds every = interval();
  size_t unprinted = 0;
  bool first = false;
  {
    PrintedFailures& p = printedFailures();
    std::lock_guard lock(p.mutex);
    // try_emplace leaves an existing entry as it is, so `fresh` is true for the first failure of
    // the pair alone.
    auto [it, fresh] = p.all.try_emplace({std::string(place), std::string(reason)});
    if (!fresh && now - it->second.at < every) {
      ++it->second.unprinted;
      return;
    }
    first = fresh;
    // With 60 s, failures at 0, 10, 20 and 70 s print at 0 and at 70, the second line saying "2
    // more".
    unprinted = std::exchange(it->second.unprinted, 0);
    it->second.at = now;
  }
  std::string line(text);
  line += " [" + std::string(place) + "; ";
  if (first) {
    line += "the same failure is printed at most once every " + std::to_string(every.count()) + " s]";
  } else {
    line += std::to_string(unprinted) + " more since the last line]";
  }
  printLine(line);
}

void printDatabaseFailure(sqlite3* db, const std::exception& failure) {
  const char* path = db ? sqlite3_db_filename(db, "main") : nullptr;
  // SQLite gives null or an empty name for an in-memory or temporary database.
  std::string place = path && *path ? baseName(path) : std::string("a database");
  const auto* dbError = dynamic_cast<const DbError*>(&failure);
  std::string reason = dbError ? sqlite3_errstr(dbError->code()) : failure.what();
  printRepeatedFailure(place, reason, std::string("db exception: ") + failure.what());
}

void forgetPrintedFailures() {
  PrintedFailures& p = printedFailures();
  std::lock_guard lock(p.mutex);
  p.all.clear();
}

}  // namespace brackwen
