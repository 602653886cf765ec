// The player's guide, docs/PLAYING.md, run against the built program, so that
// what it tells a player cannot drift from what the program does. Its fenced
// blocks:
//   ```lua <example> <file>        a script file of a named example
//   ```url <example> <label>       an address typed into the browser, asked as it stands
//   ```text <example> <label>      what a page shows, compared exactly (a red block
//                                  as the browser shows it: its text, then a line break)
//   ```terminal <example> <label>  lines the terminal shows, in this order, other lines
//                                  between them allowed; a line that ends in "..."
//                                  stands for any line that begins with what precedes it
// In them the program listens on 127.0.0.1:18481 and, where a test says so,
// http://<game server>/ is the fake game server. Other blocks (sh, ini, bare) are
// not run. Every example name must have its test below. The guide must also name
// every setting of README's table and every local page of the program.
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/guide_blocks.hpp"
#include "e2e/road_program.hpp"
#include "proxy/handler.hpp"
#include "proxy/login.hpp"

namespace brackwen {
namespace {

using namespace road_e2e;
using Lines = std::vector<std::string>;

std::string source(const std::string& path) { return readFile(std::string(BRACKWEN_SOURCE_DIR) + "/" + path); }

struct PlayingGuide {
  // example -> file -> script; example -> "kind label" -> block text.
  std::map<std::string, std::map<std::string, std::string>> files;
  std::map<std::string, std::map<std::string, std::string>> blocks;
  Lines problems;
};

PlayingGuide readPlayingGuide() {
  PlayingGuide g;
  for (auto& [info, body, line, closed] : guide_blocks::fencedBlocks(source("docs/PLAYING.md"))) {
    std::string where = "line " + std::to_string(line);
    if (!closed) g.problems.push_back(where + ": a block that is never closed");
    if (info.empty() || info[0] == "sh" || info[0] == "ini") continue;
    if (info.size() != 3) {
      g.problems.push_back(where + ": a block of no known form");
    } else if (info[0] == "lua") {
      if (!g.files[info[1]].emplace(info[2], body).second) g.problems.push_back(where + ": " + info[2] + " twice");
    } else if (info[0] == "url" || info[0] == "text" || info[0] == "terminal") {
      body.pop_back();  // the line feed before the closing fence
      if (!g.blocks[info[1]].emplace(info[0] + " " + info[2], body).second)
        g.problems.push_back(where + ": " + info[0] + " " + info[2] + " twice");
    } else {
      g.problems.push_back(where + ": a block of no known form");
    }
  }
  return g;
}

const PlayingGuide& playing() {
  static const PlayingGuide g = readPlayingGuide();
  return g;
}

const std::string& block(const std::string& example, const std::string& kindAndLabel) {
  return playing().blocks.at(example).at(kindAndLabel);
}

Lines linesOf(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

const std::set<std::string> kExamples = {"start", "unreachable", "login",      "again", "pwd",  "bar",
                                         "settings", "store",     "automation", "logs",  "load", "session"};

const std::string kRedBlock = "<pre style=\"color: red\">";
const std::string kBeaCookie = "PHPSESSID=fresh1";
// The game's own login form sends the hash and an empty password.
const std::string kHashForm = "loginname=Tester&password=&response=0ddba11c0ffee&secure=1";

class Playing : public RoadProgram {
 protected:
  std::string gameServer;  // BRACKWEN_SERVER of the program under test

  void SetUp() override {
    RoadProgram::SetUp();
    gameServer = fake.url();
    // The scripts that come with Brackwen, as a player has them.
    guide_blocks::writeShippedScripts(work);
    // The game's login: a right form gets a new session cookie, whose
    // character the game's status knows.
    characters[kBeaCookie] = FakeCharacter{};
    fake.route("/login.php", [](const FakeRequest& r) {
      if (r.method != "POST") return FakeAnswer::ok("<html>login page</html>");
      return FakeAnswer::redirect("/main.php").with("Set-Cookie", kBeaCookie + "; path=/");
    });
    fake.route("/logout.php", FakeAnswer::ok("<html>logged out</html>"));
    fake.setActionBar(R"({"pages":[]})");
  }

  void use(const std::string& example) {
    for (const auto& [file, code] : playing().files.at(example)) writeFile(work + "/" + file, code);
  }

  // Starts the program with BRACKWEN_SERVER = gameServer.
  void launch() {
    extraEnv["BRACKWEN_SERVER"] = gameServer;
    start();
  }

  // The guide's addresses and lines for the program and the game server under test.
  std::string fill(const std::string& text) const {
    return replaced(replaced(text, "127.0.0.1:18481", "127.0.0.1:" + std::to_string(port)), "http://<game server>/",
                    gameServer);
  }

  // An address of the guide, typed into the browser of a logged-in player.
  Answer ask(const std::string& example, const std::string& label, const std::string& cookie = kCookie) {
    std::string url = block(example, "url " + label);
    const std::string here = "http://127.0.0.1:18481";
    EXPECT_TRUE(url.starts_with(here + "/")) << url;
    return get(url.substr(here.size()), cookie);
  }
  const std::string& text(const std::string& example, const std::string& label) {
    return block(example, "text " + label);
  }

  // Whether the terminal showed the block's lines in order (waiting a little
  // for those that background work prints).
  bool terminalShows(const std::string& example, const std::string& label, bool filled = true) {
    Lines wanted = linesOf(block(example, "terminal " + label));
    if (filled)
      for (auto& l : wanted) l = fill(l);
    return eventually([&] {
      Lines got = proxy->lines();
      size_t at = 0;
      for (const auto& w : wanted) {
        bool prefix = w.ends_with("...");
        std::string start = prefix ? w.substr(0, w.size() - 3) : w;
        while (at < got.size() && !(prefix ? got[at].starts_with(start) : got[at] == w)) ++at;
        if (at == got.size()) return false;
        ++at;
      }
      return true;
    });
  }
  std::string printed() const { return proxy ? proxy->output() : ""; }

  // A red block as the browser shows it: its text on lines of its own.
  static std::string shown(const std::string& body) {
    std::string s = body;
    if (s.starts_with(kRedBlock)) s = s.substr(kRedBlock.size());
    return replaced(s, "</pre>", "\n");
  }
  static std::string head(const Answer& a) { return a.head.substr(0, a.head.find("\r\n")); }

  void logIn() {
    ASSERT_EQ(head(post("/login.php", kHashForm, "PHPSESSID=before")), "HTTP/1.1 302 ");
  }
};

TEST(PlayingGuideBlocks, EveryExampleIsRun) {
  const PlayingGuide& g = playing();
  EXPECT_EQ(g.problems, Lines{});
  std::set<std::string> named;
  for (const auto& [name, blocks] : g.blocks) named.insert(name);
  for (const auto& [name, files] : g.files) EXPECT_TRUE(g.blocks.contains(name)) << "a script of no example: " << name;
  EXPECT_EQ(named, kExamples) << "each example of the guide needs its test here";
}

TEST(PlayingGuideBlocks, NamesEverySettingOfTheReadmeAndEveryLocalPage) {
  const std::string guideText = source("docs/PLAYING.md");
  const std::string readme = source("README.md");
  size_t table = readme.find("### All settings");
  ASSERT_NE(table, std::string::npos);
  std::set<std::string> settings;
  std::regex row(R"(^\| `(BRACKWEN_[A-Z_]+)` \|)");
  std::istringstream in(readme.substr(table));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) settings.insert(m[1]);
    else if (!settings.empty() && !line.starts_with("|")) break;  // the end of the table
  }
  EXPECT_GE(settings.size(), 15u) << "the README's table was not found whole";
  for (const auto& s : settings) EXPECT_NE(guideText.find("`" + s + "`"), std::string::npos) << s;

