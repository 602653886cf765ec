/*
 * Runs the program's own local pages through proxyHandlerWith, against a fake game server and a
 * real state database. Most tests send a request and compare the body, where a leading path in
 * angle brackets shows that the page went through printer.lua. Settings are checked both through a
 * fresh load of the session's state and in the database rows, so a change that reaches only one of
 * them is noticed. Requests with a wrong pwd, a bad action or unreadable state must leave the
 * pages' work undone.
 */
#include "proxy/local_pages.hpp"

#include <gmock/gmock.h>

#include "proxy/request_setup.hpp"
#include "proxy/road_fixture.hpp"
#include "state/session_state.hpp"
#include "state/state_store.hpp"
#include "util/output.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using namespace road_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class LocalPages : public RoadTest {
 protected:
  LocalPages() {
    plainScripts();
    // Comes after plainScripts so that this printer stays in place. Pages whose body lacks the
    // prefix are answered without the printer, such as the pwd refusal and the store report.
    script("printer.lua", "return '<' .. requestpath .. '>' .. text");
    // An action bar without stored settings, so a load finds nothing until a test has stored some.
    server.setActionBar(R"({"pages":[]})");
    parts.dataUpdate = [] {};
  }

  HttpResponse request(const std::string& uri, OptParams form = std::nullopt,
                       std::optional<std::string> cookie = std::string(kCookie)) {
    return proxyHandlerWith(parts, mkuri(uri), form, serverRef(std::move(cookie)));
  }
  std::string pwd() const { return character.pwd; }
  // The character scope as the state database holds it.
  DbRows characterRows() {
    // State writes are queued, so without this the rows could be read before the last change has
    // reached them.
    databases.drain();
    std::string path = getFilePath("state", "character-" + character.name + ".state.sqlite3");
    if (!fakes::fileExists(path)) return {};
    sqlite3* db = openDatabasePath(path);
    DbRows rows;
    // The table may not exist before the first character value is written, and selecting from a
    // missing table would be an error and not an empty result.
    if (!dbQuery(db, "SELECT name FROM sqlite_master WHERE name = 'character'").empty())
      rows = dbQuery(db, "SELECT name, value FROM \"character\" ORDER BY name");
    sqlite3_close(db);
    return rows;
  }
  // Sees what the session's next request would see, while characterRows looks at what is on disk.
  std::optional<std::string> characterState(const std::string& name) {
    RefType ref = loadState(serverRef(), mkuri("/main.php"));
    return getState(ref, Scope::Character, name);
  }

  // The real parts, so each local path leads to its actual page; only the data update is replaced,
  // in the constructor.
  HandlerParts parts = programHandlerParts();
};

TEST_F(LocalPages, TheProtectedPagesNeedTheCharactersPwdAndTheQueryOneCounts) {
  struct Case {
    std::string query;
    OptParams form;
    bool passes;
  };
  // Query pairs come before form pairs and the first pwd counts: a right one in the query passes
  // despite a wrong one in the form, but not the other way round. The name is case sensitive, and
  // a value cut to 31 characters does not match.
  const std::vector<Case> cases{
      {"", std::nullopt, false},
      {"?pwd=wrong", std::nullopt, false},
      {"?pwd=" + pwd(), std::nullopt, true},
      {"?pwd=" + pwd().substr(0, 31), std::nullopt, false},
      {"", Params{{"pwd", pwd()}}, true},
      {"?pwd=" + pwd(), Params{{"pwd", "wrong"}}, true},
      {"?pwd=wrong", Params{{"pwd", pwd()}}, false},
      {"?PWD=" + pwd(), std::nullopt, false},
  };
  for (const char* path :
       {"/custom-load-settings", "/custom-settings", "/custom-store-settings", "/brackwen-automation-script"}) {
    for (const auto& c : cases) {
      HttpResponse r = request(path + c.query, c.form);
      EXPECT_EQ(r.status, 200);
      if (c.passes) {
        // The four pages answer differently, so passing only means that the refusal did not come.
        EXPECT_NE(r.body, "Invalid pwd field") << path << c.query;
      } else {
        EXPECT_EQ(r.body, "Invalid pwd field") << path << c.query;
        EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
      }
    }
  }
}

