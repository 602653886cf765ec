// The login road of the built program: a login form posted through the proxy
// to the fake game server, with the player logged in as Tester (cookie road1)
// before, and the game's login setting the cookie of Bea.
#include <sqlite3.h>

#include <set>

#include "e2e/road_program.hpp"
#include "proxy/database_registry.hpp"
#include "proxy/login.hpp"

namespace brackwen {
namespace {

using namespace road_e2e;
using Lines = std::vector<std::string>;

const std::string kBeaCookie = "PHPSESSID=fresh1";
// A browser sends back just the pair before the semicolon, so requests use kBeaCookie and headers
// are compared with this longer form.
const std::string kSetCookie = kBeaCookie + "; path=/";
// The game's hash login: the password field empty, the hash in "response".
const std::string kHashForm = "loginname=Bea&password=&response=0ddba11c0ffee&secure=1";
const std::string kFailed =
    "Error: Failed to read state. This can happen if you try to log in for the first time in a day while in combat, "
    "in a choice adventure or in valhalla.";

// The headers passed on from the game stand between the status line and the program's own two, in
// the order given.
std::string redirectHead(const std::vector<std::string>& gameHeaders) {
  std::string head = "HTTP/1.1 302 \r\n";
  for (const auto& h : gameHeaders) head += h + "\r\n";
  return head + "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n";
}

class Login : public RoadProgram {
 protected:
  void SetUp() override {
    RoadProgram::SetUp();
    FakeCharacter bea;
    bea.name = "Bea";
    // Two finished ascensions make the current one the third: the sessions row, the log names and
    // the printed lines all say 3.
    bea.ascensions = "2";
    // The settings test stores its state with this same turn count; a different number here would
    // no longer match its timestamp.
    bea.turnsplayed = "700";
    characters[kBeaCookie] = bea;
    // Bea is also known by the cookie without a session id. Her status can then be read in that
    // case, and the login fails for the missing id and not for an unknown player.
    characters["appserver=www2"] = bea;
    // There is no "brackwen state" here, so a plain login prints "loaded settings: nothing".
    fake.setActionBar(R"({"pages":[]})");
    // The game's login: the form's answer redirects to the welcome page with
    // the cookie, and the welcome page adds a cookie of its own.
    fake.route("/login.php", [](const FakeRequest& r) {
      // Both the plain page and a redirect back to it arrive as a GET; only a posted form logs in.
      if (r.method != "POST") return FakeAnswer::ok("<html>login page</html>");
      return FakeAnswer::redirect("/welcome.php?from=login").with("Set-Cookie", kSetCookie);
    });
    fake.route("/welcome.php", FakeAnswer::ok("<html>welcome</html>").with("Set-Cookie", "appserver=www2"));
    fake.route("/game.php", FakeAnswer::ok("<html>game</html>"));
  }

  std::vector<FakeRequest> loginPosts() const {
    std::vector<FakeRequest> out;
    for (const auto& r : fake.requests())
      if (r.path == "/login.php" && r.method == "POST") out.push_back(r);
    return out;
  }

  // The program's lines from the last "Logging in..." on, without those that
  // its background threads may print in between.
  Lines loginLines() const {
    Lines all = proxy->lines();
    auto from = std::find(all.rbegin(), all.rend(), "Logging in...");
    // base() of a reverse iterator points one past the element found, so std::prev steps back onto
    // "Logging in..." itself. If the line was never printed, the range is empty.
    Lines lines(from == all.rend() ? all.end() : std::prev(from.base()), all.end());
    // The last prefix includes the opening quote, so that login errors such as "Error: Failed to
    // read state." and "Error: No cookie from logging in!" stay in the result.
    std::erase_if(lines, [](const std::string& l) {
      return l.starts_with("opening log db: ") || l.starts_with("compress") || l.starts_with("Error: \"");
    });
    return lines;
  }