  // Each page the program answers itself has its row in the guide's table.
  size_t pages = 0;
  for (const auto& entry : programHandlerParts().localRoads) {
    if (entry.path == "/login.php") continue;
    ++pages;
    EXPECT_NE(guideText.find("| `" + entry.path + "` |"), std::string::npos) << entry.path;
  }
  EXPECT_EQ(pages, 5u);
}

TEST_F(Playing, Starting) {
  launch();
  EXPECT_TRUE(terminalShows("start", "lines")) << printed();
  EXPECT_EQ(proxy->lines().at(0), "Starting...");

  // Without BRACKWEN_SERVER nothing starts.
  proxy.reset();
  proxy = std::make_unique<ProxyProcess>(work,
                                         ProxyProcess::Env{{"HOME", tmp.path()},
                                                           {"BRACKWEN_DIRECTORY", tmp.path() + "/data-unset"},
                                                           {"BRACKWEN_PORT", std::to_string(port)}},
                                         tmp.path() + "/output-unset.txt");
  EXPECT_EQ(proxy->waitForExit(), 1);
  EXPECT_EQ(proxy->lines(), linesOf(block("start", "terminal unset")));
}

TEST_F(Playing, WhenTheGameServerCannotBeReached) {
  const std::string closed = "127.0.0.1:" + std::to_string(FakeGameServer::closedPort());
  gameServer = "http://" + closed + "/";
  launch();
  Answer a = get("/main.php");
  EXPECT_EQ(head(a), "HTTP/1.1 200 ");
  EXPECT_EQ(shown(a.body), replaced(text("unreachable", "page"), "127.0.0.1:18400", closed));
  Lines wanted = linesOf(block("unreachable", "terminal lines"));
  for (const auto& l : wanted)
    EXPECT_NE(printed().find("\n" + replaced(l, "127.0.0.1:18400", closed) + "\n"), std::string::npos) << l;
}

TEST_F(Playing, LoggingIn) {
  launch();
  // A form that sends the password is answered here and goes nowhere.
  EXPECT_EQ(post("/login.php", "loginname=Tester&password=hunter2", "PHPSESSID=before").body, text("login", "refused"));
  for (const auto& r : fake.requests()) EXPECT_FALSE(r.path == "/login.php" && r.method == "POST");

  Answer in = post("/login.php", kHashForm, "PHPSESSID=before");
  EXPECT_EQ(head(in), "HTTP/1.1 302 ");
  EXPECT_NE(in.head.find("\r\nLocation: game.php\r\n"), std::string::npos) << in.head;
  EXPECT_TRUE(terminalShows("login", "lines")) << printed();
}

TEST_F(Playing, LoggingInAgainInTheSameGameSession) {
  launch();
  logIn();
  ASSERT_TRUE(proxy->waitForOutput("login.php redirect\n"));
  // The game keeps the session: the same cookie comes again.
  Answer again = post("/login.php", kHashForm, kBeaCookie);
  EXPECT_EQ(head(again), "HTTP/1.1 302 ");
  EXPECT_EQ(again.head.find("Location: game.php"), std::string::npos) << again.head;
  EXPECT_TRUE(terminalShows("again", "lines")) << printed();
  // The session goes on, its state readable.
  get("/custom-settings?pwd=" + characters.at(kCookie).pwd +
          "&action=set+state&stateset=character&name=after&value=1",
      kBeaCookie);
  EXPECT_TRUE(eventually([&] { return stateRows("Tester", "character") == Lines{"after|1"}; })) << printed();
}

TEST_F(Playing, ThePwdIsInTheGamesStatus) {
  launch();
  Answer a = ask("pwd", "status");
  EXPECT_NE(a.body.find("\"pwd\":\"0123456789abcdef0123456789abcdef\""), std::string::npos) << a.body;
  EXPECT_EQ(characters.at(kCookie).pwd, "0123456789abcdef0123456789abcdef") << "the guide's pwd";
}

TEST_F(Playing, ThePrinterBarOfTheLocalPages) {
  use("bar");
  fake.route("/main.php", FakeAnswer::ok("<html><body>Main page</body></html>"));
  launch();
  Answer page = get("/main.php");
  ASSERT_EQ(page.body, text("bar", "main"));

  // The form, sent as a browser sends it with "no" chosen.
  std::smatch form;
  ASSERT_TRUE(std::regex_search(page.body, form, std::regex(R"re(<form method="post" action="([^"]+)">)re")));
  std::string body;
  std::regex hidden(R"re(<input type="hidden" name="([^"]+)" value="([^"]*)">)re");
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), hidden); it != std::sregex_iterator(); ++it)
    body += replaced((*it)[1].str(), " ", "+") + "=" + replaced((*it)[2].str(), " ", "+") + "&";
  body += "value=no";
  Answer set = post(form[1], body);
  EXPECT_TRUE(set.body.starts_with("Empty page.<p style=\"font-size: small\">Brackwen:")) << set.body;
  EXPECT_TRUE(eventually([&] { return stateRows("Tester", "character") == Lines{"run automation scripts|no"}; }));

  // The links.
  std::regex link(R"re(<a href="([^"]+)">)re");
  Lines answers;
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), link); it != std::sregex_iterator(); ++it)
    answers.push_back(get((*it)[1]).body);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].starts_with("<html><table>")) << answers[0];
  EXPECT_TRUE(answers[1].starts_with("Stored ")) << answers[1];
  EXPECT_TRUE(answers[2].starts_with("Settings loaded: ")) << answers[2];

  // Not logged in: the page as the game sent it.
  EXPECT_EQ(get("/login.php", "PHPSESSID=nobody").body, "<html>login page</html>");
}

