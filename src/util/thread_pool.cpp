#include "util/thread_pool.hpp"

#include "util/spawn.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace brackwen::util {

namespace {

// Idle threads beyond this many end at once; the others after kIdleLimit.
constexpr int kMaxIdle = 16;
constexpr std::chrono::seconds kIdleLimit{20};

struct Pool {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
  int waiting = 0;  // threads waiting for a function
  std::atomic<int> running{0};
};

// Never destroyed: detached threads may use it until the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void runOne(Pool& p, std::function<void()>& fn) {
  runReportingFailure(fn);
  fn = nullptr;  // what it held goes before the thread waits
  p.running.fetch_sub(1);
}

void work(std::function<void()> first) {
  Pool& p = pool();
  runOne(p, first);
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (p.waiting >= kMaxIdle) return;
    ++p.waiting;
    bool got = p.ready.wait_for(lock, kIdleLimit, [&] { return !p.queue.empty(); });
    --p.waiting;
    if (!got) return;
    std::function<void()> fn = std::move(p.queue.front());
    p.queue.pop_front();
    lock.unlock();
    runOne(p, fn);
    lock.lock();
  }
}

}  // namespace

void spawnPooled(std::function<void()> fn) {
  Pool& p = pool();
  p.running.fetch_add(1);
  bool queued = false;
  {
    std::lock_guard lock(p.mutex);
    // Each queued function has a waiting thread of its own.
    if (p.waiting > static_cast<int>(p.queue.size())) {
      p.queue.push_back(std::move(fn));
      queued = true;
    }
  }
  // Woken once the lock is free, so that the thread does not wake only to wait for it.
  if (queued) {
    p.ready.notify_one();
    return;
  }
  try {
    std::thread(work, std::move(fn)).detach();
  } catch (...) {
    p.running.fetch_sub(1);
    throw;
  }
}

int runningPooled() { return pool().running.load(); }

namespace {
thread_local bool callerWaits = false;
}

CallerWaits::CallerWaits() : outer_(std::exchange(callerWaits, true)) {}
CallerWaits::~CallerWaits() { callerWaits = outer_; }
bool CallerWaits::consume() { return std::exchange(callerWaits, false); }

}  // namespace brackwen::util
