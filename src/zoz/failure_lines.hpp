#pragma once
// Failures that repeat: on a full disk every write of every page fails alike,
// and a line for each would bury everything else on the terminal. Such a
// failure is printed once per place (a database, a log file) and reason per
// interval; the line that ends a quiet interval says how many went unprinted.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace brackwen {

inline constexpr const char* kFailureLineIntervalVariable = "BRACKWEN_FAILURE_LINE_INTERVAL";
inline constexpr int kDefaultFailureLineIntervalSeconds = 60;

// Unset: 60 s. Set: a whole number of seconds from 1 to 86400, else a
// UserError naming the setting and the value.
std::chrono::seconds failureLineIntervalFromSetting(const std::optional<std::string>& value);
// The start-up check of BRACKWEN_FAILURE_LINE_INTERVAL.
void checkFailureLineIntervalSetting();

// Prints `text` with the place, unless a failure of this place and reason was
// printed less than the interval ago (then it is only counted).
void printRepeatedFailure(std::string_view place, std::string_view reason, std::string_view text);

// A failed statement on a database, as "db exception: " + its text: the place
// is the database's file name, the reason SQLite's text for the result code
// (the failure's own text for other failures).
void printDatabaseFailure(sqlite3* db, const std::exception& failure);

// For tests: every place and reason counts as never printed.
void forgetPrintedFailures();

}  // namespace brackwen
