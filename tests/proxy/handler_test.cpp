/*
 * Sends requests through proxyHandlerWith and handlereq against a fake game server, with short Lua
 * scripts that append markers, so the body shows which scripts ran and in what order. The
 * fixture's HandlerParts is what tests alter to watch or replace the data update, the settings
 * store and the local pages. State travels from one request to the next through the session, so
 * order within a test matters. A plain request() ends with the handler's return; answered() also
 * settles the state writes and runs the work behind the answer, which tests of failed writes and
 * log lines need.
 */
#include "proxy/handler.hpp"

#include <fstream>
#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

#include "proxy/request_setup.hpp"
#include "proxy/road_fixture.hpp"
#include "proxy/server_settings.hpp"
#include "state/session_state.hpp"
#include "state/state_store.hpp"
#include "util/output.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/failure_lines.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using namespace road_testing;
using ::testing::HasSubstr;
using ::testing::Not;

// markers() looks for this text as one unbroken piece, so scripts may add only before or after it.
// The div matters too: failure blocks are expected directly in front of it.
const std::string kGamePage =
    "<html><body><div style='overflow: auto'><center><table><tr><td>game</td></tr></table></center></div>"
    "</body></html>";

// Each script leaves its marker at the end of the page; intercept.lua fetches
// the page itself with the request's own parameters.
class Handler : public RoadTest {
 protected:
  Handler() {
    // params arrives as text such as [("pwd","1")]. parse_table_string turns it into Lua source,
    // loadstring compiles that, and calling the result gives the table submit_page takes. The
    // script returns two values, the page and its path.
    script("intercept.lua", "local t = submit_page(request_type, requestpath, loadstring(parse_table_string(params))())\n"
                            "return t .. '[i]', requestpath");
    script("process-page.lua", "return text .. '[p]'");
    script("automate.lua", "return text .. '[a]'");
    script("printer.lua", "return text .. '[r]'");
    // The variants with a trailing slash and a capital letter have a game page of their own, so a
    // near miss of a local path can be seen reaching the game.
    for (const char* path : {"/main.php", "/logout.php", "/login.php", "/custom-settings/", "/Custom-settings",
                             "/custom-settings", "/fight.php"})
      server.route(path, FakeAnswer::ok(kGamePage));
    // Requests start the data update in the background; an empty one keeps it out of tests that
    // are not about it.
    parts.dataUpdate = [] {};
  }

  // Leaving out the form makes a GET, giving one a POST. A cookie the fake server does not know,
  // such as PHPSESSID=stranger, makes a request whose state cannot be loaded.
  HttpResponse request(const std::string& uri, OptParams form = std::nullopt,
                       std::optional<std::string> cookie = std::string(kCookie)) {
    return proxyHandlerWith(parts, mkuri(uri), form, serverRef(std::move(cookie)));
  }
  // The page of the answer with the game page's own text cut out.
  static std::string markers(const HttpResponse& r) {
    // Text in front of the page stays in the result, so an unexpected failure block breaks a
    // comparison with the bare markers. When the page is missing, the prefix makes the mismatch
    // say so.
    std::string body = r.body;
    auto at = body.find(kGamePage);
    return at == std::string::npos ? "(no game page) " + body : body.erase(at, kGamePage.size());
  }
  // As the request worker answers: the handler's answer, what comes before it
  // is written, then the work behind it.
  HttpResponse answered(const std::string& uri) {
    RefType ref0 = serverRef();
    // Has to be in place before the handler runs, since the handler's road is where work for after
    // the answer is handed over.
    ref0.otherstuff.afteranswer = AfterAnswer::make(ref0.logstuff.logchan);
    HttpResponse r = proxyHandlerWith(parts, mkuri(uri), std::nullopt, ref0);
    // Comes while the answer can still change: a failed write has to show in the page itself. Only
    // then is the answer marked as given and the queued work run.
    settleStateWrites(ref0, r);
    ref0.otherstuff.afteranswer->answered();
    ref0.otherstuff.afteranswer->run();
    return r;
  }
  // Stores a character setting as a request of the session would.
  void setCharacterState(const std::string& name, const std::string& value) {
    // The next request loads its state anew, so the change must go through saveState; setting it
    // on this ref alone would not carry it over.
    RefType ref = loadState(serverRef(), mkuri("/main.php"));
    setState(ref, Scope::Character, name, value);
    saveState(ref);
  }

