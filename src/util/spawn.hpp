#pragma once
// A lightweight thread that nobody joins. A failure that escapes it is written
// to standard error and ends that thread alone.
#include <functional>

namespace brackwen::util {

void spawn(std::function<void()> fn);

// Runs fn on the calling thread; a failure that escapes it is written to
// standard error instead of going further (the body of every spawned thread).
void runReportingFailure(const std::function<void()>& fn) noexcept;

// The number of spawned threads still running; tests use it to see that work ended.
int runningSpawned();

}  // namespace brackwen::util
