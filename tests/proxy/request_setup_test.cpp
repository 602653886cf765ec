/*
 * Exercises how a page request and the game status that belongs to it travel together. A raw fetch
 * puts a new, empty status cache into the session, sends the page and has a status request follow
 * it; readers then get the status from that cache, asking the game themselves if it holds none.
 * The tests run against a fake game server and count or list the requests it received, since an
 * extra or missing one would not show in the returned text. Log lines are queued in the session,
 * so runLogActions has to come before the log files are read.
 */
#include "proxy/request_setup.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "proxy/road_fixture.hpp"
#include "util/output.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using namespace road_testing;

// Adds to the shared fixture a record with the real page functions and a look at the session's
// current cache.
class RequestSetup : public RoadTest {
 protected:
  // serverRef fills in placeholder processing; the page functions replace it here, so that
  // getRawFetch and the status getters run the code under test.
  RefType pageRef() {
    RefType r = serverRef();
    r.processingstuff = pageProcessingStuff();
    return r;
  }
  // Gives the cache that is in the session's cell at this moment. A fetch puts another one there,
  // so a test takes it before and after to see the change.
  StatusCache currentCache(const RefType& r) { return getSessionData(r).loadstateref->get(); }
};

// Two readers that meet an unfilled cache must not both ask the game: one sends the request and
// the other waits for its result.
TEST_F(RequestSetup, ReadersOfOneEmptyCacheShareOneStatusRequest) {
  server.route("/api.php", [this](const FakeRequest&) {
    FakeAnswer a = FakeAnswer::ok(character.statusJson());
    // Keeps the first request under way long enough for the second thread to arrive while the
    // cache is still unfilled.
    a.delay = 150ms;
    return a;
  });
  RefType ref = pageRef();
  StatusCache cache = newStatusCache();
  std::string first, second;
  std::thread a([&] { first = readStatusCache(ref, cache); });
  std::thread b([&] { second = readStatusCache(ref, cache); });
  a.join();
  b.join();
  EXPECT_EQ(first, character.statusJson());
  EXPECT_EQ(second, first);
  // A third read after both threads are done is served from the filled cache, so the count below
  // stays at one.
  EXPECT_EQ(readStatusCache(ref, cache), first);
  EXPECT_EQ(statusRequests(), 1);
}

TEST_F(RequestSetup, AFailedStatusRequestReachesItsReaderAndTheNextReaderAsksAgain) {
  // Makes only the first answer unreadable: fetch_add returns 0 once, and later requests get the
  // proper status. It is atomic because the handler need not run on the test's thread.
  std::atomic<int> asked{0};
  server.route("/api.php", [&](const FakeRequest&) {
    return FakeAnswer::ok(asked.fetch_add(1) == 0 ? "<html>not json</html>" : character.statusJson());
  });
  RefType ref = pageRef();
  StatusCache cache = newStatusCache();
  OutputCapture out;
  EXPECT_THROW(readStatusCache(ref, cache), ApiPageException);
  // There are two levels here: the outer optional tells whether the box holds anything, the inner
  // one whether that is a status. Full outside and empty inside is the state from which the next
  // reader asks again.
  auto held = cache->tryRead();
  ASSERT_TRUE(held.has_value()) << "the box is not left empty";
  EXPECT_FALSE(held->has_value()) << "the cache holds no status";
  EXPECT_EQ(readStatusCache(ref, cache), character.statusJson());
  EXPECT_EQ(statusRequests(), 2);
}