  // One object serves all requests of a test, so the updating flag it points to carries over
  // between them. The test framework builds a new fixture, and so new parts, for each test.
  HandlerParts parts;
};

TEST_F(Handler, TheDefaultRoadRunsEachScriptAtItsPoint) {
  HttpResponse r = request("/main.php");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
  // process-page.lua runs on the page intercept.lua fetched, then automate and printer.
  EXPECT_EQ(markers(r), "[p][i][a][r]");
  // A single fetch shows that the handler takes the page intercept.lua returned and does not load
  // it once more itself.
  EXPECT_EQ(requestsTo("/main.php"), 1);
  // The row may be written after the handler has returned, so the test waits for it instead of
  // looking once.
  EXPECT_TRUE(eventually([this] { return pageloads().size() == 1; }));
}

TEST_F(Handler, OnlyExactlyNoSwitchesInterceptAndAutomateOff) {
  struct Case {
    std::optional<std::string> setting;
    std::string markers;
  };
  // The unset case must stay first. The settings live on in the session from one round to the
  // next, so after any other case the name would no longer be unset.
  const std::vector<Case> cases{
      {std::nullopt, "[p][i][a][r]"}, {"yes", "[p][i][a][r]"}, {"No", "[p][i][a][r]"},
      {"no ", "[p][i][a][r]"},        {"", "[p][i][a][r]"},    {"no", "[p][r]"},
  };
  for (const auto& c : cases) {
    if (c.setting) setCharacterState("run automation scripts", *c.setting);
    EXPECT_EQ(markers(request("/main.php")), c.markers) << (c.setting ? "\"" + *c.setting + "\"" : "unset");
  }
}

TEST_F(Handler, ASettingChangedDuringTheInterceptKeepsAutomateFromRunning) {
  // Scripts cannot write the character scope; the change comes, as from a
  // settings page, while intercept.lua fetches a page.
  RefType ref0 = serverRef();
  // The handler for /flip.php changes the state behind ref0, the same one the running request
  // uses. That request is waiting inside submit_page meanwhile, so the new value is there before
  // automate's turn.
  server.route("/flip.php", [&](const FakeRequest&) {
    getStateRef(ref0)->modify([](std::optional<State>& st) { st->character["run automation scripts"] = "no"; });
    return FakeAnswer::ok("flipped");
  });
  // The first submit_page is called only to trigger the change, and its page is dropped. The
  // second fetches the page that is answered.
  script("intercept.lua", "submit_page('GET', '/flip.php')\n"
                          "return submit_page('GET', requestpath) .. '[i]', requestpath");
  std::string body = proxyHandlerWith(parts, mkuri("/main.php"), std::nullopt, ref0).body;
  // Three markers of three characters make the nine compared here. [i] is present because
  // intercept.lua had already started; [a] is missing because the setting is read again after it.
  EXPECT_EQ(body.substr(body.size() - 9), "[p][i][r]");
  EXPECT_EQ(markers(request("/main.php")), "[p][r]") << "and the next request runs neither";
}

TEST_F(Handler, RequestTypeAndParametersComeFromTheQueryThenTheFormBody) {
  // The script answers with what it was given and fetches nothing, while the two scripts below
  // pass the text on unmarked, so the whole body can be compared.
  script("intercept.lua", "return request_type .. ' ' .. params, requestpath");
  script("automate.lua", "return text");
  script("printer.lua", "return text");
  // Query pairs come first, then the form's, and a repeated name is kept: pwd appears as 1 and
  // then as 2. The form's presence alone makes the type POST.
  EXPECT_EQ(request("/main.php?pwd=1", Params{{"pwd", "2"}, {"x", "y"}}).body,
            R"(POST [("pwd","1"),("pwd","2"),("x","y")])");
  EXPECT_EQ(request("/login.php").body, "GET []") << "no form body: the default road";
  EXPECT_EQ(requestsTo("/login.php"), 0) << "the intercept answered by itself";
}