TEST_F(Playing, TheSettingsPageAndTheAutomationSwitch) {
  scripts({{"intercept.lua", kMarkerScripts.at("intercept.lua")}, {"automate.lua", kMarkerScripts.at("automate.lua")}});
  launch();
  EXPECT_EQ(get("/main.php").body, "main()[intercept][automate]");
  EXPECT_EQ(ask("settings", "off").body, text("settings", "page"));
  EXPECT_TRUE(eventually([&] { return stateRows("Tester", "character") == Lines{"run automation scripts|no"}; }));
  EXPECT_EQ(get("/main.php").body, "main()") << "intercept.lua and automate.lua are off";

  EXPECT_EQ(ask("settings", "on").body, text("settings", "page"));
  EXPECT_TRUE(eventually([&] { return stateRows("Tester", "character").empty(); }));
  EXPECT_EQ(get("/main.php").body, "main()[intercept][automate]");

  // What goes wrong.
  Answer guessed = ask("settings", "guessed");
  EXPECT_EQ(head(guessed), "HTTP/1.1 500 ");
  EXPECT_EQ(guessed.body, text("settings", "guessed"));
  EXPECT_TRUE(proxy->waitForOutput("\n500 answer for /custom-settings?pwd="));
  EXPECT_TRUE(proxy->waitForOutput(": user error (custom-settings: unknown action \"set\")\n"));
  EXPECT_EQ(get("/custom-settings?action=set+state&stateset=day&name=a&value=1").body, "Invalid pwd field");
  Answer scope = get("/custom-settings?pwd=0123456789abcdef0123456789abcdef&action=set+state&stateset=fight&name=a"
                     "&value=1");
  EXPECT_EQ(scope.body, "Error:\n\nuser error (setState: unknown state scope \"fight\")");
  EXPECT_EQ(stateRows("Tester", "character"), Lines{});
  // Not logged in: the game's answer.
  EXPECT_EQ(ask("settings", "off", "PHPSESSID=nobody").body, "not found: /custom-settings");
  EXPECT_TRUE(proxy->waitForOutput("\nError: Can't read state! Don't log in for the first time in a day while in a "
                                   "fight or choice noncombat, and don't log in while in valhalla!\n"));
}

