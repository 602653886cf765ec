/*
 * Checks how one page load becomes a database row and a line of the detailed log. Two tests
 * compare these written forms directly, and the rest follow the whole path. There logPageLoad or
 * writeLogItem puts work on the session's log channel, and nothing is written until a test runs
 * that work. The database must then be drained before its file is read. Passwords in login
 * requests are replaced on the way, and a load without a usable identity must fail before anything
 * is queued.
 */
#include "state/page_log.hpp"

#include <gtest/gtest.h>

#include "state/session_state.hpp"
#include "support/fake_databases.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/failure_lines.hpp"
#include "zoz/util.hpp"
#include "zoz/text_logs.hpp"
#include "zoz/value_text.hpp"

#include <filesystem>

namespace brackwen {
namespace {

using namespace std::chrono;
using fakes::FakeDatabases;
using fakes::FakeSession;
using fakes::statusJson;

DateTime summerMorning() {
  // 2011-06-01 07:05:07.1234 UTC, shown in central European summer time.
  WallTime t = sys_days{year{2011} / 6 / 1} + hours{7} + minutes{5} + seconds{7} + microseconds{123400};
  // With the offset of 7200 seconds the written time is 09:05:07.1234 CEST, the text that both the
  // line and the row are compared with.
  return DateTime{t, 7200, "CEST"};
}

// The values are picked for what is hard to write: quotes in JSON, a two-byte character, a line
// feed in the page and a space in a parameter. Many expected strings below depend on them.
LogItem sampleItem() {
  State before;
  before.session = {{"ascension number", "12"}, {"character", "Alpha"}};
  before.character = {{"a", "1"}};
  // Appears in the state of the detailed line but not in the row, which keeps only the character,
  // ascension and day maps.
  before.request = {{"not", "logged"}};
  return LogItem{summerMorning(),
                 "{\"name\":\"Alpha\",\"e\":\"\xc3\xa9\"}",
                 "{\"after\":1}",
                 before,
                 std::nullopt,
                 "0123456789abcdef0123456789abcdef",
                 mkuri("/adventure.php?snarfblat=15"),
                 Params{{"a", "1"}, {"b", "x y"}},
                 mkuri("https://www.example.test/fight.php?ireallymeanit=1"),
                 "<p class=\"x\">Hi\nthere</p>"};
}

TEST(PageLogLine, IsTheWrittenListOfNinePairs) {
  // Most values are written forms inside another string, so their quotes are escaped twice and the
  // two-byte character becomes \\195\\169. The time and the URLs go in without inner quotes. The
  // status and state after the load have no pair here; only the row has a place for them.
  const std::string expected =
      R"x([("time","2011-06-01 09:05:07.1234 CEST"),("type","\"page load\""),)x"
      R"x(("status","\"{\\\"name\\\":\\\"Alpha\\\",\\\"e\\\":\\\"\\195\\169\\\"}\""),)x"
      R"x(("state","Just (fromList [(\"not\",\"logged\")],fromList [(\"ascension number\",\"12\"),)x"
      R"x((\"character\",\"Alpha\")],fromList [(\"a\",\"1\")],fromList [],fromList [])"),)x"
      R"x(("session id","\"0123456789abcdef0123456789abcdef\""),("requested url","/adventure.php?snarfblat=15"),)x"
      R"x(("parameters","Just [(\"a\",\"1\"),(\"b\",\"x y\")]"),)x"
      R"x(("retrieved url","https://www.example.test/fight.php?ireallymeanit=1"),)x"
      R"x(("page text","\"<p class=\\\"x\\\">Hi\\nthere</p>\""))x"
      "]";
  EXPECT_EQ(detailedLogLine(sampleItem()), expected);

  LogItem bare = sampleItem();
  // What is absent is still written, as Nothing, so the line keeps its nine pairs.
  bare.statebefore.reset();
  bare.parameters.reset();
  std::string line = detailedLogLine(bare);
  EXPECT_NE(line.find(R"x(("state","Nothing"))x"), std::string::npos);
  EXPECT_NE(line.find(R"x(("parameters","Nothing"))x"), std::string::npos);
  // The line reads back as the list it is.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_TRUE(maybeRead<Pairs>(line).has_value());
}

