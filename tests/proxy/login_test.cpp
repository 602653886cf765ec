/*
 * Runs the proxy's login against a fake game server. A form posted to /login.php is refused or
 * forwarded; the cookie in the game's answer names the new session, which is registered in the
 * sessions database before its state is loaded and handed over. The browser's session belongs to
 * Tester while the game logs in Bea, so a mix-up shows in the state, the rows or the printed
 * lines. Tests call loginHandler to inspect the RefType whose state it replaces, or post() to
 * include the dispatch. Several compare printed lines exactly, so their wording and order matter.
 */
#include "proxy/login.hpp"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include "proxy/database_registry.hpp"
#include "proxy/handler.hpp"
#include "proxy/request_setup.hpp"
#include "proxy/road_fixture.hpp"
#include "state/session_state.hpp"
#include "util/output.hpp"
#include "zoz/database.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {
namespace {

using namespace road_testing;
using Lines = std::vector<std::string>;

const std::string kNewCookie = "PHPSESSID=fresh1; path=/";
// The md5 hex digest covers the PHPSESSID value alone, without name or path. Session rows and the
// handed-over key hold this digest, while requests to the game carry the plain "fresh1".
const std::string kNewSessionId = md5hex("fresh1");
const std::string kGameMain = "<html>main after login</html>";
// The password field is present but empty, and that is what gets the form past the refusal:
// without the field, or with text in it, loginHandler answers with kNonSecureLoginText.
const Params kHashForm{{"loginname", "Bea"}, {"password", ""}, {"response", "f00d"}, {"secure", "1"}};
const Headers kDefaultHeaders{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

// The browser's session is logged in as Tester; the game's login answer sets
// the cookie of Bea (two finished ascensions, so this is her third).
class Login : public RoadTest {
 protected:
  Login() {
    plainScripts();
    // The printer leaves a visible mark on its output, so a body without "[printer]" shows that
    // the page went to the browser unprinted, as after a successful login.
    script("printer.lua", "return text .. '[printer]'");
    bea.name = "Bea";
    bea.ascensions = "2";
    bea.turnsplayed = "700";
    // All three cookies lead to Bea's status. The last two serve the failure cases with no session
    // id or with two, which therefore get as far as registering. PHPSESSID=nobody is not added, so
    // that login already fails at the status.
    for (const char* cookie : {"PHPSESSID=fresh1", "appserver=www2", "PHPSESSID=a1"}) server.addCharacter(bea, cookie);
    server.setActionBar(R"({"pages":[]})");
    gameAnswers(FakeAnswer::redirect("/main.php?from=login").with("Set-Cookie", kNewCookie),
                FakeAnswer::ok(kGameMain));
    sessions = openSessionsDatabase();
    // The member holds this fixture's own parts, so the empty dataUpdate set next replaces the
    // real step for these tests only.
    parts = programHandlerParts();
    parts.dataUpdate = [] {};
  }
  ~Login() override { sqlite3_close(sessions); }

  // The game's answer to the login post, and the page its redirect leads to.
  void gameAnswers(FakeAnswer loginAnswer, FakeAnswer mainAnswer) {
    // The path is answered by method: the POST gets the login answer and any other request the
    // plain login page. The answer is captured by copy because the route outlives this call.
    server.route("/login.php", [loginAnswer](const FakeRequest& r) {
      return r.method == "POST" ? loginAnswer : FakeAnswer::ok("<html>login page</html>");
    });
    server.route("/main.php", std::move(mainAnswer));
  }

  // A request of the browser's session as the server builds it.
  RefType browserRef(std::optional<std::string> cookie = std::string(kCookie)) {
    RefType r = serverRef(std::move(cookie));
    // Registration gets the fixture's database handle and the hand-over below writes into the
    // fixture, so a RefType made here is usable only while the fixture lives.
    r.otherstuff.connection.registersession = makeRegisterSession(sessions);
    r.otherstuff.connection.handoversavedstate = [this](const std::string& sessionId, const SavedState& copy) {
      handedOver.emplace_back(sessionId, copy);
    };
    return r;
  }
  // Goes through the whole dispatch, unlike the tests that call loginHandler themselves. The state
  // is then loaded, or fails to load, inside the handler, and the caller sees only the response.
  HttpResponse post(const Params& form, const std::string& uri = "/login.php",
                    std::optional<std::string> cookie = std::string(kCookie)) {
    return proxyHandlerWith(parts, mkuri(uri), form, browserRef(std::move(cookie)));
  }

  std::vector<std::vector<std::string>> sessionRows() {
    std::vector<std::vector<std::string>> out;
    // The timestamp column is left out because its value depends on when the test runs. A NULL
    // becomes the text "NULL", so rows compare as plain strings.
    for (const auto& row : dbQuery(sessions, "SELECT sessionid, serverurl, charactername, ascension FROM sessions")) {
      std::vector<std::string> texts;
      for (const auto& v : row) texts.push_back(v.value_or("NULL"));
      out.push_back(texts);
    }
    return out;
  }
  std::vector<FakeRequest> loginPosts() const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : server.requests())
      if (r.path == "/login.php" && r.method == "POST") out.push_back(r);
    return out;
  }
  // The lines of the road from "Logging in..." on, without the log database
  // that a page-log thread may open meanwhile.
  static Lines roadLines(const OutputCapture& out) {
    Lines lines = out.lines();
    // If the line was never printed, from equals end() and the result is empty, so a comparison
    // with expected lines fails instead of reading past the end.
    auto from = std::find(lines.begin(), lines.end(), "Logging in...");
    Lines road(from, lines.end());
    std::erase_if(road, [](const std::string& l) { return l.starts_with("opening log db: "); });
    return road;
  }
  std::string detailedLog(int ascension) {
    return getFilePath("detailed log", "Bea-" + std::to_string(ascension) + "-detailed.txt");
  }
  // The caller passes the id as it is printed, either Just "..." with the digest or Nothing when
  // the cookie yields none. The closing 3 is Bea's ascension, her two finished ones plus the
  // current one.
  std::string registering(const std::string& sessionId) const {
    return "Registering new login: (" + sessionId + "," + server.url() + ",\"Bea\",3)";
  }

