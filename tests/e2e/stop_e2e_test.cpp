// The built program stopped while browsers keep asking: a service stop
// (SIGTERM), a closed terminal (SIGHUP) and Ctrl-C (SIGINT) end it the same
// way, and every page a browser got has its page-load entry.
#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/road_program.hpp"

namespace brackwen {
namespace {

using namespace road_e2e;
using Stop = RoadProgram;

TEST_F(Stop, EachStopSignalUnderLoadKeepsTheEntryOfEveryAnsweredPage) {
  fake.route("/p.php", [](const FakeRequest& r) { return FakeAnswer::ok("page " + r.query); });
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove_all(data);
    start();
    std::mutex mutex;
    std::set<std::string> answered;  // requested URLs whose whole page came
    std::atomic<int> next{0};
    std::atomic<bool> ended{false};
    std::vector<std::thread> browsers;
    for (int b = 0; b < 12; ++b)
      browsers.emplace_back([&] {
        while (!ended) {
          std::string target = "/p.php?n=" + std::to_string(next++);
          std::string raw;
          try {
            raw = askProxy(port, getRequest(target, "Cookie: " + kCookie + "\r\n"));
          } catch (const std::exception&) {
            return;  // nothing listens any more
          }
          Answer a = split(raw);
          if (a.head.starts_with("HTTP/1.1 200 ") &&
              a.body == "page " + target.substr(7) + "[process][intercept][automate][printer]") {
            std::lock_guard lock(mutex);
            answered.insert(target);
          }
        }
      });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return answered.size() >= 40;
    })) << proxy->output();
    proxy->signal(sig);
    std::optional<int> status = proxy->waitForExit();
    ended = true;
    for (auto& t : browsers) t.join();
    EXPECT_EQ(status, 0) << proxy->output();
    auto out = proxy->lines();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.back(), "Done! (main finished)");
    EXPECT_NE(proxy->output().find("\nmainError: user interrupt\n"), std::string::npos) << proxy->output();

    std::set<std::string> logged;
    for (const auto& row : pageloads("Tester-6.ascension-log.sqlite3", "requestedurl")) logged.insert(row[0]);
    for (const auto& target : answered) EXPECT_TRUE(logged.contains(target)) << target << " was answered";
  }
}

}  // namespace
}  // namespace brackwen