TEST_F(LocalPages, TheSettingsPageSetsAndRemovesOneValueAndThePrinterShowsTheEmptyPage) {
  const std::string base = "/custom-settings?pwd=" + pwd();
  // Opening the page without an action must not write anything, which the empty rows below
  // confirm.
  EXPECT_EQ(request(base).body, "</custom-settings>Empty page.");
  EXPECT_EQ(characterRows(), DbRows{});

  // The plus signs are decoded to spaces, so the action is "set state" and the stored value "deep
  // blue".
  EXPECT_EQ(request(base + "&action=set+state&stateset=character&name=colour&value=deep+blue").body,
            "</custom-settings>Empty page.");
  EXPECT_EQ(characterState("colour"), "deep blue");
  EXPECT_EQ(characterRows(), (DbRows{{"colour", "deep blue"}}));

  // The same change posted as a form.
  request("/custom-settings",
          Params{{"pwd", pwd()}, {"action", "set state"}, {"stateset", "character"}, {"name", "size"}, {"value", "9"}});
  EXPECT_EQ(characterRows(), (DbRows{{"colour", "deep blue"}, {"size", "9"}}));

  // Without a value nothing changes; an empty one removes the name.
  request(base + "&action=set+state&stateset=character&name=colour");
  EXPECT_EQ(characterState("colour"), "deep blue");
  // An empty value is not the same as none: value= is present and removes the name, from the
  // session and from the table.
  request(base + "&action=set+state&stateset=character&name=colour&value=");
  EXPECT_EQ(characterState("colour"), std::nullopt);
  EXPECT_EQ(characterRows(), (DbRows{{"size", "9"}}));
}

TEST_F(LocalPages, AnotherActionOrAnUnknownScopeFailsTheRequestAndChangesNothing) {
  const std::string base = "/custom-settings?pwd=" + pwd();
  // Caught by hand because the exact message matters. An exception of another type is not caught
  // here and fails the test.
  try {
    request(base + "&action=drop&stateset=character&name=a&value=1");
    ADD_FAILURE() << "another action was taken";
  } catch (const UserError& e) {
    EXPECT_EQ(std::string(e.what()), "user error (custom-settings: unknown action \"drop\")");
  }
  // Scope names are case sensitive, so the capital letter makes this one unknown. The action
  // itself is valid, which leaves the scope as the cause.
  EXPECT_THROW(request(base + "&action=set+state&stateset=Character&name=a&value=1"), std::exception);
  EXPECT_EQ(characterState("a"), std::nullopt);
  EXPECT_EQ(characterRows(), DbRows{});
}