  FakeCharacter bea;
  sqlite3* sessions = nullptr;
  HandlerParts parts;
  // One entry per hand-over, in call order. Failure tests expect it to stay empty, and success
  // tests expect exactly one.
  std::vector<std::pair<std::string, SavedState>> handedOver;
};

TEST_F(Login, APlainPasswordFormIsRefusedAndNothingIsForwarded) {
  struct Case {
    std::string name;
    std::string uri;
    Params form;
  };
  // Only an empty password field in the posted form counts. A single blank is already a text, an
  // empty field after a filled one does not rescue the form, and a query such as ?password= is not
  // consulted.
  const std::vector<Case> cases{
      {"no password field", "/login.php", {{"loginname", "Bea"}, {"response", "f00d"}}},
      {"a password", "/login.php", {{"loginname", "Bea"}, {"password", "hunter2"}}},
      {"a blank password", "/login.php", {{"password", " "}}},
      {"a later empty one does not count", "/login.php", {{"password", "hunter2"}, {"password", ""}}},
      {"an empty one in the query does not count", "/login.php?password=", {{"loginname", "Bea"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uri uri = mkuri(c.uri);
    RefType ref = loadState(browserRef(), uri);
    // Capturing starts after loadState, so what the set-up prints is not counted and the empty
    // output below speaks for the refusal alone.
    OutputCapture out;
    HttpResponse r = loginHandler(uri, c.form, ref);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, kDefaultHeaders);
    EXPECT_EQ(r.body, kNonSecureLoginText);
    EXPECT_EQ(out.text(), "");
  }
  EXPECT_EQ(std::string(kNonSecureLoginText), "Non-secure login rejected. Non-secure login sends your password in cleartext and is a really "
                  "bad idea, especially for proxy connections. Enable javascript to use ZoZ's safer hash-based login "
                  "system!");
  // Checked once after the loop, so it covers all the cases: none of the five forms reached the
  // game as a POST.
  EXPECT_TRUE(loginPosts().empty());
}

// The choice rests on two things, the exact path /login.php and the presence of a form. The cookie
// plays no part in it, since a login is also what a browser with an unknown session needs.
TEST_F(Login, TheDispatchTakesOnlyAFormToTheLoginRoadAndLetsItPastTheStateGuard) {
  // Without a body the ordinary road fetches the login page.
  EXPECT_EQ(proxyHandlerWith(parts, mkuri("/login.php"), std::nullopt, browserRef()).body,
            "<html>login page</html>[printer]");
  // A browser whose state cannot be read still reaches the login road.
  OutputCapture out;
  // The game does not know this cookie, so no state can be loaded for it. The form still gets the
  // login's own refusal rather than the state error.
  HttpResponse refused = post({{"password", "x"}}, "/login.php", std::string("PHPSESSID=stranger"));
  EXPECT_EQ(refused.body, kNonSecureLoginText);
  EXPECT_FALSE(out.contains("Can't read state"));
  EXPECT_EQ(post(kHashForm, "/login.php", std::string("PHPSESSID=stranger")).status, 302);
  // The path is compared with its case, so /Login.php is an ordinary page even though the form
  // would be a valid hash login.
  EXPECT_EQ(post(kHashForm, "/Login.php").status, 200);
  EXPECT_EQ(requestsTo("/Login.php"), 1) << "another path takes the ordinary road";
  // Of the three forms posted here only the hash form to /login.php is forwarded: the first is
  // refused and /Login.php is another path.
  EXPECT_EQ(loginPosts().size(), 1u);
}

TEST_F(Login, AHashLoginRegistersTheNewSessionLoadsItsStateAndRedirectsToTheGame) {
  // The browser's session has played a page as Tester: its status cache and
  // saved copy are Tester's.
  EXPECT_EQ(proxyHandlerWith(parts, mkuri("/main.php"), std::nullopt, browserRef()).status, 200);
  // Kept for comparison at the end: the login must leave the old session's saved copy exactly as
  // it is here. The assertion makes sure there was a copy to protect.
  SavedState oldCopy = session->sessionData().savedstate->get();
  ASSERT_TRUE(oldCopy);
  // Bea's current ascension is 3, so the log of ascension 1 belongs to a finished run and is due
  // for compression, while that of ascension 3 is still being written.
  writeText(detailedLog(1), "first run\n");
  writeText(detailedLog(3), "this run\n");
  // Marks where the login's own requests begin. Everything up to this index belongs to Tester's
  // page and the set-up, and the slices below split the list there.
  size_t before = server.requests().size();

  RefType ref = loadState(browserRef(), mkuri("/login.php"));
  OutputCapture out;
  HttpResponse r = loginHandler(mkuri("/login.php"), kHashForm, ref);

  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.reason, "");
  // Set-Cookie comes from the answer to the post, although the body is that of the page the
  // redirect led to. The browser needs this header to take over the new session. Location is added
  // here because the followed page has none.
  EXPECT_EQ(r.headers, (Headers{{"Set-Cookie", kNewCookie},
                                {"Location", "game.php"},
                                {"Content-Type", "text/html; charset=UTF-8"},
                                {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(r.body, kGameMain);
  Lines road = roadLines(out);
  // The compression runs in the background, so its lines may fall anywhere between the login's
  // own. They are dropped to leave a sequence with a fixed order.
  std::erase_if(road, [](const std::string& l) { return l.starts_with("compress"); });
  EXPECT_EQ(road, (Lines{"Logging in...",
                         "posting login!",
                         "set-cookie_single: PHPSESSID",
                         "Login fetch \"/login.php\", gave \"/main.php\"",
                         "new_cookie: the game set a cookie",
                         "login.php getting state",
                         registering("Just \"" + kNewSessionId + "\""),
                         "loading state from DB...",
                         "opening state db: character-Bea.state.sqlite3",
                         "DB:Retrieving session data...",
                         "DB:retrieved name=Bea",
                         "Logging in as Bea (ascension 3)",
                         "loaded settings: nothing",
                         "login.php redirect"}));

  // The form went out as the browser sent it, on a fresh connection without a
  // cookie; the game's redirect was followed with the new one.
  std::vector<FakeRequest> requests = server.requests();
  std::vector<FakeRequest> after(requests.begin() + static_cast<long>(before), requests.end());
  // The entries read next are the post and the followed redirect, so the test stops here if either
  // is missing rather than index past the end.
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0].target, "/login.php");
  EXPECT_EQ(after[0].body, "loginname=Bea&password=&response=f00d&secure=1");
  // The browser's cookie belongs to Tester's session. Sending it along, or reusing a connection
  // opened for that session, would tie the login to the wrong character.
  EXPECT_EQ(after[0].header("Cookie"), std::nullopt);
  for (const FakeRequest& earlier : std::vector<FakeRequest>(requests.begin(), requests.begin() + before))
    EXPECT_NE(earlier.connection, after[0].connection);
  EXPECT_EQ(after[1].target, "/main.php?from=login");
  // The followed redirect carries only the name and value pair. The status requests checked below
  // send the whole Set-Cookie text instead, including "; path=/".
  EXPECT_EQ(after[1].header("Cookie"), "PHPSESSID=fresh1");
  // Every status request of the login asked with the new cookie.
  for (size_t i = 2; i < after.size(); ++i)
    if (after[i].path == "/api.php") {
      EXPECT_EQ(after[i].header("Cookie"), kNewCookie);
    }

  EXPECT_EQ(sessionRows(), (std::vector<std::vector<std::string>>{{kNewSessionId, server.url(), "Bea", "3"}}));
  // The login replaces the state inside the ref it was given, so the same ref that held Tester
  // before now gives Bea.
  std::optional<State> state = getStateRef(ref)->get();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->session.at("character"), "Bea");
  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_EQ(handedOver[0].first, kNewSessionId);
  ASSERT_TRUE(handedOver[0].second);
  // The key carries the new session's digest, so the copy is filed under the session the browser
  // will use next and not under the one that made this request.
  EXPECT_EQ(handedOver[0].second->first, (StateKey{"Bea", 3, 3, kNewSessionId}));
  EXPECT_EQ(handedOver[0].second->second, *state);

  // The browser's old session keeps Tester's status and saved copy.
  EXPECT_EQ(ApiInfo::fromStatusText(*session->sessionData().loadstateref->get()->read()).name(), "Tester");
  EXPECT_EQ(session->sessionData().savedstate->get(), oldCopy);

  // The earlier run's log is compressed in the background; this run's stays.
  EXPECT_TRUE(eventually([&] { return fakes::fileExists(detailedLog(1) + ".bz2") && !fakes::fileExists(detailedLog(1)); },
                         10s));
  EXPECT_TRUE(fakes::fileExists(detailedLog(3)));
}

TEST_F(Login, LoggedInAsOneCharacterLoggingInAsAnotherRegistersAndLoadsTheOther) {
  // Tester's status is in the session's cache; the login must not use it.
  RefType ref = loadState(browserRef(), mkuri("/login.php"));
  // Confirms the starting point. Without Tester in the ref, the checks for Bea below would not
  // show that anything was replaced.
  ASSERT_EQ(getStateRef(ref)->get()->session.at("character"), "Tester");
  OutputCapture out;
  loginHandler(mkuri("/login.php"), kHashForm, ref);
  EXPECT_TRUE(out.contains("Logging in as Bea (ascension 3)")) << out.text();
  EXPECT_EQ(sessionRows().at(0).at(2), "Bea");
  EXPECT_EQ(getStateRef(ref)->get()->session.at("character"), "Bea");
  EXPECT_THAT(databases.opened(), ::testing::Contains("character-Bea.state.sqlite3"));
}

TEST_F(Login, SettingsKeptOnTheGameServerAreLoadedAndHandedOnWithTheState) {
  // Each state is a text inside the JSON, in the form fromList [(key,value)], hence the doubly
  // quoted keys. The other fields agree with the fixture: name Bea, ascension 3 from two finished
  // ones, and 700 turns played.
  const std::string stored =
      R"({"character":{"name":"Bea","state":"fromList [(\"greeting\",\"from the server\")]"},)"
      R"("ascension":{"ascension":"3","state":"fromList []"},)"
      R"("day":{"ascension-day":"3-3","state":"fromList [(\"d\",\"1\")]"},)"
      R"("timestamp":{"turnsplayed":"700"}})";
  // Replaces the bare action bar of the constructor, whose lack of a "brackwen state" entry gives
  // "loaded settings: nothing" in the plain login test.
  server.setActionBar(R"({"pages":[],"brackwen state":)" + stored + "}");
  RefType ref = loadState(browserRef(), mkuri("/login.php"));
  OutputCapture out;
  EXPECT_EQ(loginHandler(mkuri("/login.php"), kHashForm, ref).status, 302);
  EXPECT_TRUE(out.contains("loaded settings: [\"account\",\"skills\",\"ascension flags\",\"day flags\"]\n"))
      << out.text();
  State state = *getStateRef(ref)->get();
  // The stored text has been parsed into a map: fromList [("greeting","from the server")] becomes
  // one entry under character, and the day text likewise one under day.
  EXPECT_EQ(state.character, (StateMap{{"greeting", "from the server"}}));
  EXPECT_EQ(state.day, (StateMap{{"d", "1"}}));
  ASSERT_EQ(handedOver.size(), 1u);
  ASSERT_TRUE(handedOver[0].second);
  EXPECT_EQ(handedOver[0].second->second, state) << "the loaded settings go to the new session's record";
}

// Once the game has set a cookie the browser is logged in there, so an error on the proxy's side
// must not withhold the answer. It still gets the 302, the cookie and the page, and only the
// printed lines tell of the failure.
TEST_F(Login, AFailureAfterTheCookieAnswersWithTheGamesHeadersOnly) {
  const std::string failed =
      "Error: Failed to read state. This can happen if you try to log in for the first time in a day while in "
      "combat, in a choice adventure or in valhalla.";
  const std::string insert =
      "  for query: INSERT INTO sessions (sessionid, timestamp, serverurl, charactername, ascension) VALUES(?, "
      "datetime('now'), ?, ?, ?);";
  struct Case {
    std::string name;
    std::string setCookie;
    std::function<void()> prepare;
    Lines tail;  // the lines after "login.php getting state"
    size_t rows;
    bool loaded;
  };
  // The cases fail at successive steps, which rows and loaded record. An unknown cookie fails
  // before registration is printed. A missing, double or already used session id fails while
  // registering, and the one row of the last kind was put there by prepare. Unreadable settings
  // fail after the row is written and the character's state is loaded, hence one row and loaded
  // true.
  const std::vector<Case> cases{
      {"a cookie without a session id", "appserver=www2; path=/", [] {},
       {registering("Nothing"), failed, "Login error: user error (the game's cookie holds no session id)"}, 0, false},
      {"two session ids in the cookie", "PHPSESSID=a1; PHPSESSID=b2", [] {},
       {registering("Nothing"), failed, "Login error: user error (the game's cookie holds no session id)"}, 0, false},
      {"a session id registered before", kNewCookie,
       [this] { makeRegisterSession(sessions)(kNewSessionId, mkuri(server.url()), "Bea", 3); },
       {registering("Just \"" + kNewSessionId + "\""),
        "db exception: sqlite3 step failed (constraint failed, code 19): UNIQUE constraint failed: sessions.sessionid", insert, failed,
        "Login error: sqlite3 step failed (constraint failed, code 19): UNIQUE constraint failed: sessions.sessionid"},
       1, false},
      {"a cookie the game does not know", "PHPSESSID=nobody; path=/", [] {},
       {failed, "Login error: Not logged in"}, 0, false},
      {"settings that cannot be fetched", kNewCookie,
       [this] { server.route("/actionbar.php", FakeAnswer::ok("<html>resting</html>")); },
       {registering("Just \"" + kNewSessionId + "\""), "loading state from DB...",
        "opening state db: character-Bea.state.sqlite3", "DB:Retrieving session data...", "DB:retrieved name=Bea",
        "Logging in as Bea (ascension 3)", failed,
        "Login error: user error (loadSettingsFromServer: the action bar of the game is not a JSON object)"},
       1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, server and log folder, so each starts from a clean slate.
    // prepare has to run after these resets: it inserts the row that collides or replaces the
    // action bar route, and either would be undone if it came first.
    dbExec(sessions, "DELETE FROM sessions");
    server.setActionBar(R"({"pages":[]})");
    handedOver.clear();
    writeText(detailedLog(1), "first run\n");
    gameAnswers(FakeAnswer::redirect("/main.php").with("Set-Cookie", c.setCookie),
                FakeAnswer::ok(kGameMain).with("Location", "/elsewhere.php"));
    c.prepare();
    // Taken before the login starts any work, so that settledTo below waits for what this case
    // began and not for threads that were already there.
    int threads = background();
    RefType ref = loadState(browserRef(), mkuri("/login.php"));
    // A full copy of Tester's state. When nothing was loaded the whole state is compared with it,
    // since a half-replaced one could still name the right character.
    State before = *getStateRef(ref)->get();
    OutputCapture out;
    HttpResponse r = loginHandler(mkuri("/login.php"), kHashForm, ref);

    EXPECT_EQ(r.status, 302);
    // The followed page brings its own Location here, and it is passed on unchanged. No "game.php"
    // appears, in contrast to the successful login.
    EXPECT_EQ(r.headers, (Headers{{"Set-Cookie", c.setCookie},
                                  {"Location", "/elsewhere.php"},
                                  {"Content-Type", "text/html; charset=UTF-8"},
                                  {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(r.body, kGameMain);
    Lines road = roadLines(out);
    auto at = std::find(road.begin(), road.end(), "login.php getting state");
    // Has to stop the test case: with at equal to end(), the at + 1 below would step past the end.
    ASSERT_NE(at, road.end()) << out.text();
    EXPECT_EQ(Lines(at + 1, road.end()), c.tail);
    EXPECT_EQ(sessionRows().size(), c.rows);
    EXPECT_EQ(getStateRef(ref)->get()->session.at("character"), c.loaded ? "Bea" : "Tester");
    if (!c.loaded) {
      EXPECT_EQ(*getStateRef(ref)->get(), before);
    }
    // Even the case that loaded Bea hands nothing over, because the settings fail before that
    // step.
    EXPECT_TRUE(handedOver.empty());
    // No compression ran: the earlier run's log stays plain once the background
    // work is done (a run would be among it for well over its first pause).
    settledTo(threads);
    EXPECT_TRUE(fakes::fileExists(detailedLog(1)));
    EXPECT_FALSE(fakes::fileExists(detailedLog(1) + ".bz2"));
  }
}

TEST_F(Login, WithoutACookieTheGamesAnswerIsShownThroughThePrinter) {
  // The redirect leads back to the same path, so the route must tell the requests apart: the POST
  // is redirected and the GET that follows it gets the error page. Neither sets a cookie.
  server.route("/login.php", [](const FakeRequest& r) {
    if (r.method == "POST") return FakeAnswer::redirect("/login.php?bad=1");
    return FakeAnswer::ok("<html>Wrong password.</html>").with("Location", "/again.php");
  });
  RefType ref = loadState(browserRef(), mkuri("/login.php"));
  OutputCapture out;
  HttpResponse r = loginHandler(mkuri("/login.php"), kHashForm, ref);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (Headers{{"Location", "/again.php"},
                                {"Content-Type", "text/html; charset=UTF-8"},
                                {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(r.body, "<html>Wrong password.</html>[printer]");
  // The fetch line names paths only, while the last line gives the final address with its query.
  // The headers are listed as the game sent them, before the defaults for the browser are added.
  EXPECT_EQ(roadLines(out), (Lines{"Logging in...", "posting login!", "Login fetch \"/login.php\", gave \"/login.php\"",
                                   "new_cookie: none", "Error: No cookie from logging in!",
                                   "  headers: [(\"Location\",\"/again.php\")]",
                                   "  url: " + server.url("/login.php?bad=1")}));
  EXPECT_TRUE(sessionRows().empty());
  EXPECT_TRUE(handedOver.empty());
  EXPECT_EQ(getStateRef(ref)->get()->session.at("character"), "Tester");
}

TEST_F(Login, WithoutACookieAPasswordInTheQueryOrARedirectIsNotPrinted) {
  struct Case {
    std::string redirect;  // the login post's answer
    std::string location;  // the page's own Location header
    std::string shownLocation;
    std::string shownUrl;
  };
  // The values of password and response are masked and other parameters stay readable:
  // response=SECRET&x=1 is shown as response=...&x=1. The relative login.php of the first case is
  // printed as a full address on the game server.
  const std::vector<Case> cases{
      {"/login.php?bad=1&password=SECRET", "login.php?response=SECRET&x=1",
       server.url("/login.php?response=...&x=1"), server.url("/login.php?bad=1&password=...")},
      // Blanks: the follower reads them as "+", and so does the masking.
      {"/login.php?bad=1&password=SECRET word", "/login.php?password=SECRET word",
       server.url("/login.php?password=..."), server.url("/login.php?bad=1&password=...")},
  };
  for (const auto& c : cases) {
    server.route("/login.php", [c](const FakeRequest& r) {
      if (r.method == "POST") return FakeAnswer::redirect(c.redirect);
      return FakeAnswer::ok("<html>Wrong password.</html>").with("Location", c.location);
    });
    RefType ref = loadState(browserRef(), mkuri("/login.php"));
    OutputCapture out;
    // The request's own query carries the password as well, so the search for SECRET at the end
    // also covers the lines that name the requested page.
    HttpResponse r = loginHandler(mkuri("/login.php?loginname=Bea&password=SECRET"), kHashForm, ref);
    // The browser gets the game's header as it came.
    EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"Location", c.location}));
    Lines road = roadLines(out);
    ASSERT_GE(road.size(), 2u);
    // The two lines that could show the values are the last ones printed, so they are compared on
    // their own and the rest is left to the search below.
    EXPECT_EQ(Lines(road.end() - 2, road.end()),
              (Lines{"  headers: [(\"Location\",\"" + c.shownLocation + "\")]", "  url: " + c.shownUrl}))
        << c.location;
    EXPECT_EQ(out.text().find("SECRET"), std::string::npos) << out.text();
  }
}

TEST_F(Login, AFailingLoginPostFailsTheRequest) {
  // The status line has no number, so the answer cannot be read. With neither page nor cookie to
  // pass on, the exception leaves the handler, and no session is registered.
  server.route("/login.php", FakeAnswer::rawBytes("HTTP/1.1 OK\r\n\r\n", true));
  EXPECT_ANY_THROW(post(kHashForm));
  EXPECT_TRUE(sessionRows().empty());
}

}  // namespace
}  // namespace brackwen
