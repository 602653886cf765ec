#pragma once
// Work of one request that its answer does not need: the page-load log entries,
// the text-log lines, the data-update check, the closing of its Lua states.
// While the request is handled the work is kept here, in the order it came;
// once the answer is written, run() does it, and the request's text-log lines
// go to the log writer as one batch. Work that comes after that (a background
// page of the request that arrives late) runs at once where it comes.
//
// A request without one (a record built for a test, a tool) does the work at
// once, where it comes, and writes each line as it comes.
//
// A request that goes on for long (a script fetching page after page) does not
// keep all of it: past a bound, what it kept so far is done on a pooled thread
// while the request goes on, in the same order. An interrupt does the kept
// work of every request, answered or not (doKeptWorkNow).
//
// It also keeps what the answer must wait for: the commit of each batch of
// state writes the request queued (or that the saved copy it read came from),
// so that nothing a page did or showed is lost to a crash after its answer;
// and the failures of its writes, which the answer then shows.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zoz/util_types.hpp"

namespace brackwen {

class AfterAnswer : public std::enable_shared_from_this<AfterAnswer> {
 public:
  // The text-log lines are kept for this channel only (the request's own).
  explicit AfterAnswer(LogChan logChannel);
  // One that an interrupt's doKeptWorkNow finds.
  static std::shared_ptr<AfterAnswer> make(LogChan logChannel);
  // Work never run (the request ended without run()) runs here.
  ~AfterAnswer();
  AfterAnswer(const AfterAnswer&) = delete;
  AfterAnswer& operator=(const AfterAnswer&) = delete;

  // Keeps the work for run(), or runs it now once run() has finished. A
  // failure that escapes it is written to standard error, as for a thread of
  // its own, and the next work runs.
  void add(std::function<void()> work);
  // Work that runs after all the other work (several run in the order given),
  // or at once where it comes once run() has finished.
  void atEnd(std::function<void()> work);
  // Keeps a log action of the request for its batch; false (the action stays
  // with the caller) once the batch has gone or for another channel.
  bool keepLogAction(const LogChan& channel, LogAction& action);
  // Keeps the memory the work holds in check: true (and `bytes` counted) when
  // the bytes set aside stay within `limit` with them.
  bool setAside(size_t bytes, size_t limit);

  // A state write of the request is in `batch`, which is ready once its
  // commit has succeeded or failed: the answer waits for it. A batch given
  // again is kept once.
  void awaitCommit(const void* batch, util::Waiting<void> committed);
  // A state write of the request failed; the answer says so.
  void stateWriteFailed(std::string reason);
  // Right before the answer: waits for every batch given so far and gives the
  // failures of the request's writes, each reason once (a batch that was
  // never run counts as failed). Costs one load when the request wrote nothing.
  std::vector<std::string> waitForCommits();
  // The request's state could not be read (a damaged or unreadable database):
  // scripts do not run, and the answer says why. Each reason once.
  void stateLoadFailed(std::string reason);
  std::vector<std::string> takeStateLoadFailures();

  // The answer is about to be written: from now until run() has finished, an
  // interrupt's drain waits for this work (waitForAnsweredWork).
  void answered();
  // Does the kept work in order, work that it adds included, then queues the
  // kept log actions as one action on the channel.
  void run();

  // Past these, the kept work and lines are done ahead of the answer.
  static constexpr size_t kMaxKeptWork = 64;
  static constexpr size_t kMaxKeptLines = 1024;

 private:
  enum class Phase { Keeping, Running, Done };
  // With mutex_ held: starts doing the kept work ahead when there is too much.
  void spillIfFull(std::unique_lock<std::mutex>& lock);
  void spill();

  std::mutex mutex_;
  std::condition_variable spilled_;
  bool spilling_ = false;
  Phase phase_ = Phase::Keeping;
  LogChan logChannel_;
  std::vector<std::function<void()>> work_;
  std::vector<std::function<void()>> atEnd_;
  std::vector<LogAction> logActions_;
  size_t setAside_ = 0;
  bool counted_ = false;

  struct PendingCommit {
    const void* batch;
    util::Waiting<void> committed;
  };
  std::atomic<bool> commitsToWaitFor_{false};
  std::vector<PendingCommit> commits_;
  std::vector<std::string> writeFailures_;
  std::atomic<bool> loadFailed_{false};
  std::vector<std::string> loadFailures_;
};

// The request's work after its answer (see AfterAnswer::add); at once for a
// request that has no AfterAnswer.
void afterAnswer(const RefType& ref, std::function<void()> work);

// Waits until every request whose answer was written has done its work (or
// until the deadline); true when none is left.
bool waitForAnsweredWork(std::chrono::steady_clock::time_point deadline);

// An interrupt: the work and lines every request has kept so far are done now,
// on a thread of their own, answered or not; what the requests add later goes
// at once. True when all of it was done by the deadline.
bool doKeptWorkNow(std::chrono::steady_clock::time_point deadline);

}  // namespace brackwen