TEST(PageLogRow, HoldsTheWrittenFormsAndNullForWhatIsAbsent) {
  LogItem item = sampleItem();
  DbParams row = pageloadsRow(item);
  // Stops the test on a wrong size, since the checks below index the row directly.
  ASSERT_EQ(row.size(), 10u);
  EXPECT_EQ(row[0], "2011-06-01 09:05:07.1234 CEST");
  EXPECT_EQ(row[1], item.statusbefore);
  EXPECT_EQ(row[3], R"x([("character",fromList [("a","1")]),("ascension",fromList []),("day",fromList [])])x");
  EXPECT_EQ(row[4], std::nullopt);  // the state after was not loaded
  EXPECT_EQ(row[7], R"x([("a","1"),("b","x y")])x");
  EXPECT_EQ(row[9], item.pagetext);

  item.parameters.reset();
  // No parameters and an empty list stay distinct: the first is stored as NULL, the second as the
  // text [].
  EXPECT_EQ(pageloadsRow(item)[7], std::nullopt);
  item.parameters = Params{};
  EXPECT_EQ(pageloadsRow(item)[7], "[]");
}

class PageLog : public ::testing::Test {
 protected:
  // Declared before dbs so that it is built first and destroyed last: the directory still exists
  // while the databases go away.
  fakes::TempDataDir dir;
  FakeDatabases dbs;

  // Gives a state that holds the session values taken from the status, which is where the
  // character and ascension number in the file names come from. The other maps stay empty.
  State loggedIn(const std::string& status) {
    State s;
    s.session = statusSessionMap(ApiInfo::fromStatusText(status));
    return s;
  }
  // Drains first, because the query runs in a separate sqlite3 process and sees only what has been
  // committed to the file. Columns come back separated by | and each row ends with a line feed.
  std::string sqlite(const std::string& db, const std::string& query) {
    dbs.drain();
    return fakes::runProgram({"sqlite3", dir.file("logs/raw/" + db), query});
  }
};

TEST_F(PageLog, APageLoadBecomesARowAndADetailedLine) {
  // The 11 passed here turns into 12 in the names of the database and the log.
  const std::string status = statusJson("Sample Hero", 11, 3);
  FakeSession session(dbs, status);
  State state = loggedIn(status);
  RefType ref = session.ref(state);
  // Holds quotes, a line feed and two bytes that are not valid UTF-8, to show that the page is
  // stored without conversion.
  const std::string page = "<html>\"quoted\"\nline \xff\xfe bytes</html>";
  DateTime when = DateTime::local(wallNow());

  // The state before is missing here and must be stored as NULL, while the next call has one. The
  // space added to the later status tells it apart from the earlier one.
  logPageLoad(ref, status, when, std::nullopt, mkuri("/main.php"), std::nullopt, mkuri("/main.php"), page,
              status + " ", state);
  logPageLoad(ref, status, when, state, mkuri("/inv_use.php"), Params{}, mkuri("/inv_use.php?which=3"), "p2", status,
              state);
  // Both loads are only queued up to this point; their rows and lines are written now, in the
  // order of the calls.
  session.runLogActions();

  const std::string db = "Sample Hero-12.ascension-log.sqlite3";
  // quote() makes NULL distinguishable from an empty text. The session id is stored as the MD5
  // digest of abc123, not as that value itself.
  EXPECT_EQ(sqlite(db, "SELECT idx, quote(parameters), quote(statebefore), stateafter IS NULL, requestedurl, "
                       "retrievedurl, sessionid FROM pageloads ORDER BY idx"),
            "1|NULL|NULL|0|/main.php|/main.php|" + md5hex("abc123") +
                "\n"
                "2|'[]'|'[(\"character\",fromList []),(\"ascension\",fromList []),(\"day\",fromList [])]'|0|"
                "/inv_use.php|/inv_use.php?which=3|" +
                md5hex("abc123") + "\n");
  // Texts are stored as their bytes.
  auto hex = [](const std::string& s) {
    std::string out;
    char buf[3];
    // Unsigned matters: where char is signed, the byte FE would print as FFFFFFFE and be cut to FF
    // by the three-byte buffer.
    for (unsigned char c : s) {
      std::snprintf(buf, sizeof buf, "%02X", c);
      out += buf;
    }
    return out;
  };
  // Compared in hexadecimal because the page contains a line feed and invalid UTF-8, which would
  // blur the program's text output.
  EXPECT_EQ(sqlite(db, "SELECT hex(pagetext), hex(statusafter), time FROM pageloads WHERE idx = 1"),
            hex(page) + "|" + hex(status + " ") + "|" + when.text() + "\n");

  std::string log = fakes::readFileText(dir.file("logs/detailed/Sample Hero-12-detailed.txt"));
  std::string first = detailedLogLine(LogItem{when, status, status + " ", std::nullopt, state, md5hex("abc123"),
                                              mkuri("/main.php"), std::nullopt, mkuri("/main.php"), page});
  ASSERT_EQ(log.substr(0, first.size() + 1), first + "\n");
  // Two loads give two line feeds even though the first page contains one itself: inside a line it
  // is written as an escape, so one load stays one line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_EQ(log.back(), '\n');
}

