/*
 * Checks how processPage fetches a page, runs process-page.lua on it, saves the state and writes
 * the page-load log. Each test loads a state with loadState, starts a page and collects the
 * PageResult with get(). The log entry is written in the background after the answer, so tests
 * poll for it with eventually, or wait for the threads to settle before claiming that nothing was
 * written. A marker in the loaded state shows whether a save took place. The last test covers
 * scriptParams, which builds the parameter list for the script.
 */
#include "proxy/page_processing.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "proxy/road_fixture.hpp"
#include "proxy/request_setup.hpp"
#include "util/output.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using namespace road_testing;

class PageProcessing : public RoadTest {
 protected:
  // A request whose state is loaded, with a marker in its request scope that
  // only a save carries into the session's saved copy.
  RefType loadedRef() {
    RefType ref = loadState(serverRef(), mkuri("/main.php"));
    // An EXPECT rather than an ASSERT, because the fatal form returns without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(getStateRef(ref)->get().has_value());
    // Set after loading, so the copy the session may already hold does not contain it. If it turns
    // up there later, a save has happened in between.
    getStateRef(ref)->modify([](std::optional<State>& s) { s->request["marker"] = "unsaved"; });
    return ref;
  }
  bool savedAfterLoad(const RefType& ref) {
    // A session without any saved copy counts as not saved, and the null check keeps saved-> from
    // being reached then.
    SavedState saved = getSessionData(ref).savedstate->get();
    return saved && saved->second.request.count("marker") == 1;
  }
};

TEST_F(PageProcessing, TheScriptGetsTheRequestedThenTheFinalQueryThenTheFormPairs) {
  // The script echoes its inputs, so one string shows them all: params, then the path first asked
  // for, then the path and query the redirect ended at.
  script("process-page.lua", "return params .. ' ' .. requestpath .. ' ' .. path .. query");
  server.route("/p.php", FakeAnswer::redirect("/q.php?b=2"));
  server.route("/q.php", FakeAnswer::ok("Q"));
  RefType ref = loadedRef();
  PageResult page = processPage(ref, mkuri("/p.php?a=1"), Params{{"c", "3"}}).get();
  EXPECT_FALSE(page.isError);
  EXPECT_EQ(page.text, R"([("a","1"),("b","2"),("c","3")] /p.php /q.php?b=2)");
  EXPECT_EQ(page.uri.path, "/q.php");
  EXPECT_TRUE(savedAfterLoad(ref)) << "a processed page saves the state";

  // The page-load log holds the page as it was fetched, with the posted pairs.
  ASSERT_TRUE(eventually([this] { return pageloads().size() == 1; }));
  // Requested address, posted pairs, final address and text. The second column holds only c=3 and
  // not the query pairs the script was given, and the text is the fetched "Q" rather than the
  // script's output.
  DbRow row = pageloads()[0];
  EXPECT_EQ(row[0], "/p.php?a=1");
  EXPECT_EQ(row[1], R"([("c","3")])");
  EXPECT_EQ(row[2], server.url("/q.php?b=2"));
  EXPECT_EQ(row[3], "Q");
  DbRow status = pageloads("statusbefore, statusafter")[0];
  // Nothing changes the character during the page, so the status before and the one after are the
  // same text.
  EXPECT_EQ(status[0], character.statusJson());
  EXPECT_EQ(status[1], character.statusJson());
}

TEST_F(PageProcessing, AFailedFetchGivesTheProcessingErrorPageAndNeitherLogsNorSaves) {
  script("process-page.lua", "return text");
  server.route("/bad.php", FakeAnswer::rawBytes("HTTP/1.1 OK\r\n\r\n"));
  RefType ref = loadedRef();
  OutputCapture out;
  // The count is taken before the page starts. settledTo then waits until its background work is
  // over, so zero uses of the log database means none came late either.
  int threads = background();
  PageResult page = processPage(ref, mkuri("/bad.php"), std::nullopt).get();
  EXPECT_TRUE(page.isError);
  // The result points at /error and not at /bad.php, since there is no fetched page it could
  // belong to.
  EXPECT_EQ(page.uri.text(), "/error");
  const std::string failure =
      "Network connection error while loading /bad.php (exception: user error (connChanReader: the answer could not "
      "be read))";
  EXPECT_EQ(page.text, "<pre style=\"color: red\">process-page.lua exception: " + failure +
                           "</pre>{ Brackwen page processing. }");
  EXPECT_TRUE(out.contains("Exception while processing page: " + failure));
  settledTo(threads);
  EXPECT_EQ(logDbUses->load(), 0);
  EXPECT_FALSE(savedAfterLoad(ref));
}

