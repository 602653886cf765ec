// The request road of the built program: pages fetched, processed by the
// scripts at their points, logged and answered, with the game server on a
// loopback fake and the player's scripts written by each test.
#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "e2e/road_program.hpp"

namespace brackwen {
namespace {

using namespace road_e2e;
using Road = RoadProgram;

// The bracketed tags in a body show which scripts touched the page and in what order. The process
// tag stands before the intercept tag because processing works on the text a fetch brings back,
// while intercept adds to the result afterwards.
TEST_F(Road, EachScriptRunsAtItsPointAndTheStatusFollowsEveryPage) {
  start();
  Answer first = get("/main.php?a=1");
  EXPECT_EQ(first.head, "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n");
  EXPECT_EQ(first.body, "main(a=1)[process][intercept][automate][printer]");
  EXPECT_EQ(get("/main.php").body, "main()[process][intercept][automate][printer]");

  // One status request at the first set-up of the session, then one right
  // behind each page, on the session's one connection.
  ASSERT_TRUE(eventually([&] { return pathsTo().size() >= 5; }));
  // Zero stands for "not found yet", so the loop keeps the connection of the first /main.php
  // request and passes over later ones.
  int connection = 0;
  for (const auto& r : fake.requests())
    if (r.path == "/main.php" && !connection) connection = r.connection;
  std::vector<std::string> onIt;
  // The query is cut off so that only paths are compared. A target without a question mark stays
  // whole, since find then gives npos and substr takes everything.
  for (const auto& target : fake.targetsOn(connection)) onIt.push_back(target.substr(0, target.find('?')));
  EXPECT_EQ(onIt, (std::vector<std::string>{"/api.php", "/main.php", "/api.php", "/main.php", "/api.php"}));
  // pathsTo() without an argument gives the paths of all requests, so equality with the list of
  // one connection also shows that no request used a second one.
  EXPECT_EQ(pathsTo(), onIt) << "and nothing else went to the game";
}

// The stored value is compared exactly: "no" drops the intercept and automate tags, while "No"
// with a capital and "no " with a trailing space leave both scripts running.
TEST_F(Road, OnlyExactlyNoSwitchesInterceptAndAutomateOff) {
  // Three characters whose setting is already stored in their state databases.
  const std::vector<std::pair<std::string, std::string>> settings{{"Nora", "no"}, {"Nell", "No"}, {"Ned", "no "}};
  // SQLite creates a missing database file but not a missing directory, so the directory has to be
  // there before the first open.
  std::filesystem::create_directories(data + "/state");
  for (const auto& [name, value] : settings) {
    FakeCharacter c;
    c.name = name;
    // The cookie carries the name in lower case, so Nora is reached below with PHPSESSID=nora,
    // while the database file name keeps the capital.
    characters["PHPSESSID=" + lowered(name)] = c;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/state/character-" + name + ".state.sqlite3").c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE \"character\"(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
        "INSERT INTO \"character\" VALUES('run automation scripts', '" + value + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Each database is filled and closed before the program starts, so the setting is in place at
    // the first load of state and no handle of the test is left on the file.
    sqlite3_close(db);
  }
  start();
  EXPECT_EQ(get("/main.php", "PHPSESSID=nora").body, "main()[process][printer]");
  EXPECT_EQ(get("/main.php", "PHPSESSID=nell").body, "main()[process][intercept][automate][printer]");
  EXPECT_EQ(get("/main.php", "PHPSESSID=ned").body, "main()[process][intercept][automate][printer]");
  // A character whose state cannot be loaded gets the same body as Nora, with just the process and
  // printer tags. This check shows that her result comes from the stored setting and not from a
  // failed load.
  EXPECT_EQ(proxy->output().find("loadstate exception"), std::string::npos) << proxy->output();
}

// A failure is told by two things: the red block in front of the body, and the tags left behind
// it, which show how far the page still went. Each script fails on its own path, so one running
// program serves all the cases.
TEST_F(Road, EachScriptFailureIsPrintedAndShownInRed) {
  for (const char* path : {"/fail-intercept.php", "/fail-process.php", "/fail-automate.php", "/fail-printer.php"})
    fake.route(path, FakeAnswer::ok("<html>game</html>"));
  fake.route("/newchatmessages.php", FakeAnswer::ok("chat text"));
  start();
  const std::string red = "<pre style=\"color: red\">";

  Answer a = get("/fail-intercept.php");
  EXPECT_TRUE(a.body.starts_with(red + "intercept.lua error: error running code (scripts/intercept.lua):")) << a.body;
  // With intercept failed there is no page text to go on with: a fixed placeholder follows the
  // block and no later script leaves its tag.
  EXPECT_TRUE(a.body.ends_with("</pre>{No page loaded.}")) << a.body;
  EXPECT_TRUE(proxy->waitForOutput("intercept.lua error: error running code (scripts/intercept.lua):"));
  EXPECT_TRUE(proxy->waitForOutput("intercept gave up"));

  // The page as fetched, with the block; it is answered at once.
  a = get("/fail-process.php");
  EXPECT_TRUE(a.body.starts_with(red + "process-page.lua error: error running code (scripts/process-page.lua):"))
      << a.body;
  // A process failure is the mildest one: the fetched text takes the place of the processed text,
  // and the three remaining scripts still run on it.
  EXPECT_TRUE(a.body.ends_with("</pre><html>game</html>[intercept][automate][printer]")) << a.body;
  EXPECT_TRUE(proxy->waitForOutput("Error processing page: error running code (scripts/process-page.lua):"));

  a = get("/fail-automate.php");
  EXPECT_TRUE(a.body.starts_with(red + "automate.lua error: error running code (scripts/automate.lua):")) << a.body;
  // After an automate failure the text made so far is sent with the block. The printer tag is
  // missing too, so the printer script does not run on such a page.
  EXPECT_TRUE(a.body.ends_with("</pre><html>game</html>[process][intercept]")) << a.body;
  EXPECT_TRUE(proxy->waitForOutput("automate.lua error: error running code (scripts/automate.lua):"));

  a = get("/fail-printer.php");
  EXPECT_TRUE(a.body.starts_with(red + "printer.lua error: error running code (scripts/printer.lua):")) << a.body;
  EXPECT_TRUE(a.body.ends_with("</pre><html>game</html>[process][intercept][automate]")) << a.body;
  EXPECT_EQ(proxy->output().find("printer.lua error"), std::string::npos) << "a printer failure is only shown";

  // A chat failure leaves the answer as the plain fetched text, without a red block; the error is
  // found in the program's output alone.
  EXPECT_EQ(get("/newchatmessages.php?fail=1").body, "chat text");
  EXPECT_TRUE(proxy->waitForOutput("chat error: error running code (scripts/chat.lua):"));
  EXPECT_TRUE(proxy->waitForOutput("chat gave up"));
}

TEST_F(Road, ANetworkFailureGivesThePageProcessingErrorPage) {
  // The status line has no numeric code, so the bytes arrive but cannot be read as an HTTP answer.
  // That makes the failure one of reading, not of connecting.
  fake.route("/broken.php", FakeAnswer::rawBytes("HTTP/1.1 OK\r\n\r\n"));
  // This intercept hands on what submit_page returned and adds no tag, so the expected body shows
  // the error page just as the script received it.
  scripts({{"intercept.lua", "return submit_page('GET', requestpath)"}});
  start();
  Answer a = get("/broken.php");
  const std::string failure =
      "Network connection error while loading /broken.php (exception: user error (connChanReader: the answer could "
      "not be read))";
  // intercept.lua gets the error page as its page, and the road goes on.
  EXPECT_EQ(a.body, "<pre style=\"color: red\">process-page.lua exception: " + failure +
                        "</pre>{ Brackwen page processing. }[automate][printer]");
  EXPECT_TRUE(proxy->waitForOutput("Exception while processing page: " + failure));
}

// The scripts that run here are the same two that remain when the setting is "no", so the printed
// exception is what tells the two cases apart.
TEST_F(Road, WithoutReadableStateOnlyTheProcessAndPrinterScriptsRun) {
  start();
  EXPECT_EQ(get("/main.php", "PHPSESSID=nobody").body, "main()[process][printer]");
  EXPECT_TRUE(proxy->waitForOutput("loadstate exception: Not logged in"));
  // The second request shows that a failed load neither ends the program nor changes how the next
  // page is answered.
  EXPECT_EQ(get("/main.php", "PHPSESSID=nobody").body, "main()[process][printer]");
}

TEST_F(Road, StateSetWhileProcessingOnePageIsReadByTheInterceptOfTheNext) {
  // The order inside intercept matters. It reads the stored value before submit_page, because the
  // fetch runs process-page.lua, which overwrites that value with the path of the current page.
  scripts({{"process-page.lua", "set_state('day', 'last page', requestpath .. requestquery)\nreturn text"},
           {"intercept.lua",
            "local before = get_state('day', 'last page')\n"
            "local t, u = submit_page('GET', requestpath)\n"
            "return '(' .. before .. ')' .. t, u"}});
  fake.route("/first.php", FakeAnswer::ok("first"));
  fake.route("/second.php", FakeAnswer::ok("second"));
  start();
  // Nothing is stored before the first page, and the empty parentheses show that get_state then
  // gives an empty string; a nil would make the concatenation fail.
  EXPECT_EQ(get("/first.php").body, "()first[automate][printer]");
  EXPECT_EQ(get("/second.php").body, "(/first.php)second[automate][printer]");
}

TEST_F(Road, ANewDayAndANewAscensionStartTheirCountersFromNothing) {
  // process-page.lua counts the pages of the day and of the run.
  scripts({{"process-page.lua",
            "local out = {}\n"
            "for _, scope in ipairs({'day', 'ascension'}) do\n"
            "  local n = (tonumber(get_state(scope, 'pages')) or 0) + 1\n"
            "  set_state(scope, 'pages', tostring(n))\n"
            "  table.insert(out, n)\n"
            "end\n"
            "return text .. '[' .. table.concat(out, ',') .. ']'\n"}});
  // The game moves to day 4 with the third page and to the next run (day 1)
  // with the fifth: the status that follows the page shows it first.
  auto pages = std::make_shared<std::atomic<int>>(0);
  // The counter goes up while the page is being answered, so the status request behind that page
  // already sees the new number. Both routes hold the same counter through the shared pointer, and
  // it is atomic because handlers may run on other threads than the test.
  fake.route("/main.php", [pages](const FakeRequest&) { return FakeAnswer::ok("main" + std::to_string(++*pages)); });
  fake.route("/api.php", [pages](const FakeRequest&) {
    FakeCharacter c;
    int seen = pages->load();
    // With 0 to 2 pages seen the status says day 3, with 3 or 4 day 4, and from 5 on day 1 of the
    // next run. The status at set-up comes before any page and so reports day 3.
    c.daysthisrun = seen < 3 ? "3" : seen < 5 ? "4" : "1";
    c.ascensions = seen < 5 ? "5" : "6";
    return FakeAnswer::ok(c.statusJson());
  });
  start();
  std::vector<std::string> bodies;
  for (int i = 0; i < 6; ++i) bodies.push_back(get("/main.php").body);
  // The page that shows the change still counts in the old day and run.
  const std::string rest = "[intercept][automate][printer]";
  // Each pair is the count of the day, then of the run. Page 3 gives 3,3 and its status moves the
  // day, so page 4 gives 1,4. Page 5 gives 2,5 and its status moves both, so page 6 gives 1,1.
  EXPECT_EQ(bodies, (std::vector<std::string>{"main1[1,1]" + rest, "main2[2,2]" + rest, "main3[3,3]" + rest,
                                              "main4[1,4]" + rest, "main5[2,5]" + rest, "main6[1,1]" + rest}));

  auto rowsAre = [&](const std::string& table, const std::string& row) {
    // The rows are polled for because they may reach the database after the page has been
    // answered. The whole table must equal the one row, so a stray extra row fails as well.
    return eventually([&] { return stateRows("Tester", table) == std::vector<std::string>{row}; });
  };
  // The run number in a table name is one above the ascensions in the status: 5 gives ascension_6,
  // and day 3 of that run is day_6_3. The old tables keep their final counts of 3, 2 and 5 after
  // the change.
  EXPECT_TRUE(rowsAre("day_6_3", "pages|3"));
  EXPECT_TRUE(rowsAre("day_6_4", "pages|2"));
  EXPECT_TRUE(rowsAre("ascension_6", "pages|5"));
  EXPECT_TRUE(rowsAre("day_7_1", "pages|1"));
  EXPECT_TRUE(rowsAre("ascension_7", "pages|1"));
  std::string output = proxy->output();
  size_t loads = 0;
  for (size_t at = output.find("loading state from DB..."); at != std::string::npos;
       at = output.find("loading state from DB...", at + 1))
    ++loads;
  // The three loads belong to run 6 day 3, run 6 day 4 and run 7 day 1. Six pages with only three
  // loads show that state is kept between pages while the key stays the same.
  EXPECT_EQ(loads, 3u) << "once at the start, once per change of key:\n" << output;
}

// The two passwords differ in their last digit but share the word SECRET, so one search per log
// finds either of them.
TEST_F(Road, APasswordInTheUrlFinallyFetchedReachesNoLog) {
  // A login URL asked for, and one reached by a redirect.
  fake.route("/away.php", FakeAnswer::redirect("/login.php?loginname=Zed&password=SECRET2"));
  start();
  EXPECT_EQ(get("/login.php?loginname=Zed&password=SECRET1").body,
            "<html>login page</html>[process][intercept][automate][printer]");
  EXPECT_EQ(get("/away.php").body, "<html>login page</html>[process][intercept][automate][printer]");

  ASSERT_TRUE(eventually([&] { return pageloads("Tester-6.ascension-log.sqlite3", "idx").size() == 2; }))
      << proxy->output();
  // The logged form is the full address of the fake server with the password's value replaced by
  // three dots; the login name stays readable.
  const std::string retrieved = fake.url("/login.php?loginname=Zed&password=...");
  // The second row keeps the path that was asked for, while its retrieved address is the target of
  // the redirect. The password there came from the game's answer and not from the request.
  EXPECT_EQ(pageloads("Tester-6.ascension-log.sqlite3", "requestedurl, retrievedurl"),
            (std::vector<std::vector<std::string>>{{"/login.php?loginname=Zed&password=...", retrieved},
                                                   {"/away.php", retrieved}}));
  ASSERT_TRUE(eventually([&] { return detailedLog("Tester-6-detailed.txt").size() == 2; }));
  // Waiting for the masked text ensures that the Lua log already holds a login line; without it
  // the search below could pass merely because nothing had been written yet.
  ASSERT_TRUE(eventually([&] {
    return fileExists(work + "/lua-log.txt") && readFile(work + "/lua-log.txt").find("password=...") != std::string::npos;
  }));
  std::string detailed = readFile(data + "/logs/detailed/Tester-6-detailed.txt");
  EXPECT_NE(detailed.find("(\"retrieved url\",\"" + retrieved + "\")"), std::string::npos) << detailed;
  for (const std::string& log : {work + "/lua-log.txt", work + "/files-downloaded.txt", work + "/http-log.txt",
                                 work + "/timing-log.txt", data + "/logs/detailed/Tester-6-detailed.txt"}) {
    // A log that does not exist counts as empty text and passes, since it holds no password
    // either.
    std::string text = fileExists(log) ? readFile(log) : "";
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << log << ":\n" << text;
  }
}

TEST_F(Road, ScriptsFetchPagesAtOnceAndInTheBackgroundAndEveryPageIsLogged) {
  scripts({{"intercept.lua",
            "local slow = async_submit_page('GET', '/slow.php', {{key='n', value='1'}})\n"
            "local posted = async_submit_page('POST', '/form.php', {{key='x', value='a b'}})\n"
            "local t, u = submit_page('POST', '/form.php', {{key='x', value='now'}})\n"
            "local pt, pu = posted()\n"
            "local st, su = slow()\n"
            "return table.concat({t, u, pt, pu, st, su}, ' | '), '/main.php'"},
           {"automate.lua", "return text"},
           {"printer.lua", "return text"}});
  // The slow page is asked for first but collected last, and its delay lets the others overtake
  // it. The result must still pair each waiting function with its own page.
  fake.route("/slow.php", [](const FakeRequest& r) {
    FakeAnswer a = FakeAnswer::ok("slow " + r.query);
    a.delay = 100ms;
    return a;
  });
  fake.route("/form.php", [](const FakeRequest& r) { return FakeAnswer::ok("form " + r.body); });
  start();
  const std::string base = fake.url("");
  // The parts follow the order of the script's table: the direct post, the background post, then
  // the slow page. GET parameters become part of the returned address, while POST parameters
  // travel in the body, where "a b" is encoded as a+b.
  EXPECT_EQ(get("/main.php").body, "form x=now[process] | " + base + "/form.php | form x=a+b[process] | " + base +
                                       "/form.php | slow n=1[process] | " + base + "/slow.php?n=1");

  // Three pages, each with a row and a detailed-log line.
  ASSERT_TRUE(eventually([&] { return pageloads("Tester-6.ascension-log.sqlite3", "idx").size() == 3; }))
      << proxy->output();
  auto rows = pageloads("Tester-6.ascension-log.sqlite3", "requestedurl, parameters, pagetext");
  // The rows are compared as a multiset because pages fetched at the same time have no fixed order
  // in the log, while a page logged twice would still be noticed.
  std::multiset<std::string> seen;
  for (const auto& row : rows) seen.insert(row[0] + " " + row[1] + " " + row[2]);
  // The logged text is the page as fetched, without the process tag. The parameters column holds
  // the posted value before encoding, "a b", and is NULL for the GET, whose parameter is in the
  // address.
  EXPECT_EQ(seen, (std::multiset<std::string>{"/slow.php?n=1 NULL slow n=1", R"(/form.php [("x","a b")] form x=a+b)",
                                               R"(/form.php [("x","now")] form x=now)"}));
  EXPECT_TRUE(eventually([&] { return detailedLog("Tester-6-detailed.txt").size() == 3; }));
}

TEST_F(Road, MakeHrefAndTheUrlsAScriptMayNotFetch) {
  // Each refused address has its own reason to be tried: a query written into the path, no leading
  // slash, a space, and a double slash after the host. pcall catches each error, so the loop goes
  // on and collects the messages.
  scripts({{"intercept.lua",
            "local out = {make_href('/inv_use.php', {{key='which', value='3'}, {key='v', value='a#b'}}),\n"
            "             make_href('http://game.test/main.php#top')}\n"
            "for _, url in ipairs({'/inv_use.php?which=3', 'main.php', '/a b', 'http://game.test//evil.test/x.php'}) do\n"
            "  local ok, e = pcall(submit_page, 'GET', url)\n"
            "  table.insert(out, e)\n"
            "end\n"
            "return table.concat(out, '\\n'), '/main.php'"},
           {"automate.lua", "return text"},
           {"printer.lua", "return text"}});
  start();
  // make_href encodes the # inside a value as %23, so it cannot start a fragment, but leaves an
  // address given without parameters as it is, fragment included.
  EXPECT_EQ(get("/main.php").body,
            "/inv_use.php?which=3&v=a%23b\n"
            "http://game.test/main.php#top\n"
            "user error (submit_page error: unknown url /inv_use.php?which=3)\n"
            "user error (submit_page error: unknown url main.php)\n"
            "user error (submit_page error: unknown url \"/a b\")\n"
            "user error (submit_page error: unknown url http://game.test//evil.test/x.php)");
  EXPECT_TRUE(proxy->waitForOutput("lua error in submit_page: user error (submit_page error: unknown url main.php)"));
  // The /main.php that the script returns only names the page for the browser's answer; it does
  // not cause a fetch.
  EXPECT_EQ(pathsTo("/main.php").size(), 0u) << "nothing was fetched";
}

TEST_F(Road, ChatGoesThroughTheChatScriptWhileAPageIsSlowAndLogsNothing) {
  // The request worker is held by a slow script; the chat worker is not.
  scripts({{"printer.lua", "if requestpath == '/slow.php' then os.execute('sleep 1.5') end\nreturn text .. '[printer]'"}});
  fake.route("/slow.php", FakeAnswer::ok("slow page"));
  fake.route("/newchatmessages.php", FakeAnswer::ok("new chat"));
  fake.route("/submitnewchat.php", FakeAnswer::ok("sent"));
  start();
  auto slow = std::async(std::launch::async, [&] { return get("/slow.php").body; });
  // The printer script runs after the fetch, so once the fake has seen /slow.php the worker is
  // about to enter its sleep. The short pause that follows gives it time to get there.
  ASSERT_TRUE(eventually([&] { return pathsTo("/slow.php").size() == 1; }));
  std::this_thread::sleep_for(50ms);
  auto began = std::chrono::steady_clock::now();
  Answer chat = get("/newchatmessages.php?lasttime=1");
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(chat.head, "HTTP/1.1 200 \r\n");
  EXPECT_EQ(chat.body, "new chat[chat]");
  // This answer has no chat tag: sending a message passes the game's text through unchanged,
  // unlike fetching new messages.
  EXPECT_EQ(get("/submitnewchat.php?graf=hi").body, "sent");
  EXPECT_EQ(slow.get(), "slow page[process][intercept][automate][printer]");
  // Had the chat request queued behind the page, it would have waited about 1.45 seconds, the 1.5
  // of the sleep less the 50 ms pause. The limit of 1.2 seconds lies below that and leaves room
  // for a loaded machine.
  EXPECT_LT(took, 1200ms) << "the chat answer did not wait for the slow page";

  // The page's lines are there; the chat requests left none.
  // Written behind the answer.
  ASSERT_TRUE(eventually([&] {
    return fileExists(work + "/files-downloaded.txt") &&
           readFile(work + "/files-downloaded.txt").find("/slow.php") != std::string::npos;
  }));
  // Absence cannot be waited for, so this pause gives a wrongly written chat line time to appear
  // before the logs are searched.
  std::this_thread::sleep_for(100ms);
  for (const char* log : {"/files-downloaded.txt", "/http-log.txt", "/timing-log.txt"}) {
    std::string text = fileExists(work + log) ? readFile(work + log) : "";
    EXPECT_EQ(text.find("chat"), std::string::npos) << log << ":\n" << text;
  }
}

TEST_F(Road, EveryLineAndRowOfTheAnsweredPagesIsWrittenWhenInterruptedAtOnce) {
  // The last page belongs to a character seen for the first time, whose log
  // database is opened by the work behind the answer: the interrupt comes
  // while that work is still to be done.
  FakeCharacter second;
  second.name = "Second";
  characters["PHPSESSID=road2"] = second;
  // The shift gives 2,097,152 bytes, so the work behind the first answer is large and may still be
  // going on when the small pages follow.
  const std::string big(2 << 20, 'b');
  fake.route("/p0.php", FakeAnswer::ok(big));
  fake.route("/p1.php", FakeAnswer::ok("one"));
  fake.route("/p2.php", FakeAnswer::ok("two"));
  fake.route("/p3.php", FakeAnswer::ok("three"));
  start();
  EXPECT_EQ(get("/p0.php").body, big + "[process][intercept][automate][printer]");
  EXPECT_EQ(get("/p1.php").body, "one[process][intercept][automate][printer]");
  EXPECT_EQ(get("/p2.php").body, "two[process][intercept][automate][printer]");
  EXPECT_EQ(get("/p3.php", "PHPSESSID=road2").body, "three[process][intercept][automate][printer]");
  proxy->signal(SIGINT);
  // waitForExit gives no value when a signal ended the process or it still runs at the limit, so
  // comparing with 0 demands an orderly exit after the interrupt.
  EXPECT_EQ(proxy->waitForExit(), 0) << proxy->output();

  // From here on the files are read without polling: the process has ended, so whatever is not
  // written now will not be written later.
  EXPECT_EQ(readFile(work + "/files-downloaded.txt"),
            "\"proxy:/p0.php\"  Nothing\n/p0.php  Nothing\n"
            "\"proxy:/p1.php\"  Nothing\n/p1.php  Nothing\n"
            "\"proxy:/p2.php\"  Nothing\n/p2.php  Nothing\n"
            "\"proxy:/p3.php\"  Nothing\n/p3.php  Nothing\n");
  std::vector<std::string> requests, loads, scriptRuns;
  for (const auto& line : lines(work + "/timing-log.txt"))
    if (line.starts_with("request: ")) requests.push_back(line);
  EXPECT_EQ(requests, (std::vector<std::string>{"request: /p0.php", "request: /p1.php", "request: /p2.php",
                                                "request: /p3.php"}));
  // Each line is cut behind its first closing bracket and space, leaving the path, so the varying
  // part in front does not enter the comparison.
  for (const auto& line : lines(work + "/http-log.txt")) loads.push_back(line.substr(line.find("] ") + 2));
  EXPECT_EQ(loads, (std::vector<std::string>{"/p0.php", "/p1.php", "/p2.php", "/p3.php"}));
  auto luaLines = lines(work + "/lua-log.txt");
  for (const auto& line : luaLines)
    if (line.find("] run_lua_code:") != std::string::npos) scriptRuns.push_back(line.substr(line.find(':') + 1, 22));
  // Four pages with four scripts each give 16 runs. Only the number of collected pieces is
  // checked, not their text.
  EXPECT_EQ(scriptRuns.size(), 16u);
  ASSERT_FALSE(luaLines.empty());
  EXPECT_NE(luaLines.back().find("run_lua_code:scripts/printer.lua [Just \"/p3.php\""), std::string::npos)
      << "the last page's last line";

  // The lengths are those of the fetched pages, 3 for "one" and "two", so the tags added by the
  // scripts are not part of the logged text.
  EXPECT_EQ(pageloads("Tester-6.ascension-log.sqlite3", "requestedurl, length(pagetext)"),
            (std::vector<std::vector<std::string>>{
                {"/p0.php", std::to_string(big.size())}, {"/p1.php", "3"}, {"/p2.php", "3"}}));
  // This database is first opened by the work that the interrupt catches, so its single row shows
  // that pending work is finished before the exit, including the opening of a new log.
  EXPECT_EQ(pageloads("Second-6.ascension-log.sqlite3", "requestedurl, length(pagetext)"),
            (std::vector<std::vector<std::string>>{{"/p3.php", "5"}}));
  EXPECT_EQ(detailedLog("Tester-6-detailed.txt").size(), 3u);
  auto detailed = detailedLog("Second-6-detailed.txt");
  ASSERT_EQ(detailed.size(), 1u);
  EXPECT_NE(detailed[0].find("/p3.php"), std::string::npos);
}

TEST_F(Road, AScriptEditedBetweenTwoPagesRunsInItsNewForm) {
  start();
  EXPECT_EQ(get("/main.php").body, "main()[process][intercept][automate][printer]");
  // Time for states to be set up ahead with the scripts as they were.
  std::this_thread::sleep_for(200ms);
  scripts({{"process-page.lua", "return text .. '[process, edited]'"}, {"printer.lua", "return text .. '[printex]'"}});
  // Both edits take effect on the very next page, although states prepared in the pause may hold
  // the old scripts. The two scripts left alone keep their tags.
  EXPECT_EQ(get("/main.php").body, "main()[process, edited][intercept][automate][printex]");
  std::this_thread::sleep_for(200ms);
  // The new text is exactly as long as the one it replaces, so the file's size alone does not
  // reveal this edit. The earlier edit of process-page.lua must stay in force.
  scripts({{"printer.lua", "return text .. '[printer]'"}});
  EXPECT_EQ(get("/main.php").body, "main()[process, edited][intercept][automate][printer]");
}

}  // namespace
}  // namespace brackwen
