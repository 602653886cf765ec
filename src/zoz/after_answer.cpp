#include "zoz/after_answer.hpp"

#include <condition_variable>
#include <utility>

#include "util/spawn.hpp"
#include "zoz/text_logs.hpp"

namespace brackwen {

namespace {

// Requests whose answer is written and whose work is not done yet.
struct AnsweredWork {
  std::mutex mutex;
  std::condition_variable done;
  int pending = 0;
};

AnsweredWork& answeredWork() {
  static AnsweredWork* w = new AnsweredWork;  // used until the process ends
  return *w;
}

}  // namespace

AfterAnswer::AfterAnswer(LogChan logChannel) : logChannel_(std::move(logChannel)) {}

AfterAnswer::~AfterAnswer() {
  // The work usually holds the request's record, and with it this object:
  // only work that holds nothing of the request can be left for here.
  run();
}

void AfterAnswer::add(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Done) {
      work_.push_back(std::move(work));
      return;
    }
  }
  util::runReportingFailure(work);
}

void AfterAnswer::atEnd(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Done) {
      atEnd_.push_back(std::move(work));
      return;
    }
  }
  util::runReportingFailure(work);
}

bool AfterAnswer::keepLogAction(const LogChan& channel, LogAction& action) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Done || channel != logChannel_) return false;
  logActions_.push_back(std::move(action));
  return true;
}

bool AfterAnswer::setAside(size_t bytes, size_t limit) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Done || setAside_ >= limit) return false;
  setAside_ += bytes;
  return true;
}

void AfterAnswer::answered() {
  std::lock_guard lock(mutex_);
  if (counted_ || phase_ == Phase::Done) return;
  counted_ = true;
  AnsweredWork& w = answeredWork();
  std::lock_guard count(w.mutex);
  ++w.pending;
}

void AfterAnswer::run() {
  std::unique_lock lock(mutex_);
  if (phase_ != Phase::Keeping) return;
  phase_ = Phase::Running;
  // Work may add work (a page log queues its lines) or come from other
  // threads meanwhile: all of it runs here, in the order it came, and what
  // waits for the end runs once no other work is left.
  for (;;) {
    std::vector<std::function<void()>> next;
    if (!work_.empty()) next.swap(work_);
    else if (!atEnd_.empty()) next.swap(atEnd_);
    else break;
    lock.unlock();
    for (auto& work : next) {
      util::runReportingFailure(work);
      work = nullptr;  // what it held goes before the next runs
    }
    next.clear();
    lock.lock();
  }
  phase_ = Phase::Done;
  std::vector<LogAction> actions = std::move(logActions_);
  bool counted = std::exchange(counted_, false);
  lock.unlock();

  if (!actions.empty() && logChannel_) logChannel_->write(logBatch(std::move(actions)));
  if (counted) {
    AnsweredWork& w = answeredWork();
    std::lock_guard count(w.mutex);
    if (--w.pending == 0) w.done.notify_all();
  }
}

void afterAnswer(const RefType& ref, std::function<void()> work) {
  if (const auto& later = ref.otherstuff.afteranswer) {
    later->add(std::move(work));
    return;
  }
  util::runReportingFailure(work);
}

bool waitForAnsweredWork(std::chrono::steady_clock::time_point deadline) {
  AnsweredWork& w = answeredWork();
  std::unique_lock lock(w.mutex);
  return w.done.wait_until(lock, deadline, [&] { return w.pending == 0; });
}

}  // namespace brackwen