TEST_F(RequestSetup, TheStatusRequestTravelsRightBehindThePageOnTheSameConnection) {
  server.route("/main.php", FakeAnswer::ok("main page"));
  RefType ref = pageRef();
  StatusCache before = currentCache(ref);
  // The cache is replaced during this call, not when the page is collected, so the check below can
  // come before page.get().
  util::Waiting<FetchResult> page = getRawFetch(ref)(ref, mkuri("/main.php"), std::nullopt);
  EXPECT_NE(currentCache(ref), before) << "a fresh cache is installed for the page";

  FetchResult got = page.get();
  EXPECT_EQ(got.text, "main page");
  EXPECT_EQ(got.uri.path, "/main.php");
  // The status that describes the game after the page is the one the new cache gets.
  EXPECT_EQ(getStatusGetter(ref)(ref), character.statusJson());
  // Both requests must be on the one connection and in this order, or the status could describe
  // the game as it was before the page.
  auto targets = server.targetsOn(1);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/main.php");
  EXPECT_EQ(targets[1], "/api.php?what=status,inventory&for=brackwen+2.27b+by+Orvane&format=json");

  // The waiting action may be run again: same page, nothing sent.
  EXPECT_EQ(page.get().text, "main page");
  EXPECT_EQ(server.requests().size(), 2u);

  session->runLogActions();
  auto http = fileLines("http-log.txt");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].substr(0, 1), "[");
  // The eight characters after the bracket hold the time taken, which differs from run to run, so
  // the comparison starts behind them at position 9.
  EXPECT_EQ(http[0].substr(9), "ms load] /main.php");
  EXPECT_EQ(fileLines("files-downloaded.txt"), std::vector<std::string>{"/main.php  Nothing"});
}

// Parameters make the fetch a POST. In the logs they follow the address directly in one file and
// after "Just" in the other, where a plain load has "Nothing".
TEST_F(RequestSetup, APostIsLoggedWithItsParameters) {
  server.route("/inv_use.php", FakeAnswer::ok("used"));
  RefType ref = pageRef();
  EXPECT_EQ(getRawFetch(ref)(ref, mkuri("/inv_use.php?which=3"), Params{{"a", "1"}}).get().text, "used");
  getStatusGetter(ref)(ref);
  session->runLogActions();
  auto http = fileLines("http-log.txt");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].substr(9), R"(ms load] /inv_use.php?which=3[("a","1")])");
  EXPECT_EQ(fileLines("files-downloaded.txt"), std::vector<std::string>{R"(/inv_use.php?which=3  Just [("a","1")])"});

  // A login form's password and response stay out of both logs.
  std::filesystem::remove("http-log.txt");
  // Both logs are removed first, so that the lines compared below can only come from the login.
  std::filesystem::remove("files-downloaded.txt");
  server.route("/login.php", FakeAnswer::ok("login"));
  getRawFetch(ref)(ref, mkuri("/login.php"), Params{{"loginname", "Zed"}, {"password", "pw1"}, {"response", "r1"}}).get();
  session->runLogActions();
  // Only the values are masked: the field names and the login name stay readable. The loop at the
  // end makes sure that the masking did not reach the form that was sent.
  const std::string masked = R"([("loginname","Zed"),("password","..."),("response","...")])";
  EXPECT_EQ(fileLines("files-downloaded.txt"), std::vector<std::string>{"/login.php  Just " + masked});
  EXPECT_EQ(fileLines("http-log.txt").at(0).substr(9), "ms load] /login.php" + masked);
  for (const auto& r : server.requests()) {
    if (r.path == "/login.php") {
      EXPECT_EQ(r.body, "loginname=Zed&password=pw1&response=r1") << "the game gets the form";
    }
  }
}

TEST_F(RequestSetup, ARedirectOverTheChannelGetsAFreshCacheAndStatusOfItsOwn) {
  server.route("/a.php", FakeAnswer::redirect("/b.php"));
  server.route("/b.php", FakeAnswer::ok("B"));
  // Nothing is answered before the first status request is in, so the
  // redirect is seen only after it.
  server.holdAnswersUntil(2);
  RefType ref = pageRef();
  FetchResult got = getRawFetch(ref)(ref, mkuri("/a.php"), std::nullopt).get();
  EXPECT_EQ(got.text, "B");
  EXPECT_EQ(got.uri.path, "/b.php");
  // The page can arrive before the second status request has reached the server, so the count is
  // polled rather than read once.
  EXPECT_TRUE(eventually([this] { return statusRequests() == 2; }));
  EXPECT_EQ(getStatusGetter(ref)(ref), character.statusJson());
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a.php", "/api.php", "/b.php", "/api.php"}));
}