TEST_F(PageProcessing, AFailedScriptShowsThePageAsFetchedWithTheErrorAndStillLogsIt) {
  script("process-page.lua", "error('no good')");
  // The page contains the marker and end tags that the message insertion looks for, so the error
  // block lands inside the page, in front of the fight, and not at the very top.
  const std::string game =
      "<html><body><div style='overflow: auto'><center><table><tr><td>fight</td></tr></table></center></div>"
      "</body></html>";
  server.route("/fight.php", FakeAnswer::ok(game));
  RefType ref = loadedRef();
  OutputCapture out;
  PageResult page = processPage(ref, mkuri("/fight.php"), std::nullopt).get();
  EXPECT_TRUE(page.isError);
  EXPECT_EQ(page.uri.path, "/fight.php");
  std::string::size_type block = page.text.find("<pre style=\"color: red\">process-page.lua error: error running code (");
  // If the block is missing, block is npos, the largest value, so the comparison fails in that
  // case as well.
  EXPECT_LT(block, page.text.find("<div style='overflow: auto'>")) << page.text;
  EXPECT_NE(page.text.find("no good"), std::string::npos);
  EXPECT_NE(page.text.find("<td>fight</td>"), std::string::npos);
  EXPECT_TRUE(out.contains("Error processing page: error running code ("));
  EXPECT_TRUE(eventually([this] { return pageloads().size() == 1; }));
  // The log takes the page as the game sent it, without the error block that the browser sees.
  EXPECT_EQ(pageloads()[0][3], game);
  EXPECT_FALSE(savedAfterLoad(ref)) << "a failed script saves nothing";
}

TEST_F(PageProcessing, WithoutStateThePageStillArrivesAndNothingIsLogged) {
  script("process-page.lua", "return text .. '!'");
  server.route("/main.php", FakeAnswer::ok("main"));
  // The game does not know this cookie, so the ref has no state. The script still runs and adds
  // its "!", but there is no character whose log could take an entry.
  RefType ref = loadState(serverRef(std::string("PHPSESSID=stranger")), mkuri("/main.php"));
  int threads = background();
  PageResult page = processPage(ref, mkuri("/main.php"), std::nullopt).get();
  EXPECT_FALSE(page.isError);
  EXPECT_EQ(page.text, "main!");
  settledTo(threads);
  EXPECT_EQ(logDbUses->load(), 0);
}

TEST_F(PageProcessing, RunTwiceThePageIsFetchedProcessedAndLoggedOnce) {
  script("process-page.lua", "return text .. '!'");
  server.route("/main.php", FakeAnswer::ok("main"));
  RefType ref = loadedRef();
  // The result is kept in the Waiting object: the second get() returns the same page again and
  // must not start another fetch, script run or log entry.
  util::Waiting<PageResult> waiting = processPage(ref, mkuri("/main.php"), std::nullopt);
  EXPECT_EQ(waiting.get().text, "main!");
  EXPECT_EQ(waiting.get().text, "main!");
  EXPECT_TRUE(eventually([this] { return pageloads().size() == 1; }));
  EXPECT_EQ(requestsTo("/main.php"), 1);
  // One status request for the set-up and one behind the page.
  EXPECT_EQ(statusRequests(), 2);
}

TEST_F(PageProcessing, AStatusBeforeThatFailedEarlierIsAskedForWhenTheLogIsWritten) {
  script("process-page.lua", "return text");
  server.route("/main.php", FakeAnswer::ok("main"));
  RefType ref = loadedRef();
  // The cache current before the page holds no status, as after a failed request.
  getSessionData(ref).loadstateref->set(newStatusCache());
  processPage(ref, mkuri("/main.php"), std::nullopt).get();
  EXPECT_TRUE(eventually([this] { return pageloads().size() == 1; }));
  EXPECT_EQ(pageloads("statusbefore")[0][0], character.statusJson());
  // One request for the set-up, one behind the page, and one more made for the log because the
  // status before was missing.
  EXPECT_EQ(statusRequests(), 3);
}

