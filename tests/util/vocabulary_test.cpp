/*
 * Runs the threading helpers with a second thread on the other side of each exchange. A read or
 * get in the test's own thread blocks until that writer delivers, so no sleeps are needed, except
 * for spawned threads, which cannot be joined and are polled instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/box.hpp"
#include "util/channel.hpp"
#include "util/spawn.hpp"
#include "util/waiting.hpp"

namespace brackwen::util {
namespace {

TEST(Box, TakeWaitsForPutAndReadLeavesTheValue) {
  auto box = Box<int>::empty();
  std::thread t([&] { box->put(7); });
  EXPECT_EQ(box->read(), 7);
  EXPECT_EQ(box->read(), 7);
  EXPECT_EQ(box->take(), 7);
  EXPECT_FALSE(box->tryTake());
  t.join();
  auto full = Box<int>::full(1);
  EXPECT_FALSE(full->tryPut(2));
}

TEST(Channel, DeliversInOrderAcrossThreads) {
  auto ch = Channel<int>::make();
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) ch->write(i);
  });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ch->read(), i);
  writer.join();
}

TEST(Waiting, GivesTheSameResultOrFailureEveryTime) {
  std::promise<std::string> p;
  Waiting<std::string> w(p.get_future());
  std::thread t([&] { fulfil(p, [] { return std::string("page"); }); });
  EXPECT_EQ(w.get(), "page");
  EXPECT_EQ(w.get(), "page");
  t.join();

  std::promise<int> q;
  Waiting<int> failing(q.get_future());
  // A throwing function stores its exception in the promise; get raises it again on each call
  // instead of using it up.
  fulfil(q, []() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_THROW(failing.get(), std::runtime_error);

  EXPECT_EQ(Waiting<int>::ofValue(3).get(), 3);
  std::promise<void> v;
  Waiting<void> done(v.get_future());
  fulfil(v, [] {});
  done.get();
}

TEST(Spawn, AFailureEndsOnlyItsOwnThread) {
  std::atomic<bool> ran{false};
  // Capturing starts before the first spawn, because that thread may print its failure at once.
  testing::internal::CaptureStderr();
  spawn([] { throw std::runtime_error("thread failure text"); });
  spawn([&] { ran = true; });
  // Waits at most about one second, 500 rounds of 2 ms.
  for (int i = 0; i < 500 && (runningSpawned() > 0 || !ran); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_NE(err.find("thread failure text"), std::string::npos);
}

}  // namespace
}  // namespace brackwen::util
