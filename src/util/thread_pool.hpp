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

// Marks a call whose caller waits at once, in this thread, for the work the
// call starts: that work may then run in the caller when it waits instead of
// waking a pooled thread for it. The first consume() inside the scope takes
// the mark; calls made after it see none.
class CallerWaits {
 public:
  CallerWaits();
  ~CallerWaits();
  CallerWaits(const CallerWaits&) = delete;
  CallerWaits& operator=(const CallerWaits&) = delete;

  static bool consume();

 private:
  bool outer_;
};

}  // namespace brackwen::util