// Goes through the stages in the order they run. A failure keeps what earlier stages made and
// skips the later ones: intercept.lua leaves no page at all, automate.lua leaves [p][i], and
// printer.lua leaves [p][i][a].
TEST_F(Handler, ScriptFailuresShowAsRedBlocksWhereTheyHappen) {
  OutputCapture out;
  script("intercept.lua", "error('intercept broke')");
  HttpResponse r = request("/main.php");
  EXPECT_THAT(r.body, HasSubstr("<pre style=\"color: red\">intercept.lua error: error running code ("));
  EXPECT_THAT(r.body, HasSubstr("intercept broke"));
  EXPECT_THAT(r.body, HasSubstr("</pre>{No page loaded.}"));
  EXPECT_THAT(r.body, Not(HasSubstr("[r]"))) << "no printing after an intercept failure";
  EXPECT_TRUE(out.contains("intercept.lua error: error running code ("));
  EXPECT_EQ(requestsTo("/main.php"), 0);

  // intercept.lua has to work again, or the request would end there and never reach the failing
  // automate.lua. The same repair is made for automate.lua before the printer's turn.
  script("intercept.lua", "return submit_page('GET', requestpath) .. '[i]', requestpath");
  script("automate.lua", "error('automate broke')");
  r = request("/main.php");
  EXPECT_THAT(r.body, HasSubstr("automate.lua error: error running code ("));
  EXPECT_THAT(r.body, HasSubstr("<td>game</td>"));
  EXPECT_THAT(r.body, HasSubstr("[p][i]"));
  EXPECT_THAT(r.body, Not(HasSubstr("[r]")));
  EXPECT_LT(r.body.find("automate broke"), r.body.find("<div style='overflow: auto'>")) << "in front of the page";
  EXPECT_TRUE(out.contains("automate.lua error: "));

  script("automate.lua", "return text .. '[a]'");
  script("printer.lua", "error('printer broke')");
  r = request("/main.php");
  EXPECT_THAT(r.body, HasSubstr("printer.lua error: error running code ("));
  EXPECT_THAT(r.body, HasSubstr("[p][i][a]"));
  // The capture has run since the start of the test, so this covers every request above and not
  // just the last.
  EXPECT_FALSE(out.contains("printer.lua error: ")) << "a printer failure is only shown";
}

// The same message takes two forms: with entities in the page, where raw markup would be read as
// HTML, and unchanged in the printed output. Level 0 in each error() call leaves out the position,
// so the message begins right after the colon and line break.
TEST_F(Handler, FailureTextsAreEscapedInTheBlockAndPrintedAsWritten) {
  OutputCapture out;
  // Each script fails at its turn with markup in its message; the game page stays as sent.
  const std::vector<std::pair<std::string, std::string>> failing{
      {"intercept.lua", "error('<i>intercept</i> & co', 0)"},
      {"process-page.lua", "error('<p>process</p>', 0)"},
      {"automate.lua", "error('<a>automate</a>', 0)"},
      {"printer.lua", "error('<r>printer</r>', 0)"},
  };
  const std::vector<std::string> shown{"&lt;i&gt;intercept&lt;/i&gt; &amp; co", "&lt;p&gt;process&lt;/p&gt;",
                                       "&lt;a&gt;automate&lt;/a&gt;", "&lt;r&gt;printer&lt;/r&gt;"};
  for (size_t i = 0; i < failing.size(); ++i) {
    script(failing[i].first, failing[i].second);
    HttpResponse r = request("/main.php");
    EXPECT_THAT(r.body, HasSubstr("):\n" + shown[i] + "\n\nstack traceback:")) << failing[i].first;
    // Skips the seven characters of error(' and takes the next five, for example <i>in from the
    // first script. Finding them would mean the markup reached the page unescaped.
    EXPECT_EQ(r.body.find(failing[i].second.substr(7, 5)), std::string::npos) << r.body;
    // A failing intercept.lua leaves no page, so the game's text is expected only from the second
    // script on.
    if (i > 0) {
      EXPECT_THAT(r.body, HasSubstr("<td>game</td>"));
    }
    // Puts a working script back so that the next round fails in one place only. intercept.lua
    // needs its own text because it fetches the page and returns a path as well.
    script(failing[i].first, failing[i].first == "intercept.lua"
                                 ? "return submit_page('GET', requestpath), requestpath"
                                 : "return text");
  }
  // printer.lua is missing from this list because its failures are shown in the page but not
  // printed.
  for (const char* printed : {"intercept.lua error: error running code (scripts/intercept.lua):\n<i>intercept</i> & co",
                              "Error processing page: error running code (scripts/process-page.lua):\n<p>process</p>",
                              "automate.lua error: error running code (scripts/automate.lua):\n<a>automate</a>"}) {
    EXPECT_TRUE(out.contains(printed)) << printed;
  }
}