TEST_F(PageLog, DetailedLinesGoOnWhenTheDirectoryWasRemovedMeanwhile) {
  const std::string status = statusJson("Alpha", 11, 3);
  FakeSession session(dbs, status);
  State state = loggedIn(status);
  RefType ref = session.ref(state);
  DateTime when = DateTime::local(wallNow());
  // The first round leaves the directory removed, so the second passes only if the writer creates
  // it again. The log then holds only the second page.
  for (const char* page : {"first", "second"}) {
    logPageLoad(ref, status, when, state, mkuri("/main.php"), std::nullopt, mkuri("/main.php"), page, status, state);
    // Run as the log writer runs a request's lines: in one batch.
    std::vector<LogAction> actions;
    while (auto action = session.logChannel()->tryRead()) actions.push_back(std::move(*action));
    OutputCapture out;
    // logBatch returns a callable, and the second pair of parentheses runs it. Having no output
    // shows that the missing directory is not reported as a failure.
    logBatch(std::move(actions))();
    EXPECT_EQ(out.text(), "") << page;
    std::string log = fakes::readFileText(dir.file("logs/detailed/Alpha-12-detailed.txt"));
    EXPECT_NE(log.find(page), std::string::npos) << page;
    std::filesystem::remove_all(dir.file("logs/detailed"));
  }
}

TEST_F(PageLog, NoLoginPasswordReachesTheRowOrTheLine) {
  const std::string status = statusJson("Alpha", 11, 3);
  FakeSession session(dbs, status);
  State state = loggedIn(status);
  RefType ref = session.ref(state);
  // Asked for with the password in the query and in the form, and reached by a redirect.
  logPageLoad(ref, status, DateTime::local(wallNow()), state, mkuri("/login.php?loginname=Zed&password=SECRET"),
              Params{{"password", "SECRET"}, {"secure", "1"}}, mkuri("/login.php?password=SECRET&response=SECRET"),
              "page", status, state);
  // Here only the retrieved URL is a login page. The password parameter of /main.php stays as it
  // is, so the replacement depends on the path and not on the parameter's name alone.
  logPageLoad(ref, status, DateTime::local(wallNow()), state, mkuri("/main.php?password=kept"), std::nullopt,
              mkuri("/login.php?loginname=Zed&password=SECRET"), "page", status, state);
  session.runLogActions();
  // In login requests the values of password and response become three dots, in the form as well
  // as in the query, while loginname and secure keep theirs.
  EXPECT_EQ(sqlite("Alpha-12.ascension-log.sqlite3",
                   "SELECT requestedurl, parameters, retrievedurl FROM pageloads ORDER BY idx"),
            "/login.php?loginname=Zed&password=...|[(\"password\",\"...\"),(\"secure\",\"1\")]|"
            "/login.php?password=...&response=...\n"
            "/main.php?password=kept||/login.php?loginname=Zed&password=...\n");
  std::string log = fakes::readFileText(dir.file("logs/detailed/Alpha-12-detailed.txt"));
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_NE(log.find("(\"retrieved url\",\"/login.php?loginname=Zed&password=...\")"), std::string::npos) << log;
}

