/*
 * Runs work on detached threads, keeping an atomic count that rises before a thread starts and
 * falls once its function has returned or its failure was reported.
 */
#include "util/spawn.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace brackwen::util {

namespace {
std::atomic<int> running{0};

void report(const char* text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace

void runReportingFailure(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown failure");
  }
}

void spawn(std::function<void()> fn) {
  running.fetch_add(1);
  try {
    std::thread([fn = std::move(fn)] {
      runReportingFailure(fn);
      running.fetch_sub(1);
    }).detach();
  } catch (...) {
    // The thread never started, so its own decrement will not come.
    running.fetch_sub(1);
    throw;
  }
}

int runningSpawned() { return running.load(); }

}  // namespace brackwen::util