TEST_F(LocalPages, TheStorePageReportsThePostedLengthAndTheLoadPageWhatItLoaded) {
  const std::string load = "/custom-load-settings?pwd=" + pwd();
  EXPECT_EQ(request(load).body, "Error: No brackwen settings stored on server.");
  // A load makes one request and posts nothing back.
  EXPECT_EQ(requestsTo("/actionbar.php"), 1);

  HttpResponse stored = request("/custom-store-settings?pwd=" + pwd());
  std::string posted = server.actionBar();
  EXPECT_NE(posted.find("\"brackwen state\""), std::string::npos);
  // The length is that of the whole posted action bar, not just of the settings within it.
  EXPECT_EQ(stored.body, "Stored " + std::to_string(posted.size()) + " bytes.");
  EXPECT_EQ(stored.headers, (Headers{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));

  EXPECT_EQ(request(load).body, R"(Settings loaded: ["account","skills","ascension flags","day flags"].)");
}

TEST_F(LocalPages, AFailingStoreOrLoadFailsTheRequest) {
  // HTML where JSON is expected makes both pages fail while reading the action bar. The store
  // stops there, so nothing is posted over what the server holds.
  server.route("/actionbar.php", FakeAnswer::ok("<html>resting</html>"));
  EXPECT_ANY_THROW(request("/custom-store-settings?pwd=" + pwd()));
  EXPECT_ANY_THROW(request("/custom-load-settings?pwd=" + pwd()));
  EXPECT_EQ(requestsTo("/actionbar.php"), 2) << "two fetches, nothing posted";
}

TEST_F(LocalPages, TheAutomationPageRunsTheInterceptScriptUnlessSwitchedOff) {
  // The second return value is an address that printer.lua gets split into path and query, so the
  // body starts with </made.php?x=1> although another path was asked for.
  script("intercept.lua", "return requestpath .. ' ' .. request_type .. ' ' .. params, '/made.php?x=1'");
  script("printer.lua", "return '<' .. path .. query .. '>' .. text");
  const std::string target = "/brackwen-automation-script?pwd=" + pwd() + "&go=1";
  EXPECT_EQ(request(target).body, "</made.php?x=1>/brackwen-automation-script GET [(\"pwd\",\"" + pwd() +
                                      "\"),(\"go\",\"1\")]");
  EXPECT_EQ(request(target, Params{{"b", "2"}}).body,
            "</made.php?x=1>/brackwen-automation-script POST [(\"pwd\",\"" + pwd() + "\"),(\"go\",\"1\"),(\"b\",\"2\")]");

  // The plus in the second value is decoded, so "no " with a space is stored. Like "No", it is not
  // exactly "no" and leaves the script on.
  for (const char* setting : {"No", "no+", "yes"}) {
    request("/custom-settings?pwd=" + pwd() + "&action=set+state&stateset=character&name=run+automation+scripts&value=" +
            setting);
    EXPECT_THAT(request(target).body, StartsWith("</made.php?x=1>")) << setting;
  }
  request("/custom-settings?pwd=" + pwd() + "&action=set+state&stateset=character&name=run+automation+scripts&value=no");
  // The message stands without the printer's prefix: with the setting at "no" neither script runs.
  EXPECT_EQ(request(target).body,
            "Automation is currently disabled (scripts are not allowed to download pages). Go to the brackwen settings "
            "to change it.");
}

TEST_F(LocalPages, AFailingAutomationScriptIsPrintedAndShownAndThePageStillFinishes) {
  script("intercept.lua", "error('no <plan>')");
  script("printer.lua", "return '<' .. path .. '>' .. text");
  OutputCapture out;
  HttpResponse r = request("/brackwen-automation-script?pwd=" + pwd());
  // After a failure the printer gets /error as its path, which its brackets turn into </error>.
  // Unlike the switched-off message, this page does go through printer.lua.
  EXPECT_THAT(r.body, StartsWith("</error><pre style=\"color: red\">intercept.lua error: error running code ("));
  EXPECT_THAT(r.body, HasSubstr("no &lt;plan&gt;")) << "the failure's text shows as written";
  EXPECT_THAT(r.body, HasSubstr("</pre>{ Brackwen automation script. }"));
  EXPECT_TRUE(out.contains("intercept.lua error: error running code ("));
}

TEST_F(LocalPages, TheLogNameIsTakenFromTheRawQueryAndPercentDecoded) {
  // The name ends at a literal dot, not at an ampersand, and a trailing .txt is dropped. Decoding
  // comes last: %2E%2E%2Fsecret passes as ../secret, while ..%2Fsecret has nothing before its
  // first dot and gives no name. Broken escapes such as %zz and plus signs stay as they are.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"?which=Alpha-12", "Alpha-12"},
      {"?which=Alpha-12.txt", "Alpha-12"},
      {"?which=Alpha-12&x=1", "Alpha-12&x=1"},
      {"?x=1&which=Alpha-12", "Alpha-12"},
      {"?which=Mr%20X%2eY-4", "Mr X.Y-4"},
      {"?which=a+b-1", "a+b-1"},
      {"?which=%zz%4", "%zz%4"},
      {"?which=%2E%2E%2Fsecret", "../secret"},
      {"?which=..%2Fsecret", std::nullopt},
      {"?which=", std::nullopt},
      {"?which=.x", std::nullopt},
      {"?which=a&which=b", "a&which=b"},
      {"?which=a.x&which=b", std::nullopt},
      {"?x=1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [query, which] : cases) EXPECT_EQ(whichLogOfQuery(query), which) << query;
}

TEST_F(LocalPages, TheLogViewerNeedsNoPwdAndRefusesANameWithASlash) {
  writeText(getFilePath("detailed log", "Tester-6-detailed.txt"), "");
  // Gives the name with a slash a file of its own, so that the refusal below is about the name and
  // not about a missing file.
  writeText(getDirectory("log") + "secret-detailed.txt", "");
  HttpResponse r = request("/custom-logs");
  // The file name Tester-6-detailed.txt is split at its dashes: the name fills the row's first
  // cell, the number becomes the link, and both together form the which value.
  EXPECT_EQ(r.body, "<html><table>\n<tr><td>Tester</td><td><a href=\"custom-logs?which=Tester-6\">6</a></td></tr>\n"
                    "</table></html>");
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(request("/custom-logs?which=Tester-6").body, "<html><pre></pre></html>");
  EXPECT_THROW(request("/custom-logs?which=%2E%2E%2Fsecret"), UserError);
  EXPECT_THROW(request("/custom-logs?which=Nobody-1"), UserError);
}

TEST_F(LocalPages, WhileTheStateCannotBeReadEveryLocalPathGoesToTheGame) {
  const std::string stranger = "PHPSESSID=stranger";
  for (const char* path : {"/custom-load-settings", "/custom-logs", "/custom-settings", "/custom-store-settings",
                           "/brackwen-automation-script"}) {
    server.route(path, FakeAnswer::ok("game's own " + std::string(path)));
    OutputCapture out;
    // The pwd is right, yet the game's page comes back: the state check is made before the local
    // page gets to look at the request. The prefix shows that printer.lua still ran.
    EXPECT_EQ(request(std::string(path) + "?pwd=" + pwd(), std::nullopt, stranger).body,
              "<" + std::string(path) + ">game's own " + path);
    EXPECT_TRUE(out.contains("Error: Can't read state!"));
    EXPECT_EQ(requestsTo(path), 1);
  }
}

}  // namespace
}  // namespace brackwen