TEST_F(PageLog, NothingIsLoggedWithoutTheCharactersIdentity) {
  const std::string status = statusJson("Alpha", 11, 3);
  State full = loggedIn(status);
  // Works on a copy, so each case lacks just one value and the full state stays whole for the
  // next.
  auto without = [&](const std::string& name) {
    State s = full;
    s.session.erase(name);
    return s;
  };
  auto withSession = [&](const std::string& name, const std::string& value) {
    State s = full;
    s.session[name] = value;
    return s;
  };
  struct Case {
    std::string what;
    std::optional<State> state;
    std::optional<std::string> cookie;
  };
  // Character and ascension number become part of file names, so a slash in either is refused just
  // like a missing value. The session id case has a cookie whose value is empty.
  const std::vector<Case> cases{
      {"state not loaded", std::nullopt, "PHPSESSID=abc123"},
      {"no character", without("character"), "PHPSESSID=abc123"},
      {"no ascension number", without("ascension number"), "PHPSESSID=abc123"},
      {"no session id", full, std::string("PHPSESSID=")},
      {"a name holding /", withSession("character", "../Alpha"), "PHPSESSID=abc123"},
      {"an ascension number holding /", withSession("ascension number", "1/../../x"), "PHPSESSID=abc123"},
  };
  for (const auto& c : cases) {
    FakeSession session(dbs, status, c.cookie);
    RefType ref = c.state ? session.ref(*c.state) : session.ref();
    EXPECT_ANY_THROW(logPageLoad(ref, status, DateTime::local(wallNow()), c.state, mkuri("/main.php"), std::nullopt,
                                 mkuri("/main.php"), "page", status, c.state))
        << c.what;
    // An exception alone is not enough: the load must fail before its row or its line is queued,
    // or half of it would still be written.
    EXPECT_EQ(session.logChannel()->size(), 0u) << c.what;
  }
  // Checked after the loop because all cases share dbs; not one of them may have opened a
  // database.
  EXPECT_TRUE(dbs.opened().empty());
}

TEST_F(PageLog, RowsThatFailAlikeArePrintedOnceAndTheLinesStillGo) {
  // Repeated failures are held back for a while across the whole process, so a message printed by
  // an earlier test could hide the one expected here.
  forgetPrintedFailures();
  const std::string status = statusJson("Alpha", 11, 3);
  FakeSession session(dbs, status);
  State state = loggedIn(status);
  RefType ref = session.ref(state);
  const std::string db = "Alpha-12.ascension-log.sqlite3";
  // The database may not grow, as on a full disk: each page's row fails.
  dbs.queueLogDb(db, [](sqlite3* handle) {
    // Sets the limit to the current size. SQLite keeps this limit per connection and not in the
    // file, so it has to be set on the handle that later writes the rows.
    dbQuery(handle, "PRAGMA max_page_count = " + *dbQuery(handle, "PRAGMA page_count").at(0).at(0));
  });
  // Makes sure the limit is in force before the first row is queued.
  dbs.drain();
  OutputCapture out;
  // Each page has 20000 bytes, too many for the space left in the existing database pages, so each
  // insert needs the file to grow.
  for (int i = 0; i < 5; ++i)
    logPageLoad(ref, status, DateTime::local(wallNow()), state, mkuri("/main.php"), std::nullopt, mkuri("/main.php"),
                std::string(20000, 'p'), status, state);
  session.runLogActions();
  dbs.drain();
  EXPECT_EQ(out.lines(), std::vector<std::string>{
                             "db exception: sqlite3 step failed (database or disk is full, code 13): database or disk "
                             "is full [" + db + "; the same failure is printed at most once every 60 s]"});
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM pageloads"), "0\n");
  std::string log = fakes::readFileText(dir.file("logs/detailed/Alpha-12-detailed.txt"));
  // Five failed rows and still five lines: the detailed log does not depend on the database.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);
}

TEST_F(PageLog, AStatusThatNamesNoDatabaseQueuesNothing) {
  // The session's status is HTML, so no database name can be taken from it, although the state
  // passed along is complete.
  FakeSession session(dbs, "<html>maintenance</html>");
  RefType ref = session.ref(loggedIn(statusJson("Alpha", 11, 3)));
  EXPECT_ANY_THROW(writeLogItem(ref, "Alpha-12-detailed.txt", sampleItem()));
  // The line is not queued on its own when the row has nowhere to go.
  EXPECT_EQ(session.logChannel()->size(), 0u);
  EXPECT_THROW(writeLogItem(ref, "..", sampleItem()), UserError);
}

}  // namespace
}  // namespace brackwen