TEST_F(Playing, SettingsKeptOnTheGameServer) {
  launch();
  EXPECT_EQ(ask("load", "page").body, text("load", "none"));
  EXPECT_EQ(get("/logout.php").body, "<html>logged out</html>");
  EXPECT_TRUE(terminalShows("store", "logout")) << printed();
  std::string stored = fake.actionBar();
  EXPECT_TRUE(stored.starts_with(R"({"pages":[],"brackwen state":{)")) << stored;

  EXPECT_EQ(ask("store", "page").body, text("store", "page"));
  EXPECT_EQ(text("store", "page"), "Stored " + std::to_string(fake.actionBar().size()) + " bytes.");
  EXPECT_EQ(ask("load", "page").body, text("load", "page"));
}

TEST_F(Playing, TheAutomationScriptPage) {
  use("automation");
  const std::string food = "<html>bread, beer, soup</html>";
  const std::string gear = "<html>sword, shield, helmet, gloves</html>";
  ASSERT_EQ(food.size(), 30u);
  ASSERT_EQ(gear.size(), 42u);
  fake.route("/inventory.php", [=](const FakeRequest& r) { return FakeAnswer::ok(r.query == "which=1" ? food : gear); });
  launch();
  EXPECT_EQ(ask("automation", "task").body, text("automation", "task"));
  EXPECT_EQ(ask("settings", "off").body, "Empty page.");
  size_t asked = fake.requests().size();
  EXPECT_EQ(ask("automation", "task").body, text("automation", "disabled"));
  for (size_t i = asked; i < fake.requests().size(); ++i) EXPECT_NE(fake.requests()[i].path, "/inventory.php");
}