TEST_F(Handler, AProcessingFailureOfThePlainFetchIsAnsweredAsItIs) {
  setCharacterState("run automation scripts", "no");
  // The status line has no status code, so the answer cannot be read as HTTP and counts as a
  // connection error. With automation off, this hits the handler's own fetch and not one made by
  // intercept.lua.
  server.route("/main.php", FakeAnswer::rawBytes("HTTP/1.1 OK\r\n\r\n"));
  OutputCapture out;
  HttpResponse r = request("/main.php");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("process-page.lua exception: Network connection error while loading /main.php"));
  // The placeholder stands where the page would be, and the answer still has status 200. It goes
  // out without passing through printer.lua.
  EXPECT_THAT(r.body, HasSubstr("{ Brackwen page processing. }"));
  EXPECT_THAT(r.body, Not(HasSubstr("[r]")));
}

TEST_F(Handler, WithoutReadableStateOnlyTheProcessAndPrinterScriptsRun) {
  OutputCapture out;
  HttpResponse r = request("/main.php", std::nullopt, std::string("PHPSESSID=stranger"));
  // A failed load does not stop the request: the page is fetched and processed as usual, and only
  // the two scripts that depend on state are left out.
  EXPECT_EQ(markers(r), "[p][r]");
  EXPECT_TRUE(out.contains("loadstate exception: Not logged in"));
}

TEST_F(Handler, StateUnreadableAtTheFirstLoadButReadableAtTheSecondRunsAutomateOnly) {
  // Counts the status requests; atomic because the fake server may answer on another thread than
  // the test's.
  std::atomic<int> asked{0};
  server.route("/api.php", [&](const FakeRequest&) {
    return FakeAnswer::ok(asked.fetch_add(1) == 0 ? "<html>busy</html>" : character.statusJson());
  });
  OutputCapture out;
  // The first load meets the busy page, so intercept.lua is skipped and the page is fetched
  // plainly, giving [p]. The second load, after the fetch, gets the status, so automate.lua runs
  // and adds [a].
  EXPECT_EQ(markers(request("/main.php")), "[p][a][r]");
  EXPECT_TRUE(out.contains("loadstate exception: Error loading API, page returned: <html>busy</html>"));
}

TEST_F(Handler, LogoutStoresTheSettingsFirstWhileTheStateCanBeRead) {
  std::vector<int> storedAfterRequests;
  parts.storeSettingsOnServer = [&](const RefType& ref) {
    EXPECT_TRUE(canReadState(ref));
    // Records how many logouts the game has seen at this moment. A 0 means the settings were
    // stored before the logout went out, while the session still existed.
    storedAfterRequests.push_back(requestsTo("/logout.php"));
    return std::string("0123456789");
  };
  OutputCapture out;
  EXPECT_EQ(markers(request("/logout.php")), "[p][i][a][r]");
  EXPECT_EQ(storedAfterRequests, std::vector<int>{0}) << "before the logout reaches the game";
  EXPECT_TRUE(out.contains("stored settings on server (10 bytes.)"));

  request("/logout.php", std::nullopt, std::string("PHPSESSID=stranger"));
  EXPECT_EQ(storedAfterRequests.size(), 1u) << "nothing is stored without state";
}

