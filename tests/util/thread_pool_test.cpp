#include "util/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace brackwen::util {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2500 && !cond(); ++i) std::this_thread::sleep_for(2ms);
  return cond();
}

TEST(ThreadPool, AFunctionThatWaitsNeverHoldsUpAnother) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  // More waiting functions than the pool keeps idle threads: each still runs at once.
  for (int i = 0; i < 40; ++i) spawnPooled([&, released] {
    released.wait();
    done.fetch_add(1);
  });
  std::promise<void> ran;
  spawnPooled([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(runningPooled(), 40);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return done.load() == 40; }));
  EXPECT_TRUE(eventually([] { return runningPooled() == 0; }));
}

TEST(ThreadPool, AFailureEndsOnlyItsFunctionAndTheThreadServesTheNext) {
  spawnPooled([] { throw std::runtime_error("pooled failure"); });
  EXPECT_TRUE(eventually([] { return runningPooled() == 0; }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    spawnPooled([&] { ran.fetch_add(1); });
    // One after another, as the page road uses it: the idle thread takes each.
    EXPECT_TRUE(eventually([&] { return ran.load() == i + 1; }));
  }
  EXPECT_TRUE(eventually([] { return runningPooled() == 0; }));
}

}  // namespace
}  // namespace brackwen::util
