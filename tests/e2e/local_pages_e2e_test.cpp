// The pages the built program answers itself: the settings page, the store
// and load pages of the settings kept on the game server, the automation
// script page and the log viewer, with the game server on a loopback fake.

#include <regex>

#include "e2e/road_program.hpp"
#include "state/page_log.hpp"
#include "support/bzip2_data.hpp"

namespace brackwen {
namespace {

using namespace road_e2e;
using Lines = std::vector<std::string>;

// The expected summaries name "Misty Glade" for requests to this link, so the name and the link
// have to stay a pair.
const std::string kMisty = R"({"name":"Misty Glade","link":"adventure.php?snarfblat=15"})";
// logLine gives each entry the same moment, 07:05:07.1234 UTC with an offset of 7200 seconds,
// which prints as 09:05:07.1234. Change one and the other must follow.
const std::string kTime = "2011-06-01 09:05:07.1234 CEST";

// A detailed-log line as the page-load log writes it.
std::string logLine(int turns, const std::string& requested, OptParams params = std::nullopt,
                    const std::string& lastadv = kMisty, const std::string& pageText = "<html>page</html>") {
  WallTime t = std::chrono::sys_days{std::chrono::year{2011} / 6 / 1} + std::chrono::hours{7} +
               std::chrono::minutes{5} + std::chrono::seconds{7} + std::chrono::microseconds{123400};
  // lastadv is spliced in as raw JSON and not quoted, so a caller passes a whole JSON value such
  // as "{}".
  std::string status = R"({"status":{"turnsthisrun":)" + std::to_string(turns) + R"(,"lastadv":)" + lastadv + "}}";
  // The fields go by position. "/x.php" is the same in every entry and appears in no expected
  // summary: the summaries name the requested path.
  LogItem item{DateTime{t, 7200, "CEST"}, status, "{}", std::nullopt, std::nullopt, "0123456789abcdef",
               mkuri(requested), std::move(params), mkuri("/x.php"), pageText};
  // The line feed is added here, which is why logOf can join lines with nothing between them.
  return detailedLogLine(item) + "\n";
}
std::string logOf(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

const Lines kFiveLines{logLine(10, "/main.php"), logLine(10, "/adventure.php?snarfblat=15"), logLine(11, "/fight.php"),
                       logLine(11, "/adventure.php?snarfblat=15"), logLine(12, "/main.php")};

class LocalPagesProgram : public RoadProgram {
 protected:
  void SetUp() override {
    RoadProgram::SetUp();
    // The store test expects the text posted to the game to begin with this same "pages" list, so
    // the two must be changed together.
    fake.setActionBar(R"({"pages":[["1"]]})");
  }
  const std::string& pwd() const { return characters.at(kCookie).pwd; }
  std::string logDir() { return data + "/logs/detailed/"; }
  void putLog(const std::string& name, const std::string& content) {
    // Tests call this both before and after start(), so it makes the directory itself. The name is
    // the whole file name, with "-detailed.txt" and, for compressed content, ".bz2".
    std::filesystem::create_directories(logDir());
    writeFile(logDir() + name, content);
  }
  // The character table of the state database, once the program has written it.
  std::vector<std::vector<std::string>> characterRows() {
    // A missing file, a failed open and a failed query all give an empty list, the same as an
    // empty table. Callers therefore poll for rows they expect and do not take an empty result as
    // proof.
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    std::string path = data + "/state/character-Tester.state.sqlite3";
    if (!fileExists(path) || sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite can hand back a handle even when opening fails, so it is closed here too. If the
      // file was missing, db is still null and the close does nothing.
      sqlite3_close(db);
      return rows;
    }
    // The program may be writing at this moment; the query then waits up to two seconds for the
    // lock instead of failing at once.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, value FROM \"character\" ORDER BY name", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 1))});
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
  // Whether the lines were printed in this order (other lines may come between).
  bool printedInOrder(const Lines& lines) {
    // The output is taken once and not waited for, so lines still to be printed count as missing.
    std::string out = proxy->output();
    size_t at = 0;
    for (const auto& l : lines) {
      // The added line feed makes a match end at the end of a line, so "/main.php" cannot match
      // the start of a longer path there. The beginning of the line is not checked.
      at = out.find(l + "\n", at);
      if (at == std::string::npos) return false;
      // Moving past the match means that a line listed twice must have been printed twice.
      at += l.size();
    }
    return true;
  }
};

TEST_F(LocalPagesProgram, EachProtectedPageWantsTheCharactersPwdAndTheQueryOneWins) {
  scripts({{"intercept.lua", "return 'intercepted', '/main.php'"}});
  start();
  for (const char* path :
       {"/custom-load-settings", "/custom-settings", "/custom-store-settings", "/brackwen-automation-script"}) {
    SCOPED_TRACE(path);
    const std::string p = path;
    EXPECT_EQ(get(p).body, "Invalid pwd field");
    EXPECT_EQ(get(p + "?pwd=0123").body, "Invalid pwd field");
    // This request and the next are mirror images: a wrong pwd in the query fails despite the
    // right one in the form, and the right one in the query passes despite a wrong one in the
    // form.
    EXPECT_EQ(post(p + "?pwd=0123", "pwd=" + pwd()).body, "Invalid pwd field");
    Answer ok = post(p + "?pwd=" + pwd(), "pwd=wrong");
    EXPECT_EQ(ok.head.substr(0, 15), "HTTP/1.1 200 \r\n");
    EXPECT_NE(ok.body, "Invalid pwd field");
  }
  EXPECT_EQ(pathsTo("/custom"), Lines{}) << "no local page goes to the game";
  EXPECT_EQ(pathsTo("/brackwen"), Lines{});
}

TEST_F(LocalPagesProgram, TheSettingsPageSetsAndUnsetsARowOfTheStateDatabase) {
  start();
  const std::string base = "/custom-settings?pwd=" + pwd();
  Answer a = get(base + "&action=set+state&stateset=character&name=favourite+zone&value=Misty+Glade");
  EXPECT_EQ(a.body, "Empty page.[printer]");
  using Rows = std::vector<std::vector<std::string>>;
  // The row may reach the database file after the answer has gone out, hence the polling.
  EXPECT_TRUE(eventually([&] { return characterRows() == Rows{{"favourite zone", "Misty Glade"}}; }))
      << proxy->output();

  // No "value": nothing changes.
  post("/custom-settings", "pwd=" + pwd() + "&action=set+state&stateset=character&name=favourite+zone");
  get(base + "&action=set+state&stateset=character&name=other&value=1");
  // The second row also serves as a marker: once "other" is there, the earlier request without a
  // value has been answered, and the next line shows that it left "Misty Glade" in place.
  EXPECT_TRUE(eventually([&] { return characterRows().size() == 2; }));
  EXPECT_EQ(characterRows(), (Rows{{"favourite zone", "Misty Glade"}, {"other", "1"}}));

  get(base + "&action=set+state&stateset=character&name=favourite+zone&value=");
  // An empty value deletes the row; it is not stored as an empty text. Compare the request above
  // with no value at all, which changes nothing.
  EXPECT_TRUE(eventually([&] { return characterRows() == Rows{{"other", "1"}}; }));

  Answer failed = get(base + "&action=reset&stateset=character&name=other&value=2");
  EXPECT_EQ(failed.head, "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n");
  EXPECT_EQ(failed.body, "Error:\n\nuser error (custom-settings: unknown action \"reset\")");
  get(base);  // a later request of the session sees the state the failure left
  // "other" is still 1 and not 2, so the request with the unknown action changed nothing before it
  // failed.
  EXPECT_EQ(characterRows(), (Rows{{"other", "1"}}));
}

TEST_F(LocalPagesProgram, TheStoreAndLoadPagesKeepTheSettingsOnTheGameServer) {
  start();
  EXPECT_EQ(get("/custom-load-settings?pwd=" + pwd()).body, "Error: No brackwen settings stored on server.");
  get("/custom-settings?pwd=" + pwd() + "&action=set+state&stateset=character&name=c&value=1");
  Answer stored = get("/custom-store-settings?pwd=" + pwd());
  std::string posted = fake.actionBar();
  EXPECT_TRUE(posted.starts_with(R"({"pages":[["1"]],"brackwen state":{)")) << posted;
  // The count covers the whole posted text, the game's own "pages" included, not just the added
  // state.
  EXPECT_EQ(stored.body, "Stored " + std::to_string(posted.size()) + " bytes.");
  EXPECT_EQ(get("/custom-load-settings?pwd=" + pwd()).body,
            R"(Settings loaded: ["account","skills","ascension flags","day flags"].)");
}

TEST_F(LocalPagesProgram, TheAutomationPageRunsTheInterceptScriptUnlessTheSettingIsNo) {
  scripts({{"intercept.lua", "return requestpath .. ' ' .. request_type .. ' ' .. params, '/main.php'"}});
  start();
  const std::string target = "/brackwen-automation-script?pwd=" + pwd();
  EXPECT_EQ(get(target + "&go=1").body,
            "/brackwen-automation-script GET [(\"pwd\",\"" + pwd() + "\"),(\"go\",\"1\")][printer]");
  // The query's parameters come first and the form's follow, in one list.
  EXPECT_EQ(post(target, "go=2").body,
            "/brackwen-automation-script POST [(\"pwd\",\"" + pwd() + "\"),(\"go\",\"2\")][printer]");

  get("/custom-settings?pwd=" + pwd() + "&action=set+state&stateset=character&name=run+automation+scripts&value=no");
  EXPECT_EQ(get(target).body,
            "Automation is currently disabled (scripts are not allowed to download pages). Go to the brackwen settings "
            "to change it.");
  get("/custom-settings?pwd=" + pwd() + "&action=set+state&stateset=character&name=run+automation+scripts&value=No");
  // The comparison is exact: "no" switches automation off, while "No" leaves it running.
  EXPECT_TRUE(get(target).body.starts_with("/brackwen-automation-script GET"));
}

TEST_F(LocalPagesProgram, WhileTheStateCannotBeReadEveryLocalPathGoesToTheGame) {
  // The order matters: the checks below pick the paths by index and compare them in the order in
  // which they were requested.
  const Lines paths{"/custom-load-settings", "/custom-logs", "/custom-settings", "/custom-store-settings",
                    "/brackwen-automation-script"};
  for (const auto& path : paths) fake.route(path, FakeAnswer::ok("game page " + path));
  start();
  // The fake has no character for this cookie, so no state can be read. The markers show that the
  // process and printer scripts still run, but not intercept or automate.
  for (const auto& path : paths) EXPECT_EQ(get(path, "PHPSESSID=nobody").body, "game page " + path + "[process][printer]");
  EXPECT_EQ(pathsTo("/custom"), (Lines{paths[0], paths[1], paths[2], paths[3]}));
  EXPECT_EQ(pathsTo("/brackwen"), Lines{paths[4]});
  EXPECT_TRUE(proxy->waitForOutput("Error: Can't read state! Don't log in for the first time in a day while in a "
                                   "fight or choice noncombat, and don't log in while in valhalla!"));
}

TEST_F(LocalPagesProgram, TheLogListOfTwoCharactersAndOfAnEmptyDirectory) {
  start();
  EXPECT_EQ(get("/custom-logs").body, "<html><table>\n</table></html>");
  putLog("Alpha-12-detailed.txt", "");
  // The compressed log is listed like a plain one, and its link carries neither suffix.
  putLog("Alpha-9-detailed.txt.bz2", bzip2(""));
  putLog("Beta-3-detailed.txt", "");
  putLog("notes.txt", "");
  Answer a = get("/custom-logs");
  EXPECT_EQ(a.head, "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n");
  // Runs are sorted as numbers, highest first: 12 stands before 9, where a descending text sort
  // would put 9 first. Only the older runs are set in small type. notes.txt does not have the form
  // of a log name and is left out.
  EXPECT_EQ(a.body,
            "<html><table>\n"
            "<tr><td>Alpha</td><td><a href=\"custom-logs?which=Alpha-12\">12</a>, "
            "<small><a href=\"custom-logs?which=Alpha-9\">9</a></small></td></tr>\n"
            "<tr><td>Beta</td><td><a href=\"custom-logs?which=Beta-3\">3</a></td></tr>\n"
            "</table></html>");
}

TEST_F(LocalPagesProgram, TheFiveEntrySummaryWithItsDiagnostics) {
  putLog("Alpha-12-detailed.txt", logOf(kFiveLines));
  start();
  EXPECT_EQ(get("/custom-logs?which=Alpha-12").body, "<html><pre>[11-12] Misty Glade</pre></html>");
  auto diag = [](int line, int turns, const std::string& path) {
    return "(" + std::to_string(line) + ",Just " + std::to_string(turns) + ",Just " + path + ",Just " + kTime + ")";
  };
  // No entry of the log asks for /hiddencity.php; that pair is printed for other logs too, even
  // one without readable entries.
  EXPECT_TRUE(printedInOrder({diag(1, 10, "/main.php"), diag(2, 10, "/adventure.php?snarfblat=15"),
                              diag(3, 11, "/fight.php"), diag(4, 11, "/adventure.php?snarfblat=15"),
                              diag(5, 12, "/main.php"), "parsed length OK: 5", "lastadvstuff:",
                              "  (/adventure.php?snarfblat=15,\"Misty Glade\")",
                              "  (/hiddencity.php,\"The Hidden City\")"}))
      << proxy->output();
}

TEST_F(LocalPagesProgram, SummaryCases) {
  struct Case {
    std::string name;
    std::string log;
    std::string page;  // empty: the failure answer
    bool compressed = false;
  };
  const std::string zoneless = R"({"name":"Somewhere","link":"adventure.php"})";
  const std::vector<Case> cases{
      {"uncounted turn inside a run",
       logOf({logLine(5, "/adventure.php?snarfblat=15"), logLine(6, "/fight.php"),
              logLine(7, "/adventure.php?snarfblat=15"), logLine(8, "/main.php")}),
       "<html><pre>[6-8] Misty Glade</pre></html>"},
      {"main.php without a zone",
       logOf({logLine(20, "/main.php"), logLine(21, "/main.php")}),
       "<html><pre>[21] /main.php ???    Nothing -- ???" "</pre></html>"},
      {"form parameters name the zone",
       logOf({logLine(1, "/adventure.php", Params{{"snarfblat", "15"}}), logLine(2, "/adventure.php?snarfblat=16"),
              logLine(3, "/adventure.php?snarfblat=3", std::nullopt, zoneless), logLine(4, "/main.php")}),
       "<html><pre>[2] Misty Glade\n[3] /adventure.php?snarfblat=16 ???    Nothing -- ???\n"
       "[4] /adventure.php?snarfblat=3 ???    Nothing -- ???" "</pre></html>"},
      {"one turn only", logOf({logLine(4, "/adventure.php?snarfblat=15"), logLine(4, "/main.php")}),
       "<html><pre></pre></html>"},
      {"in a fight",
       logOf({logLine(4, "/adventure.php?snarfblat=15"),
              logLine(5, "/adventure.php?snarfblat=16", std::nullopt, "{}", "no|in a fight"), logLine(6, "/main.php")}),
       "<html><pre>[5] Misty Glade</pre></html>"},
      {"no readable entries", "[(\"other\",\"x\")]\n", "<html><pre></pre></html>"},
      {"an empty line", kFiveLines[0] + "\n" + kFiveLines[1], ""},
      {"a line cut short", kFiveLines[0] + kFiveLines[1].substr(0, 40), ""},
      {"compressed", logOf(kFiveLines), "<html><pre>[11-12] Misty Glade</pre></html>", true},
  };
  // The index in the file name ties each log to its case, and the loop after start() asks for it
  // by that index.
  for (size_t i = 0; i < cases.size(); ++i)
    putLog("Case-" + std::to_string(i) + "-detailed.txt" + (cases[i].compressed ? ".bz2" : ""),
           cases[i].compressed ? bzip2(cases[i].log) : cases[i].log);
  start();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Answer a = get("/custom-logs?which=Case-" + std::to_string(i));
    if (cases[i].page.empty()) {
      EXPECT_TRUE(a.head.starts_with("HTTP/1.1 500 ")) << a.head << a.body;
      EXPECT_TRUE(a.body.starts_with("Error:\n\nuser error (custom-logs: line 2 of the log ")) << a.body;
    } else {
      EXPECT_EQ(a.body, cases[i].page);
    }
  }
  // This comes from the case "no readable entries": its line parses but yields no entry, which is
  // no failure.
  EXPECT_TRUE(proxy->waitForOutput("parsed length OK: 0\nlastadvstuff:\n  (/hiddencity.php,\"The Hidden City\")\n"));
}

TEST_F(LocalPagesProgram, ALogWhoseNameHasABlankOrADotOpensFromItsLink) {
  putLog("Mr X.Y-4-detailed.txt", logOf(kFiveLines));
  start();
  std::string list = get("/custom-logs").body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list, m, std::regex("<a href=\"([^\"]+)\">4</a>"))) << list;
  // The blank becomes %20 and the dot %2E, so the link survives as one query value.
  EXPECT_EQ(m[1].str(), "custom-logs?which=Mr%20X%2EY-4");
  // The link in the page is relative, so the slash is put in front here.
  EXPECT_EQ(get("/" + m[1].str()).body, "<html><pre>[11-12] Misty Glade</pre></html>");
}

TEST_F(LocalPagesProgram, ANameThatLeavesTheLogDirectoryOrNamesNoLogIsRefused) {
  std::filesystem::create_directories(data + "/logs");
  // This is a valid log one level above the log directory, where "../secret" would lead. If the
  // name were followed, the answer would be a summary and not an error.
  writeFile(data + "/logs/secret-detailed.txt", logOf(kFiveLines));
  start();
  // Decoded, the names are a path upwards, an absolute path, a name with a zero byte, and a
  // well-formed name without a file. All four get the same message.
  for (const char* target : {"/custom-logs?which=%2E%2E%2Fsecret", "/custom-logs?which=%2Fetc%2Fpasswd",
                             "/custom-logs?which=x%00y", "/custom-logs?which=Nobody-1"}) {
    SCOPED_TRACE(target);
    Answer a = get(target);
    EXPECT_TRUE(a.head.starts_with("HTTP/1.1 500 ")) << a.head;
    EXPECT_TRUE(a.body.starts_with("Error:\n\nuser error (custom-logs: no detailed log named ")) << a.body;
  }
  EXPECT_EQ(proxy->output().find("parsed length OK"), std::string::npos) << "no log was read";
}

}  // namespace
}  // namespace brackwen
