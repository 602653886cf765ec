// The scripting guide, docs/SCRIPTING.md, run against the built program, so
// that the guide cannot drift from the code. Its fenced blocks:
//   ```lua <example> <file>   a script file of a named example
//   ```text <example> <label> a result the example shows, compared exactly
//   ```lua check              a snippet of asserts, run as it stands in intercept.lua
//   ```lua                    an excerpt, found word for word in an example's file
// Every example name must have its test below; a block of any other form fails.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "e2e/guide_blocks.hpp"
#include "e2e/road_program.hpp"

namespace brackwen {
namespace {

using namespace road_e2e;

struct Guide {
  // example -> file -> script text; example -> label -> shown text.
  std::map<std::string, std::map<std::string, std::string>> files;
  std::map<std::string, std::map<std::string, std::string>> shown;
  std::vector<std::string> checks, excerpts;
  std::vector<std::string> problems;
};

Guide readGuide() {
  Guide g;
  for (auto& [info, body, line, closed] :
       guide_blocks::fencedBlocks(readFile(std::string(BRACKWEN_SOURCE_DIR) + "/docs/SCRIPTING.md"))) {
    if (!closed) g.problems.push_back("a block that is never closed");
    std::string where = "line " + std::to_string(line);
    if (info.empty()) continue;  // plain text: no example
    if (info[0] == "lua") {
      if (info.size() == 1) {
        g.excerpts.push_back(body);
      } else if (info.size() == 2 && info[1] == "check") {
        g.checks.push_back(body);
      } else if (info.size() == 3 && info[2].starts_with("scripts/")) {
        if (!g.files[info[1]].emplace(info[2], body).second) g.problems.push_back(where + ": " + info[2] + " twice");
      } else {
        g.problems.push_back(where + ": a Lua block of no known form");
      }
    } else if (info[0] == "text" && info.size() == 3) {
      body.pop_back();  // the line feed before the closing fence
      if (!g.shown[info[1]].emplace(info[2], body).second) g.problems.push_back(where + ": " + info[2] + " twice");
    } else if (info[0] != "text" || info.size() != 1) {
      g.problems.push_back(where + ": a block of no known form");
    }
  }
  return g;
}

const Guide& guide() {
  static const Guide g = readGuide();
  return g;
}

const std::string& shown(const std::string& example, const std::string& label) {
  return guide().shown.at(example).at(label);
}

const std::set<std::string> kExamples = {"first", "default", "params", "errors", "complete", "ended", "chat"};

class GuideExample : public RoadProgram {
 protected:
  // The scripts that come with Brackwen, then the example's own.
  void use(const std::string& example) {
    guide_blocks::writeShippedScripts(work);
    for (const auto& [file, code] : guide().files.at(example)) writeFile(work + "/" + file, code);
  }
};

TEST(GuideBlocks, EveryExampleIsRunAndEveryExcerptComesFromOne) {
  const Guide& g = guide();
  EXPECT_EQ(g.problems, std::vector<std::string>{});
  std::set<std::string> named;
  for (const auto& [name, files] : g.files) named.insert(name);
  for (const auto& [name, results] : g.shown) EXPECT_TRUE(g.files.contains(name)) << "results of no example: " << name;
  EXPECT_EQ(named, kExamples) << "each example of the guide needs its test here";
  EXPECT_FALSE(g.checks.empty());
  for (const auto& excerpt : g.excerpts) {
    bool found = false;
    for (const auto& [name, files] : g.files)
      for (const auto& [file, code] : files) found = found || code.find(excerpt) != std::string::npos;
    EXPECT_TRUE(found) << "an excerpt found in no example:\n" << excerpt;
  }
  // The guide shows the intercept.lua that comes with Brackwen, as it is.
  EXPECT_EQ(g.files.at("default").at("scripts/intercept.lua"),
            readFile(std::string(BRACKWEN_SOURCE_DIR) + "/scripts/intercept.lua"));
}

TEST_F(GuideExample, AFirstScript) {
  use("first");
  fake.route("/main.php", FakeAnswer::ok("<html><body>Main page</body></html>"));
  start();
  EXPECT_EQ(get("/main.php").body, shown("first", "main"));
}

TEST_F(GuideExample, TheDefaultInterceptPassesEveryParameterOn) {
  use("default");
  fake.route("/inventory.php", [](const FakeRequest& r) { return FakeAnswer::ok(r.method + " " + r.target + " " + r.body); });
  start();
  EXPECT_EQ(post("/inventory.php?which=3", "pwd=abc").body, "POST /inventory.php which=3&pwd=abc");
  EXPECT_EQ(get("/inventory.php?which=3&name=a%20b").body, "GET /inventory.php?which=3&name=a+b ");
  EXPECT_EQ(get("/inventory.php").body, "GET /inventory.php ");
}

TEST_F(GuideExample, TheChecksHold) {
  use("default");
  start();
  for (const auto& check : guide().checks) {
    scripts({{"intercept.lua", check + "return 'checked', requestpath\n"}});
    EXPECT_EQ(get("/main.php").body, "checked") << check;
  }
}

TEST_F(GuideExample, ReadingParams) {
  use("params");
  fake.route("/main.php", FakeAnswer::ok("main page"));
  start();
  EXPECT_EQ(post("/show-params.php?which=3", "pwd=abc&note=a+b").body, shown("params", "page"));
  EXPECT_EQ(get("/main.php?a=1").body, "main page");
  EXPECT_EQ(pathsTo("/show-params.php"), std::vector<std::string>{}) << "answered without the game";
}

TEST_F(GuideExample, WhenAScriptFails) {
  use("errors");
  start();
  Answer a = get("/main.php");
  EXPECT_TRUE(a.body.starts_with("<pre style=\"color: red\">" + shown("errors", "block") + "\n\nstack traceback:"))
      << a.body;
  EXPECT_TRUE(proxy->waitForOutput("\nlua error: scripts/printer.lua:3: attempt to concatenate global 'name' (a nil "
                                   "value)\n"))
      << proxy->output();
}

TEST_F(GuideExample, WhenTheGameHasEndedTheSession) {
  use("ended");
  scripts({{"intercept.lua", kMarkerScripts.at("intercept.lua")}, {"automate.lua", kMarkerScripts.at("automate.lua")}});
  start();
  EXPECT_EQ(get("/main.php").body, "main()[intercept][automate]" + shown("ended", "in"));
  // The game has ended the session: its status says so, its pages are its login page.
  fake.route("/api.php", FakeAnswer::redirect("/login.php"));
  fake.route("/main.php", FakeAnswer::redirect("/login.php"));
  // The first page still has the state read with the status of the page before.
  EXPECT_EQ(get("/main.php").body, "<html>login page</html>[intercept][automate]" + shown("ended", "in"));
  EXPECT_EQ(get("/main.php").body, "<html>login page</html>" + shown("ended", "out"));
  for (const char* line : {"loadstate exception: Not logged in", "status retrieval connection error: Not logged in",
                           "processpage logging error: Not logged in"})
    EXPECT_TRUE(proxy->waitForOutput(std::string("\n") + line + "\n")) << line << "\n" << proxy->output();
}

TEST_F(GuideExample, TheChatFunctions) {
  use("chat");
  fake.route("/newchatmessages.php", FakeAnswer::ok("<p>hello</p>"));
  start();
  get("/newchatmessages.php?lasttime=1");
  EXPECT_EQ(get("/newchatmessages.php?lasttime=2").body, shown("chat", "second"));
  EXPECT_TRUE(proxy->waitForOutput("\nState file chat-Tester.state does not already exist.\n"));
  EXPECT_TRUE(fileExists(data + "/state/chat-Tester.state"));

  // get_player_id asks the game with a /whois of the chat.
  scripts({{"chat.lua", "return get_player_id('Bea') .. ' ' .. get_player_id('Nobody') .. ' ' .. "
                        "tostring(set_chat_state('a', '')) .. ' [' .. get_chat_state('a') .. ']'"}});
  fake.route("/submitnewchat.php", [](const FakeRequest& r) {
    bool bea = r.query.find("whois+Bea") != std::string::npos;
    return FakeAnswer::ok(bea ? "<a target=mainpane href=\"showplayer.php?who=1234\">Bea</a>" : "Unknown player.");
  });
  EXPECT_EQ(get("/newchatmessages.php").body, "1234 -1 nil []");
  EXPECT_TRUE(proxy->waitForOutput("\ndone getPlayerId Bea ["));
}

TEST_F(GuideExample, TheCompleteExample) {
  use("complete");
  const std::string food = "<html>bread, beer, soup</html>";
  const std::string gear = "<html>sword, shield, helmet, gloves</html>";
  ASSERT_EQ(food.size(), 30u);
  ASSERT_EQ(gear.size(), 42u);
  fake.route("/main.php", FakeAnswer::ok("<html><body><p>Main page</p></body></html>"));
  fake.route("/inventory.php", [=](const FakeRequest& r) { return FakeAnswer::ok(r.query == "which=1" ? food : gear); });
  start();
  EXPECT_EQ(get("/main.php").body, shown("complete", "main"));
  EXPECT_EQ(get("/summary.php").body, shown("complete", "summary"));
  std::multiset<std::string> asked;
  for (const auto& r : fake.requests())
    if (r.path == "/inventory.php" || r.path == "/summary.php") asked.insert(r.target);
  EXPECT_EQ(asked, (std::multiset<std::string>{"/inventory.php?which=1", "/inventory.php?which=2"}));
  // Not logged in: no banner and no error.
  EXPECT_EQ(get("/login.php", "PHPSESSID=nobody").body, "<html>login page</html>");
  EXPECT_EQ(proxy->output().find("lua error"), std::string::npos) << proxy->output();
}

}  // namespace
}  // namespace brackwen
