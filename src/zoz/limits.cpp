#include "zoz/limits.hpp"

#include <atomic>
#include <cstdio>

namespace brackwen::limits {

namespace {
std::atomic<int64_t> gameServerTimeoutMs{kGameServerTimeout.count()};
}  // namespace

std::chrono::milliseconds gameServerTimeout() { return std::chrono::milliseconds(gameServerTimeoutMs.load()); }

void setGameServerTimeout(std::chrono::milliseconds timeout) { gameServerTimeoutMs.store(timeout.count()); }

ExchangeLimits gameServerExchange() { return ExchangeLimits{gameServerTimeout(), {}, kMaxAnswerBody}; }

ExchangeLimits downloadExchange(int idleSeconds) {
  return ExchangeLimits{std::chrono::seconds(idleSeconds), kDownloadTotalTime, kMaxDownloadBytes};
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g seconds", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

}  // namespace brackwen::limits
