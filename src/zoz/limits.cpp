/*
 * Answers how long an exchange may take and how much it may read, from constants, environment
 * settings and values set at run time. A value stored by a setter wins over the environment, which
 * is read afresh on each call while none is stored. The exchange builders copy the current values
 * into an ExchangeLimits, so a later change does not reach one already built. All state is three
 * independent atomics, so setters and readers may run on different threads.
 */
#include "zoz/limits.hpp"

#include <atomic>
#include <cstdio>

#include "util/errors.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::limits {

namespace {
std::atomic<int64_t> gameServerTimeoutMs{kGameServerTimeout.count()};
// -1: the setting's.
std::atomic<int64_t> gameAnswerLimitMs{-1};
std::atomic<int64_t> idleCloseMs{-1};

int secondsSetting(const char* name, int fallback, const std::optional<std::string>& value) {
  // The upper bound of 86400 keeps the cast to int from losing anything.
  return static_cast<int>(wholeNumberSetting(name, value, fallback, kMaxLimitSeconds, "a number of seconds"));
}

// At run time a value that does not read is the default: start-up has
// refused it already, and a fetch must not fail for it.
std::chrono::milliseconds fromEnvironment(const char* name, int fallback) {
  try {
    return std::chrono::seconds(secondsSetting(name, fallback, maybeGetEnv(name)));
  } catch (const UserError&) {
    // Only a UserError, the sign of an unreadable value, turns into the default; other exceptions
    // pass through.
    return std::chrono::seconds(fallback);
  }
}
}  // namespace

std::chrono::milliseconds gameServerTimeout() { return std::chrono::milliseconds(gameServerTimeoutMs.load()); }

void setGameServerTimeout(std::chrono::milliseconds timeout) { gameServerTimeoutMs.store(timeout.count()); }

int gameAnswerLimitSeconds(const std::optional<std::string>& value) {
  return secondsSetting(kGameAnswerLimitVariable, kDefaultGameAnswerLimitSeconds, value);
}

int idleCloseSeconds(const std::optional<std::string>& value) {
  return secondsSetting(kIdleCloseVariable, kDefaultIdleCloseSeconds, value);
}

void checkGameServerLimitSettings() {
  // The results are dropped, as the calls matter only for the UserError they may throw.
  gameAnswerLimitSeconds(maybeGetEnv(kGameAnswerLimitVariable));
  idleCloseSeconds(maybeGetEnv(kIdleCloseVariable));
}

std::chrono::milliseconds gameAnswerLimit() {
  // Loaded once, so the value tested is the value returned even if a setter runs in between.
  int64_t set = gameAnswerLimitMs.load();
  if (set >= 0) return std::chrono::milliseconds(set);
  return fromEnvironment(kGameAnswerLimitVariable, kDefaultGameAnswerLimitSeconds);
}

std::chrono::milliseconds idleCloseTime() {
  int64_t set = idleCloseMs.load();
  // Zero counts as set; only a negative value falls through to the environment.
  if (set >= 0) return std::chrono::milliseconds(set);
  return fromEnvironment(kIdleCloseVariable, kDefaultIdleCloseSeconds);
}

void setGameAnswerLimit(std::optional<std::chrono::milliseconds> limit) {
  gameAnswerLimitMs.store(limit ? limit->count() : -1);
}

void setIdleCloseTime(std::optional<std::chrono::milliseconds> time) { idleCloseMs.store(time ? time->count() : -1); }

ExchangeLimits gameServerExchange() { return ExchangeLimits{gameServerTimeout(), gameAnswerLimit(), kMaxAnswerBody}; }

ExchangeLimits downloadExchange(int idleSeconds) {
  return ExchangeLimits{std::chrono::seconds(idleSeconds), kDownloadTotalTime, kMaxDownloadBytes};
}

std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds print as integers, so 60000 ms gives "60 seconds"; the rest go through %g, which
  // drops trailing zeros and keeps six significant digits: 1500 ms gives "1.5 seconds".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g seconds", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

}  // namespace brackwen::limits