TEST_F(Playing, TheLogViewer) {
  // The game's turn counter goes up with each adventure; the status names the zone.
  auto turns = std::make_shared<std::atomic<int>>(0);
  fake.route("/adventure.php", [turns](const FakeRequest&) {
    ++*turns;
    return FakeAnswer::ok("<html>adventure</html>");
  });
  fake.route("/api.php", [this, turns](const FakeRequest& r) {
    if (r.header("Cookie").value_or("").find(kCookie) == std::string::npos) return FakeAnswer::redirect("/login.php");
    const FakeCharacter& c = characters.at(kCookie);
    return FakeAnswer::ok(R"({"status":{"name":")" + c.name + R"(","turnsplayed":)" + c.turnsplayed +
                          R"(,"ascensions":)" + c.ascensions + R"(,"daysthisrun":)" + c.daysthisrun + R"(,"pwd":")" +
                          c.pwd + R"(","turnsthisrun":)" + std::to_string(turns->load()) +
                          R"(,"lastadv":{"name":"Misty Glade","link":"adventure.php?snarfblat=15"}},"inventory":{}})");
  });
  launch();
  EXPECT_EQ(get("/custom-logs").body, "<html><table>\n</table></html>") << "nothing logged yet";
  for (int i = 0; i < 3; ++i) get("/adventure.php?snarfblat=15");
  get("/main.php");
  ASSERT_TRUE(eventually([&] { return detailedLog("Tester-6-detailed.txt").size() == 4; })) << printed();
  EXPECT_EQ(ask("logs", "list").body, text("logs", "list"));
  EXPECT_EQ(ask("logs", "summary").body, text("logs", "summary"));
  Answer none = get("/custom-logs?which=Nobody-6");
  EXPECT_EQ(none.body, "Error:\n\nuser error (custom-logs: no detailed log named \"Nobody-6\")");
  EXPECT_TRUE(proxy->waitForOutput("\nparsed length OK: 4\n"));
}

TEST_F(Playing, TheTerminalOfASession) {
  launch();
  EXPECT_EQ(split(askProxy(port, getRequest("/"))).body, "not found: /");
  EXPECT_EQ(split(askProxy(port, getRequest("/login.php"))).body, "<html>login page</html>");
  logIn();
  EXPECT_EQ(get("/game.php", kBeaCookie).body, "not found: /game.php");
  ASSERT_TRUE(proxy->waitForOutput("\nopening log db: "));
  EXPECT_EQ(get("/logout.php", kBeaCookie).body, "<html>logged out</html>");
  { BrowserConnection unused(port); }
  ASSERT_TRUE(proxy->waitForOutput("\nrecverror ErrorClosed\n"));
  proxy->signal(SIGINT);
  EXPECT_EQ(proxy->waitForExit(), 0);
  EXPECT_TRUE(terminalShows("session", "lines")) << printed();
}

}  // namespace
}  // namespace brackwen