TEST_F(RequestSetup, ARedirectOnAFreshConnectionRunsNoHooks) {
  // The Location is a full URL here, unlike the bare path in the test above. The target is still
  // fetched, but without a new cache or a second status request.
  server.route("/a.php", FakeAnswer::redirect(server.url("/b.php")));
  server.route("/b.php", FakeAnswer::ok("B"));
  RefType ref = pageRef();
  EXPECT_EQ(getRawFetch(ref)(ref, mkuri("/a.php"), std::nullopt).get().text, "B");
  // The current cache is still the one installed before the first request,
  // and its refresh was the only status request.
  EXPECT_EQ(getStatusGetter(ref)(ref), character.statusJson());
  EXPECT_EQ(statusRequests(), 1);
  EXPECT_EQ(requestsTo("/b.php"), 1);
}

TEST_F(RequestSetup, ARawFetchWhoseConnectionFailsRaisesAndLogsNoHttpLine) {
  // Must come before pageRef, which copies the channel into the record; a later change would leave
  // the record with the working one.
  chan = connChanWorker("http://127.0.0.1:" + std::to_string(FakeGameServer::closedPort()) + "/");
  RefType ref = pageRef();
  OutputCapture out;
  util::Waiting<FetchResult> page = getRawFetch(ref)(ref, mkuri("/main.php"), std::nullopt);
  EXPECT_THROW(page.get(), HttpRequestException);
  EXPECT_THROW(page.get(), HttpRequestException) << "every waiter gets the failure";
  EXPECT_TRUE(eventually([&] { return out.contains("status retrieval connection error: "); }));
  session->runLogActions();
  EXPECT_TRUE(fileLines("http-log.txt").empty());
  // The download list records the attempt even though it failed, while the timed line is written
  // only when there is a response.
  EXPECT_EQ(fileLines("files-downloaded.txt").size(), 1u);
}

TEST_F(RequestSetup, AStatusActionReadsTheCacheCurrentWhenItWasTaken) {
  RefType ref = pageRef();
  // The cell is set by hand to full caches, so neither reader has a reason to send a request and
  // the count at the end must be zero.
  auto cell = getSessionData(ref).loadstateref;
  cell->set(util::Box<std::optional<std::string>>::full(std::string("old")));
  // The action holds on to the cache it found here, while the getter below looks into the cell
  // when it is called. Hence "old" from one and "new" from the other.
  util::Waiting<std::string> action = getStatusAction(ref)(ref);
  cell->set(util::Box<std::optional<std::string>>::full(std::string("new")));
  EXPECT_EQ(action.get(), "old");
  EXPECT_EQ(getStatusGetter(ref)(ref), "new");
  EXPECT_EQ(statusRequests(), 0);
}

TEST_F(RequestSetup, LoadStateFillsTheStateCellFromTheSessionsStatus) {
  RefType ref0 = serverRef();
  RefType ref = loadState(ref0, mkuri("/main.php"));
  ASSERT_TRUE(getStateRef(ref0)->get().has_value()) << "the record shares the server's state cell";
  const State state = *getStateRef(ref)->get();
  EXPECT_EQ(state.session.at("character"), "Tester");
  EXPECT_EQ(state.session.at("ascension number"), "6");
  EXPECT_EQ(statusRequests(), 1);
  // A second set-up in the same session reads the cached status: nothing is sent.
  loadState(serverRef(), mkuri("/main.php"));
  EXPECT_EQ(statusRequests(), 1);
}

TEST_F(RequestSetup, LoadStateBeforeLoginReportsAndLeavesTheCellEmpty) {
  server.route("/main.php", FakeAnswer::ok("main page"));
  OutputCapture out;
  // The fake server knows only the fixture's cookie, so this one counts as not logged in.
  // loadState reports the failure and returns a record instead of throwing, and a page such as the
  // login can still be fetched.
  RefType ref = loadState(serverRef(std::string("PHPSESSID=stranger")), mkuri("/main.php"));
  EXPECT_TRUE(out.contains("loadstate exception: Not logged in"));
  EXPECT_FALSE(getStateRef(ref)->get().has_value());
  // The record still carries the page functions.
  EXPECT_EQ(getRawFetch(ref)(ref, mkuri("/main.php"), std::nullopt).get().text, "main page");
}

}  // namespace
}  // namespace brackwen