  std::string sessionsFile() const { return data + "/state/sessions.sqlite3"; }
  // As with any failed open or query, a missing file gives no rows, so an empty result means that
  // no login could be found, not that the table exists.
  std::vector<std::vector<std::string>> sessionRows() const {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(sessionsFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    // The timestamp column is left out because the program fills it with the current time, which a
    // test cannot compare exactly.
    if (sqlite3_prepare_v2(db, "SELECT sessionid, serverurl, charactername, ascension FROM sessions", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < 4; ++i) row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        rows.push_back(row);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  // The caller passes the id as it is printed, either Nothing or Just with the quoted MD5 of the
  // session id.
  std::string registering(const std::string& sessionId) const {
    return "Registering new login: (" + sessionId + "," + fake.url() + ",\"Bea\",3)";
  }
  std::string beaLog(int ascension) const {
    return data + "/logs/detailed/Bea-" + std::to_string(ascension) + "-detailed.txt";
  }
};

TEST_F(Login, APasswordInClearTextIsRefusedAndNeverForwarded) {
  start();
  // The three forms have no password field, a filled one, and a filled one followed by an empty
  // one. The last shows that a later empty field does not excuse the first.
  for (const std::string body : {"loginname=Bea&response=0ddba11c0ffee", "loginname=Bea&password=hunter2",
                                 "loginname=Bea&password=hunter2&password="}) {
    SCOPED_TRACE(body);
    // The whole raw answer is compared, headers included.
    EXPECT_EQ(askProxy(port, postRequest("/login.php", body, "Cookie: " + kCookie + "\r\n")),
              htmlAnswer(kNonSecureLoginText));
  }
  EXPECT_TRUE(loginPosts().empty());
  EXPECT_EQ(proxy->output().find("Logging in..."), std::string::npos);

  // Only the first "password" counts: an empty one is the game's own form.
  EXPECT_EQ(post("/login.php", "loginname=Bea&password=&password=hunter2").head.substr(0, 13), "HTTP/1.1 302 ");
  ASSERT_EQ(loginPosts().size(), 1u);
  // The form is passed on unchanged, with the second password field still in it.
  EXPECT_EQ(loginPosts()[0].body, "loginname=Bea&password=&password=hunter2");
}

TEST_F(Login, AHashLoginRegistersTheNewCharacterAndRedirectsToTheGameWithItsCookie) {
  start();
  // Logged in as Tester first: the session's status is Tester's.
  EXPECT_EQ(get("/main.php").body, "main()[process][intercept][automate][printer]");
  // These are the connections used so far. The login post must come on one that is not among them.
  std::set<int> before;
  for (const auto& r : fake.requests()) before.insert(r.connection);

  std::string raw = askProxy(port, postRequest("/login.php", kHashForm, "Cookie: " + kCookie + "\r\n"));
  Answer a = split(raw);
  // The cookies of both game answers are passed on, in the order they were received: first that of
  // the login post, then that of the welcome page. The program adds the Location to game.php,
  // while the body is still the welcome page.
  EXPECT_EQ(a.head, redirectHead({"Set-Cookie: " + kSetCookie, "Set-Cookie: appserver=www2", "Location: game.php"}));
  EXPECT_EQ(a.body, "<html>welcome</html>");

  // The form went to the game as the browser sent it, on a connection of its
  // own and without the browser's cookie; the redirect carried the new one.
  std::vector<FakeRequest> posts = loginPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, kHashForm);
  EXPECT_EQ(posts[0].header("Cookie"), std::nullopt);
  EXPECT_FALSE(before.contains(posts[0].connection));
  std::vector<FakeRequest> welcome;
  for (const auto& r : fake.requests())
    if (r.path == "/welcome.php") welcome.push_back(r);
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_GT(welcome[0].number, posts[0].number);
  EXPECT_EQ(welcome[0].target, "/welcome.php?from=login");
  // The redirect is followed with the name and value alone; the path attribute of the Set-Cookie
  // header is not sent.
  EXPECT_EQ(welcome[0].header("Cookie"), kBeaCookie);

  // The order is part of the check: the login is registered before any state is loaded, and the
  // redirect comes last.
  EXPECT_EQ(loginLines(), (Lines{"Logging in...",
                                 "posting login!",
                                 "set-cookie_single: PHPSESSID",
                                 "set-cookie_single: appserver",
                                 "Login fetch \"/login.php\", gave \"/welcome.php\"",
                                 "new_cookie: the game set a cookie",
                                 "login.php getting state",
                                 registering("Just \"" + md5hex("fresh1") + "\""),
                                 "loading state from DB...",
                                 "opening state db: character-Bea.state.sqlite3",
                                 "DB:Retrieving session data...",
                                 "DB:retrieved name=Bea",
                                 "Logging in as Bea (ascension 3)",
                                 "loaded settings: nothing",
                                 "login.php redirect"}));
  // The table holds the MD5 of the session id, not the id itself.
  EXPECT_EQ(sessionRows(), (std::vector<std::vector<std::string>>{{md5hex("fresh1"), fake.url(), "Bea", "3"}}));

  // The browser follows with the game's cookie and plays as Bea.
  EXPECT_EQ(get("/game.php", kBeaCookie).body, "<html>game</html>[process][intercept][automate][printer]");
  // The page load may be logged after the answer has been sent, so the test polls for it. It must
  // land in the log of Bea's third ascension.
  EXPECT_TRUE(eventually([&] { return pageloads("Bea-3.ascension-log.sqlite3", "idx").size() == 1; }))
      << proxy->output();
  EXPECT_EQ(proxy->output().find("loadstate exception"), std::string::npos) << proxy->output();

  // Neither cookie's value nor the hash reached the output, a text log or a database.
  std::vector<std::string> files{work + "/files-downloaded.txt", work + "/http-log.txt", work + "/timing-log.txt",
                                 work + "/lua-log.txt", tmp.path() + "/output.txt"};
  // This walk takes in each regular file below the data directory, databases included; they are
  // searched as raw bytes.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  for (const std::string& file : files) {
    // Not every log in the fixed list need have been written in this run.
    if (!fileExists(file)) continue;
    std::string text = readFile(file);
    for (const char* secret : {"fresh1", "road1", "0ddba11c0ffee"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << file;
  }
}

TEST_F(Login, SettingsStoredAtTheCurrentTurnCountReachTheScriptsOfTheNextPage) {
  // The name, the ascension and the turn count agree with the character made in SetUp: Bea, 3 and
  // 700. The greeting is nested text inside the JSON string, hence the doubled escaping.
  fake.setActionBar(R"({"pages":[],"brackwen state":{)"
                    R"("character":{"name":"Bea","state":"fromList [(\"greeting\",\"from the server\")]"},)"
                    R"("ascension":{"ascension":"3","state":"fromList []"},)"
                    R"("day":{"ascension-day":"3-3","state":"fromList []"},)"
                    R"("timestamp":{"turnsplayed":"700"}}})");
  scripts({{"printer.lua", "return text .. '[' .. get_state('character', 'greeting') .. ']'"}});
  start();
  // Tester's session has no greeting, so the brackets are empty. The value seen later must
  // therefore come from Bea's login.
  EXPECT_EQ(get("/main.php").body, "main()[process][intercept][automate][]");
  EXPECT_EQ(post("/login.php", kHashForm).head.substr(0, 13), "HTTP/1.1 302 ");
  EXPECT_TRUE(proxy->waitForOutput("loaded settings: [\"account\",\"skills\",\"ascension flags\",\"day flags\"]\n"))
      << proxy->output();
  EXPECT_EQ(get("/game.php", kBeaCookie).body, "<html>game</html>[process][intercept][automate][from the server]");
  // A second page shows that the loaded settings stay with the session and are not used up by the
  // first.
  EXPECT_EQ(get("/main.php", kBeaCookie).body, "main()[process][intercept][automate][from the server]");
}

TEST_F(Login, WithoutACookieFromTheGameItsAnswerIsShownThroughThePrinter) {
  // The redirect leads back to the login page and sets no cookie, which is how this fake refuses a
  // login.
  fake.route("/login.php", [](const FakeRequest& r) {
    if (r.method != "POST") return FakeAnswer::ok("<html>login page</html>");
    return FakeAnswer::redirect("/login.php?failed=1");
  });
  start();
  Answer a = post("/login.php", kHashForm);
  // The status is 200 and not 302: without a cookie there is no session to send the browser to,
  // and the final page is shown instead.
  EXPECT_EQ(a.head, "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n");
  EXPECT_EQ(a.body, "<html>login page</html>[printer]");
  // The "gave" line prints the path alone, while the url line keeps the query.
  EXPECT_EQ(loginLines(), (Lines{"Logging in...", "posting login!", "Login fetch \"/login.php\", gave \"/login.php\"",
                                 "new_cookie: none", "Error: No cookie from logging in!", "  headers: []",
                                 "  url: " + fake.url("/login.php?failed=1")}));
  EXPECT_TRUE(sessionRows().empty());
}

TEST_F(Login, ACookieWithoutASessionIdOrASessionIdRegisteredBeforeLoadsNothing) {
  // The sessions table of an earlier run already holds Bea's new session id.
  std::filesystem::create_directories(data + "/state");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(sessionsFile().c_str(), &db), SQLITE_OK);
  // The values go by position: session id, timestamp, server, character, ascension. The table is
  // made with the program's own statement, so its unique session id is what the later insert runs
  // into.
  std::string sql = std::string(kSessionsTableSql) + "INSERT INTO sessions VALUES('" + md5hex("fresh1") +
                    "', '2020-01-01 00:00:00', 'http://earlier/', 'Earlier', 1);";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // An earlier run's detailed log, which a login that got through would compress.
  std::filesystem::create_directories(data + "/logs/detailed");
  writeFile(beaLog(1), "first run\n");
  fake.route("/login.php", [](const FakeRequest& r) {
    if (r.method != "POST") return FakeAnswer::ok("<html>login page</html>");
    // The login name in the form selects which cookie the fake sets, so one route serves both
    // cases.
    bool noSessionId = r.body.starts_with("loginname=nosid");
    return FakeAnswer::redirect("/welcome.php").with("Set-Cookie", noSessionId ? "appserver=www2" : kSetCookie);
  });
  fake.route("/welcome.php", FakeAnswer::ok("<html>welcome</html>"));
  start();

  struct Case {
    std::string form;
    std::string setCookie;
    Lines failure;
  };
  const std::vector<Case> cases{
      {"loginname=nosid&password=", "appserver=www2",
       {registering("Nothing"), kFailed, "Login error: user error (the game's cookie holds no session id)"}},
      {"loginname=twice&password=", kSetCookie,
       {registering("Just \"" + md5hex("fresh1") + "\""),
        "db exception: sqlite3 step failed (constraint failed, code 19): UNIQUE constraint failed: sessions.sessionid",
        "  for query: INSERT INTO sessions (sessionid, timestamp, serverurl, charactername, ascension) VALUES(?, "
        "datetime('now'), ?, ?, ?);",
        kFailed,
        "Login error: sqlite3 step failed (constraint failed, code 19): UNIQUE constraint failed: "
        "sessions.sessionid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Answer a = post("/login.php", c.form);
    // Compared with a login that gets through, the game's cookie is still passed on but no
    // Location header is added.
    EXPECT_EQ(a.head, redirectHead({"Set-Cookie: " + c.setCookie}));
    EXPECT_EQ(a.body, "<html>welcome</html>");
    Lines lines = loginLines();
    // The lines before this one describe the fetch and are checked in the tests above. From here
    // on the lines must match exactly, so a stray message about loading state would fail the test.
    auto at = std::find(lines.begin(), lines.end(), "login.php getting state");
    ASSERT_NE(at, lines.end()) << proxy->output();
    EXPECT_EQ(Lines(at + 1, lines.end()), c.failure);
  }
  // The earlier row is untouched: the rejected insert did not replace it, and the login without a
  // session id added none.
  EXPECT_EQ(sessionRows(), (std::vector<std::vector<std::string>>{
                               {md5hex("fresh1"), "http://earlier/", "Earlier", "1"}}));
  // Nothing was loaded for Bea, and no compression started.
  EXPECT_EQ(get("/main.php").body, "main()[process][intercept][automate][printer]");
  std::string out = proxy->output();
  EXPECT_EQ(out.find("character-Bea"), std::string::npos) << out;
  EXPECT_EQ(out.find("Logging in as"), std::string::npos) << out;
  EXPECT_EQ(out.find("compressing"), std::string::npos) << out;
  EXPECT_TRUE(fileExists(beaLog(1)));
}

}  // namespace
}  // namespace brackwen