TEST_F(Handler, TheSettingsPostOfALogoutGetsItsPageLoadRowAndLine) {
  // The real function is used here, so an actual post to /actionbar.php is made. It needs an
  // action bar to add to, hence the empty object below.
  parts.storeSettingsOnServer = storeSettingsOnServer;
  server.setActionBar("{}");
  // The game ends the session with the logout: its status is gone from then on.
  server.route("/logout.php", [this](const FakeRequest&) {
    // Moves the character to another cookie, so a status asked for with the test's own cookie no
    // longer finds it. The row and the log line cannot depend on a fresh status.
    server.setCharacter(character, "PHPSESSID=ended");
    return FakeAnswer::ok(kGamePage);
  });
  answered("/logout.php");
  // The log line is written by queued actions, so they have to run before the file is read.
  session->runLogActions();
  // The 1 says that parameters were recorded, which marks the row as the settings post. No other
  // row is expected.
  EXPECT_EQ(pageloads("requestedurl, parameters IS NOT NULL"), (DbRows{{"/actionbar.php", "1"}}));
  auto lines = fileLines(getFilePath("detailed log", "Tester-6-detailed.txt"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("(\"requested url\",\"/actionbar.php\")"));
}

TEST_F(Handler, AStateWriteThatFailsIsShownInRedAndTheNextLoadReadsTheTables) {
  // A failure text already printed is remembered and not printed again. Clearing that memory keeps
  // an earlier test from swallowing the one line counted at the end.
  forgetPrintedFailures();
  // Shows the value stored by the previous request, then stores its own query. The page therefore
  // tells which write was the last to survive; on the first request there is none, giving [read ].
  script("process-page.lua",
         "local seen = get_state('day', 'seen')\n"
         "set_state('day', 'seen', requestquery)\n"
         "return text .. '[read ' .. seen .. ']'");
  EXPECT_EQ(markers(answered("/main.php?n=1")), "[read ][i][a][r]");

  // From now on the database takes no writes, as a read-only file would.
  databases.queueStateDb("character-Tester.state.sqlite3", [](sqlite3* db) { dbQuery(db, "PRAGMA query_only = ON"); });
  databases.drain();
  OutputCapture out;
  // Reads ?n=1, which was saved, and tries to store ?n=2. The write fails, and the page carries
  // both the old value and the red block.
  HttpResponse failed = answered("/main.php?n=2");
  const std::string block =
      "<pre style=\"color: red\">state not saved: sqlite3 step failed (attempt to write a readonly database, code 8): "
      "attempt to write a readonly database</pre>";
  EXPECT_THAT(failed.body, HasSubstr(block + "</td></tr></table></center><br><div style='overflow: auto'>"));
  EXPECT_THAT(failed.body, HasSubstr("[read ?n=1]"));

  // The saved copy held what the tables lack: the next page reads the tables.
  size_t before = out.text().size();
  HttpResponse again = answered("/main.php?n=3");
  EXPECT_THAT(out.text().substr(before), HasSubstr("loading state from DB..."));
  // ?n=2 existed only in the state whose write failed. Going back to the tables brings up ?n=1
  // again, so page and database agree.
  EXPECT_THAT(again.body, HasSubstr("[read ?n=1]"));
  EXPECT_THAT(again.body, HasSubstr(block));
  // Both pages show the block, but the same failure text is printed only the first time.
  int printed = 0;
  for (const std::string& line : out.lines()) printed += line.find("readonly") != std::string::npos;
  EXPECT_EQ(printed, 1) << out.text();
}

TEST_F(Handler, AStateDatabaseThatCannotBeReadIsShownInRedAndReadAgainNextTime) {
  const std::string path = getFilePath("state", "character-Tester.state.sqlite3");
  {
    // 4096 bytes of x have no SQLite header, so reading the file as a database fails. The inner
    // scope closes the stream, which puts the bytes on disk before the request opens the file.
    std::ofstream garbage(path, std::ios::binary);
    garbage << std::string(4096, 'x');
  }
  OutputCapture out;
  HttpResponse failed = answered("/main.php");
  EXPECT_THAT(failed.body, HasSubstr("<pre style=\"color: red\">state not loaded: "));
  EXPECT_THAT(markers(failed), Not(HasSubstr("[i]"))) << "intercept.lua does not run on state it could not read";
  EXPECT_TRUE(out.contains("loadstate exception: ")) << out.text();

  // Once the file is sound again, the next page reads it and the scripts run.
  std::remove(path.c_str());
  HttpResponse again = answered("/main.php");
  EXPECT_THAT(again.body, Not(HasSubstr("state not loaded")));
  EXPECT_EQ(markers(again), "[p][i][a][r]");
}

TEST_F(Handler, LocalPagesAreServedOnlyOnTheirExactPathAndBehindTheStateGuard) {
  std::vector<std::string> served;
  // Builds a local page that notes its name and parameters in served and answers with its bare
  // name, so a test can tell it from any page of the game.
  auto road = [&](const std::string& name) {
    return [&served, name](const LocalRequest& r) {
      served.push_back(name + " " + vt::show(r.allparams));
      return HttpResponse{200, "", {}, name};
    };
  };
  // With both flags false, /custom-settings needs readable state and takes any request. With both
  // true, /login.php is taken only with a form body, but also without state.
  parts.localRoads = {{"/custom-settings", false, false, road("settings")}, {"/login.php", true, true, road("login")}};

  EXPECT_EQ(request("/custom-settings?pwd=x").body, "settings");
  EXPECT_EQ(markers(request("/custom-settings/")), "[p][i][a][r]");
  EXPECT_EQ(markers(request("/Custom-settings")), "[p][i][a][r]");
  EXPECT_EQ(request("/login.php", Params{{"password", ""}}).body, "login");
  EXPECT_EQ(markers(request("/login.php")), "[p][i][a][r]") << "without a form body";

  OutputCapture out;
  const std::string stranger = "PHPSESSID=stranger";
  EXPECT_EQ(request("/login.php", Params{{"password", ""}}, stranger).body, "login") << "the login road always runs";
  EXPECT_EQ(markers(request("/custom-settings", std::nullopt, stranger)), "[p][r]")
      << "forwarded to the game without intercept and automate";
  EXPECT_TRUE(out.contains("Error: Can't read state! Don't log in for the first time in a day while in a fight or "
                           "choice noncombat, and don't log in while in valhalla!"));
  // Three entries for all the requests above: those forwarded to the game never reached a local
  // page.
  EXPECT_EQ(served, (std::vector<std::string>{R"(settings [("pwd","x")])", R"(login [("password","")])",
                                              R"(login [("password","")])"}));

  // A fight or choice page is answered at once with the warning in front.
  server.route("/custom-settings", FakeAnswer::redirect("/fight.php"));
  // The redirect ends on /fight.php, and that page decides, not the path asked for. The answer
  // goes out before printer.lua, so [p] is there and [r] is not.
  HttpResponse r = request("/custom-settings", std::nullopt, stranger);
  EXPECT_THAT(r.body, HasSubstr("<pre style=\"color: red\">Error: brackwen can't read state!</pre></td></tr></table>"
                                "</center><br><div style='overflow: auto'>"));
  EXPECT_THAT(r.body, HasSubstr("[p]"));
  EXPECT_THAT(r.body, Not(HasSubstr("[r]")));
}

TEST_F(Handler, EveryRequestStartsTheDataUpdateButNeverASecondOneWhileOneRuns) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  // Holds the update open until the test releases it, so the second request is sure to find it
  // running. The five seconds keep a failing test from hanging, and the predicate covers a release
  // that comes before the wait.
  parts.dataUpdate = [&] {
    runs.fetch_add(1);
    std::unique_lock lock(m);
    cv.wait_for(lock, 5s, [&] { return release; });
  };
  request("/main.php");
  request("/main.php");
  EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The flag must be cleared before the third request; while it is still set, that request would
  // start no update and the count would stay at 1.
  EXPECT_TRUE(eventually([&] { return !parts.updating->load(); }));
  request("/main.php");
  EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
}

