#pragma once
// spawn's semantics on reused threads: the function runs at once on a thread
// of its own that nobody joins, and a failure that escapes it is written to
// standard error and ends that function alone. A thread that finished its
// function waits a while for the next one instead of ending, so work started
// for every page costs a wake-up instead of a thread creation. A function
// never waits for another: when no thread is idle, a new one starts.
#include <functional>

namespace brackwen::util {

void spawnPooled(std::function<void()> fn);

// The number of pooled functions still running (tests wait for it).
int runningPooled();

}  // namespace brackwen::util
