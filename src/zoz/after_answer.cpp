#include "zoz/after_answer.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/spawn.hpp"
#include "util/thread_pool.hpp"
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

// The requests whose work an interrupt must not leave behind.
struct LiveRequests {
  std::mutex mutex;
  std::unordered_map<const AfterAnswer*, std::weak_ptr<AfterAnswer>> all;
};

LiveRequests& liveRequests() {
  static LiveRequests* live = new LiveRequests;  // used until the process ends
  return *live;
}

// Each piece in order, a failure reported; what a piece held goes before the
// next runs.
void doInOrder(std::vector<std::function<void()>>& work) {
  for (auto& piece : work) {
    util::runReportingFailure(piece);
    piece = nullptr;
  }
  work.clear();
}

// Waits for a batch of state writes; what to say when it was dropped unrun.
std::optional<std::string> neverRun(const util::Waiting<void>& committed) {
  try {
    committed.get();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("the state database did not run the write (") + e.what() + ")";
  }
}

}  // namespace

AfterAnswer::AfterAnswer(LogChan logChannel) : logChannel_(std::move(logChannel)) {}

std::shared_ptr<AfterAnswer> AfterAnswer::make(LogChan logChannel) {
  auto later = std::make_shared<AfterAnswer>(std::move(logChannel));
  LiveRequests& live = liveRequests();
  std::lock_guard lock(live.mutex);
  live.all.emplace(later.get(), later);
  return later;
}

AfterAnswer::~AfterAnswer() {
  {
    LiveRequests& live = liveRequests();
    std::lock_guard lock(live.mutex);
    live.all.erase(this);
  }
  // The work usually holds the request's record, and with it this object:
  // only work that holds nothing of the request can be left for here.
  run();
}

void AfterAnswer::add(std::function<void()> work) {
  {
    std::unique_lock lock(mutex_);
    if (phase_ != Phase::Done) {
      work_.push_back(std::move(work));
      spillIfFull(lock);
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
  std::unique_lock lock(mutex_);
  if (phase_ == Phase::Done || channel != logChannel_) return false;
  logActions_.push_back(std::move(action));
  spillIfFull(lock);
  return true;
}

bool AfterAnswer::setAside(size_t bytes, size_t limit) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Done || bytes > limit - std::min(setAside_, limit)) return false;
  setAside_ += bytes;
  return true;
}

void AfterAnswer::spillIfFull(std::unique_lock<std::mutex>&) {
  if (phase_ != Phase::Keeping || spilling_) return;
  if (work_.size() < kMaxKeptWork && logActions_.size() < kMaxKeptLines) return;
  std::shared_ptr<AfterAnswer> self = weak_from_this().lock();
  if (!self) return;  // not shared: kept for run()
  spilling_ = true;
  try {
    util::spawnPooled([self] { self->spill(); });
  } catch (const std::exception&) {
    spilling_ = false;  // no thread now: kept for run(), or the next try
  }
}

// What was kept, done in the order it came, as run() does it; the lines then
// go as one batch. The request may add more meanwhile: done too, until none
// is left.
void AfterAnswer::spill() {
  std::unique_lock lock(mutex_);
  while (phase_ == Phase::Keeping && (!work_.empty() || !logActions_.empty())) {
    if (!work_.empty()) {
      std::vector<std::function<void()>> next;
      next.swap(work_);
      lock.unlock();
      doInOrder(next);
      lock.lock();
      continue;
    }
    std::vector<LogAction> actions = std::move(logActions_);
    logActions_.clear();
    lock.unlock();
    if (logChannel_) logChannel_->write(logBatch(std::move(actions)));
    lock.lock();
  }
  spilling_ = false;
  spilled_.notify_all();
}

void AfterAnswer::awaitCommit(const void* batch, util::Waiting<void> committed) {
  std::lock_guard lock(mutex_);
  // A page's writes mostly share a few batches, one after another.
  for (auto it = commits_.rbegin(); it != commits_.rend() && it - commits_.rbegin() < 4; ++it)
    if (it->batch == batch) return;
  // A long request (a script writing page after page) keeps only what is
  // still to come: failed writes are kept apart, so a batch that is done has
  // nothing more to say, unless it was never run.
  if (commits_.size() >= 64)
    std::erase_if(commits_, [this](const PendingCommit& c) {
      if (!c.committed.ready()) return false;
      if (auto failure = neverRun(c.committed)) writeFailures_.push_back(std::move(*failure));
      return true;
    });
  commits_.push_back(PendingCommit{batch, std::move(committed)});
  commitsToWaitFor_.store(true, std::memory_order_release);
}

void AfterAnswer::stateWriteFailed(std::string reason) {
  std::lock_guard lock(mutex_);
  writeFailures_.push_back(std::move(reason));
  commitsToWaitFor_.store(true, std::memory_order_release);
}

std::vector<std::string> AfterAnswer::waitForCommits() {
  if (!commitsToWaitFor_.load(std::memory_order_acquire)) return {};
  std::vector<PendingCommit> commits;
  {
    std::lock_guard lock(mutex_);
    commits.swap(commits_);
  }
  for (const PendingCommit& c : commits)
    if (auto failure = neverRun(c.committed)) stateWriteFailed(std::move(*failure));
  std::vector<std::string> failures;
  std::lock_guard lock(mutex_);
  for (std::string& f : writeFailures_)
    if (std::find(failures.begin(), failures.end(), f) == failures.end()) failures.push_back(std::move(f));
  writeFailures_.clear();
  commitsToWaitFor_.store(!commits_.empty(), std::memory_order_release);
  return failures;
}

void AfterAnswer::stateLoadFailed(std::string reason) {
  std::lock_guard lock(mutex_);
  if (std::find(loadFailures_.begin(), loadFailures_.end(), reason) == loadFailures_.end())
    loadFailures_.push_back(std::move(reason));
  loadFailed_.store(true, std::memory_order_release);
}

std::vector<std::string> AfterAnswer::takeStateLoadFailures() {
  if (!loadFailed_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mutex_);
  loadFailed_.store(false, std::memory_order_release);
  return std::exchange(loadFailures_, {});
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
  // What is being done ahead comes first.
  spilled_.wait(lock, [&] { return !spilling_; });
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
    doInOrder(next);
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

bool doKeptWorkNow(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<AfterAnswer>> requests;
  {
    LiveRequests& live = liveRequests();
    std::lock_guard lock(live.mutex);
    for (const auto& [_, weak] : live.all)
      if (auto later = weak.lock()) requests.push_back(std::move(later));
  }
  if (requests.empty()) return true;
  // The work may wait for the game server: the deadline is not.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  try {
    std::thread([requests = std::move(requests), done] {
      for (const auto& later : requests) later->run();
      done->set_value();
    }).detach();
  } catch (const std::exception&) {
    return false;
  }
  return finished.wait_until(deadline) == std::future_status::ready;
}

}  // namespace brackwen