TEST_F(Handler, TheDefaultScriptsLeaveEveryPageAsTheGameSentIt) {
  // The fixture has already written marker scripts under most of these names, so the copy must
  // overwrite them.
  for (const char* name : {"intercept.lua", "process-page.lua", "automate.lua", "printer.lua", "chat.lua"})
    std::filesystem::copy_file(std::string(BRACKWEN_SOURCE_DIR) + "/scripts/" + name, std::string("scripts/") + name,
                               std::filesystem::copy_options::overwrite_existing);
  server.route("/inv_use.php", [](const FakeRequest& r) { return FakeAnswer::ok(r.method + " " + r.target + " " + r.body); });
  EXPECT_EQ(request("/main.php").body, kGamePage);
  EXPECT_EQ(requestsTo("/main.php"), 1);
  // Index 1 because the status request made while loading the state comes first.
  EXPECT_EQ(server.requests()[1].target, "/main.php") << "no bare \"?\" without parameters";
  // The query goes out as it came in: the plus sign is neither decoded nor rewritten.
  EXPECT_EQ(request("/inv_use.php?which=3&pwd=a+b").body, "GET /inv_use.php?which=3&pwd=a+b ");
  // The script sees one list of parameters: a form post carries the query's pairs too.
  EXPECT_EQ(request("/inv_use.php?which=3", Params{{"action", "use"}}).body, "POST /inv_use.php which=3&action=use");
}