TEST_F(PageProcessing, EachEntryWrittenAfterTheAnswerGoesWhereItsOwnStatusAndStatePutIt) {
  script("process-page.lua", "return text");
  server.route("/one.php", FakeAnswer::ok("one"));
  server.route("/two.php", FakeAnswer::ok("two"));
  RefType ref = loadedRef();
  // With this set, the log entries wait until run() is called below. Both are then written after
  // the ascension has changed, so each has to rely on the status it was given and not on the
  // current one.
  ref.otherstuff.afteranswer = AfterAnswer::make(getLogChan(ref));
  processPage(ref, mkuri("/one.php"), std::nullopt).get();
  getStatusGetter(ref)(ref);  // the status behind the page has come
  // The character ascends: the next page's status shows the new ascension.
  FakeCharacter ascended = character;
  // Six finished ascensions make the current one the seventh, hence the file Tester-7 for the
  // second page.
  ascended.ascensions = "6";
  server.setCharacter(ascended, kCookie);
  processPage(ref, mkuri("/two.php"), std::nullopt).get();
  getStatusGetter(ref)(ref);
  // Both calls have to be made before the files are read below, since the entries were held back
  // until now.
  ref.otherstuff.afteranswer->run();
  session->runLogActions();

  // The rows: by the status that came with each page. The lines: by the
  // state the request works in, loaded in the old ascension.
  auto rows = [this](const std::string& file) {
    // Pending database work has to be finished before the file is opened here on a separate
    // connection, or rows could still be missing.
    databases.drain();
    std::string path = getFilePath("sqlite3 log", file);
    if (!fakes::fileExists(path)) return DbRows{};
    sqlite3* db = openDatabasePath(path);
    DbRows r = dbQuery(db, "SELECT requestedurl FROM pageloads ORDER BY idx");
    sqlite3_close(db);
    return r;
  };
  EXPECT_EQ(rows("Tester-6.ascension-log.sqlite3"), (DbRows{{"/one.php"}}));
  EXPECT_EQ(rows("Tester-7.ascension-log.sqlite3"), (DbRows{{"/two.php"}}));
  // Both lines are in the file of ascension 6, although the second page's row went to that of 7:
  // the text log follows the loaded state, which this request never reloads.
  auto lines = fileLines(getFilePath("detailed log", "Tester-6-detailed.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("/one.php"), std::string::npos);
  EXPECT_NE(lines[1].find("/two.php"), std::string::npos);
}

// A script may start thousands of pages and collect few of them: no thread
// sits waiting for a page that nobody waits for; its processing starts once
// the page is there, and it is processed and logged all the same.
TEST_F(PageProcessing, APageNobodyWaitsForHoldsNoThreadWhileItIsOnItsWay) {
  script("process-page.lua", "return text .. '!'");
  std::promise<void> release;
  // The handler blocks until release is set, which keeps every page on its way for as long as the
  // test needs. Destroying the promise also ends the wait, so an early exit from the test does not
  // leave the handler blocked for good.
  server.route("/held.php", [released = release.get_future().share()](const FakeRequest& r) {
    released.wait();
    return FakeAnswer::ok("held " + r.query);
  });
  RefType ref = loadedRef();
  std::vector<util::Waiting<PageResult>> pages;
  pages.push_back(processPage(ref, mkuri("/held.php?n=0"), std::nullopt));
  // Waits until the first page has reached the server, so the thread that reads the connection is
  // already part of the count taken next. Otherwise its start would look like a thread held by a
  // page.
  ASSERT_TRUE(eventually([this] { return requestsTo("/held.php") == 1; }));
  // The connection's reader waits for the answers, one thread for all of them.
  int pooled = util::runningPooled();
  for (int i = 1; i < 20; ++i)
    pages.push_back(processPage(ref, mkuri("/held.php?n=" + std::to_string(i)), std::nullopt));
  EXPECT_EQ(util::runningPooled(), pooled) << "pooled threads wait for pages still on their way";
  release.set_value();
  // No get() has been called so far, so the twenty entries show that the pages were processed and
  // logged without anyone collecting them.
  EXPECT_TRUE(eventually([this] { return pageloads().size() == 20; }));
  EXPECT_EQ(pages[7].get().text, "held n=7!");
  std::set<std::string> logged, fetched;
  for (const DbRow& row : pageloads()) logged.insert(row[3].value_or(""));
  for (int i = 0; i < 20; ++i) fetched.insert("held n=" + std::to_string(i));
  // Sets are compared because the order of the entries is not fixed. The logged texts lack the "!"
  // that the script adds, since the log takes the page as fetched.
  EXPECT_EQ(logged, fetched);
}

TEST(ScriptParams, QueriesInOrderThenTheFormAndNothingForWhatIsAbsent) {
  Uri request = mkuri("/a.php?which=2&x=1");
  Uri page = mkuri("/a.php?which=2");
  Uri bare = mkuri("/b.php");
  // Pairs are joined in order and repeated names are kept: which=2 stands in both queries and
  // appears twice, with the form's pair last. An address without a query, an absent form and an
  // empty form each add nothing.
  EXPECT_EQ(scriptParams({&request, &page}, Params{{"f", "v"}}),
            (Params{{"which", "2"}, {"x", "1"}, {"which", "2"}, {"f", "v"}}));
  EXPECT_EQ(scriptParams({&bare, &bare}, std::nullopt), Params{});
  EXPECT_EQ(scriptParams({&bare}, Params{}), Params{});
}

}  // namespace
}  // namespace brackwen