// The same fixture under its own suite name, for tests that call handlereq directly with a
// finished page.
class Finishing : public Handler {};

TEST_F(Finishing, PrinterGetsBothQueriesThenTheFormAndRunsAlsoWithoutState) {
  script("printer.lua", "return params");
  RefType unread = loadState(serverRef(std::string("PHPSESSID=stranger")), mkuri("/x.php"));
  HttpResponse r =
      handlereq(unread, mkuri("/inv.php?which=2"), mkuri("/inv.php?which=2&a=b"), {{"Set-Cookie", "k=v"}},
                Params{{"f", "1"}}, "page");
  // The first address's query comes first, then the second's, then the form. Nothing is merged, so
  // which appears twice.
  EXPECT_EQ(r.body, R"([("which","2"),("which","2"),("a","b"),("f","1")])");
  EXPECT_EQ(r.headers, (Headers{{"Set-Cookie", "k=v"},
                                {"Content-Type", "text/html; charset=UTF-8"},
                                {"Cache-Control", "no-cache"}}));
  EXPECT_FALSE(getSessionData(unread).savedstate->get().has_value()) << "nothing is saved without state";
  // Without queries or a form, the script still gets an empty list and not a missing value.
  EXPECT_EQ(handlereq(unread, mkuri("/a.php"), mkuri("/b.php"), {}, std::nullopt, "page").body, "[]");
}

TEST_F(Finishing, APrinterFailureKeepsTheExtraHeadersAndTheGivenPage) {
  script("printer.lua", "error('broken')");
  RefType ref = loadState(serverRef(), mkuri("/x.php"));
  HttpResponse r = handlereq(ref, mkuri("/a.php"), mkuri("/a.php"), {{"X-Extra", "1"}}, std::nullopt, kGamePage);
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"X-Extra", "1"}));
  // Position 0 means that the block opens the answer, with the page that was handed in behind it.
  EXPECT_EQ(r.body.find("<html><body><center><table width=95%><tr><td><pre style=\"color: red\">printer.lua error: "), 0u)
      << r.body;
  EXPECT_THAT(r.body, HasSubstr("<td>game</td>"));
}

TEST_F(Finishing, TheStateIsSavedWhenItCanBeRead) {
  RefType ref = loadState(serverRef(), mkuri("/x.php"));
  getStateRef(ref)->modify([](std::optional<State>& st) { st->request["seen"] = "yes"; });
  handlereq(ref, mkuri("/a.php"), mkuri("/a.php"), {}, std::nullopt, "page");
  // savedstate is where a finished request leaves its state for the session's next one, so a value
  // found here has outlived the request.
  SavedState saved = getSessionData(ref).savedstate->get();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->second.request.at("seen"), "yes");
}

}  // namespace
}  // namespace brackwen
