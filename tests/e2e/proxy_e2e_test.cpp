// The built program, started as a user starts it, in a directory of its own,
// with the game server and the data sources on a loopback fake.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "e2e/browser_client.hpp"
#include "e2e/proxy_process.hpp"
#include "gamedata/update.hpp"
#include "proxy/login.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeGameServer;
using testing::FakeRequest;

// The next two lines are expected only when the scripts directory itself is gone. A directory that
// merely lacks some files gets one warning for each script.
const std::string kWarning1 = "WARNING: Trying to start without required files in the \"scripts\" directory.";
const std::string kWarning2 = "         Did you unzip the files correctly?";
// These are the last two lines after SIGINT. The second also ends the output of the failed starts
// tested below, so it does not mean success; the exit status does.
const std::string kInterrupted = "mainError: user interrupt";
const std::string kDone = "Done! (main finished)";

// A page the proxy fetched from the game server and answered.
bool forwarded(const std::string& answer) { return answer.starts_with("HTTP/1.1 200 \r\n"); }

// Each name is used twice: as a fixture file under gamedata/ and as the last part of the address
// the program downloads. A name added here needs its fixture.
const std::vector<std::string> kDataFiles = {"itemdescs.txt",  "fullness.txt",  "inebriety.txt",
                                             "spleenhit.txt",  "concoctions.txt", "Quillmark.java",
                                             "68727.user.js",  "67792.user.js", "faxbot.xml"};

// Each test gets its own directory, fake server and at most one program in proxy. A test first
// arranges files and stamps, then starts the program through one of the start or run helpers, then
// compares its answers and printed lines. Members are destroyed in reverse order, so tmp and fake
// outlive the process that uses them.
class Program : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, so tmp must stay declared before it.
  std::string work = tmp.path() + "/work";
  FakeGameServer fake;  // the game server and every data source
  // Null until run() is called; the tests read the output of the latest run through it.
  std::unique_ptr<ProxyProcess> proxy;
  // Set by startListening alone. The helpers that run the program to its end pick ports of their
  // own and leave this one as it was.
  uint16_t port = 0;

  void SetUp() override {
    // freshDataFiles writes its stamps in here, so the directory must exist before it is called.
    std::filesystem::create_directories(work + "/cache/data");
    std::filesystem::create_directories(work + "/scripts");
    // Copies, so that a test can delete scripts without touching the source tree.
    for (const char* name : {"intercept.lua", "process-page.lua", "automate.lua", "printer.lua", "chat.lua"})
      std::filesystem::copy_file(std::string(BRACKWEN_SOURCE_DIR) + "/scripts/" + name, work + "/scripts/" + name);
  }
  // Ends the program while the fake server and the directory it works in are still there.
  void TearDown() override { proxy.reset(); }

  // The stamps of an update that has just run, so that none is due.
  void freshDataFiles() {
    // The stamp holds the user agent and the present time. It has to be written before the program
    // starts, since the update is a start-up step.
    std::string stamp = showUpdateStamp({brackwenUserAgent, wallNow()});
    writeFile(work + "/cache/data/last_update", stamp);
    writeFile(work + "/cache/data/last_attempt", stamp);
  }

  // The settings shared by the tests: the game server and every data source lead to the fake.
  // BRACKWEN_PORT is left out on purpose, so a caller adds it, or leaves it out to test the
  // default.
  ProxyProcess::Env env() const {
    std::string site = fake.url("");
    return {{"HOME", tmp.path()},
            {"BRACKWEN_DIRECTORY", tmp.path() + "/data"},
            {"BRACKWEN_SERVER", fake.url()},
            {"BRACKWEN_DATA_SITE", site},
            {"BRACKWEN_QUILLMARK_SITE", site},
            {"BRACKWEN_QUILLMARK_MAIN_URL", fake.url("/svnroot/quillmark/src/Quillmark.java")},
            {"BRACKWEN_USERSCRIPT_SITE", site},
            {"BRACKWEN_FAXBOT_SITE", site},
            {"BRACKWEN_DOWNLOAD_TIMEOUT", "5"}};
  }

  void run(const ProxyProcess::Env& e) {
    // The old process must be gone before the new one is made. Assignment alone would construct
    // the new one first, and both would then hold the same data directory and output.txt.
    proxy.reset();
    proxy = std::make_unique<ProxyProcess>(work, e, tmp.path() + "/output.txt");
  }

  // Starts the program on a free port; true once it listens. Another process
  // may take the port between the pick and the bind: then a new pick.
  bool startListening(ProxyProcess::Env e = {}, const std::string& host = "127.0.0.1") {
    // Five picks at most, so a start that keeps losing its port fails the test instead of looping.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freeLoopbackPort();
      ProxyProcess::Env all = env();
      all["BRACKWEN_PORT"] = std::to_string(port);
      // The caller's settings go in last and win over the defaults, even over the port just
      // picked.
      for (const auto& [k, v] : e) all[k] = v;
      run(all);
      // The wait also ends when the program exits, so a failed start is noticed at once and does
      // not use up the whole waiting time.
      bool listening = eventually([&] { return !refused(port, host) || !proxy->running(); });
      // An accepted connection alone proves little: another process may hold the port while this
      // program has already failed to bind it. Only a program still running counts.
      if (listening && proxy->running()) return true;
      // Only a lost port is worth another try. With any other cause, a timeout included, the
      // output is left for the caller to print.
      if (proxy->output().find("Address already in use") == std::string::npos) return false;
    }
    return false;
  }

  // Starts it and waits until the start-up update has ended.
  bool startServing(ProxyProcess::Env e = {}) {
    // Listening comes before serving: during the start-up update the port is open, but each
    // request is answered with 503.
    if (!startListening(std::move(e))) return false;
    return eventually([&] {
      // An empty answer means that none came, and 503 that data files are still loading; anything
      // else shows that requests are now handled. Each probe is a request of its own and may show
      // in the output or at the fake.
      std::string answer = tryAskProxy(port, getRequest("/favicon.ico"));
      return !answer.empty() && !answer.starts_with("HTTP/1.1 503");
    });
  }

  // Runs it to its end; the exit status.
  std::optional<int> runToEnd(const ProxyProcess::Env& extra) {
    // Sets no port itself, so the caller passes BRACKWEN_PORT unless the default is meant.
    ProxyProcess::Env all = env();
    for (const auto& [k, v] : extra) all[k] = v;
    run(all);
    return proxy->waitForExit();
  }

  // The first n lines of its output (the start's probes of the port may print after them).
  std::vector<std::string> firstLines(size_t n) const {
    auto lines = proxy->lines();
    // Only ever shortens. With fewer than n lines all of them are returned, and the caller's
    // comparison fails showing what was printed.
    if (lines.size() > n) lines.resize(n);
    return lines;
  }

  // The same on a free port: a new pick when another process took it meanwhile.
  std::optional<int> runToEndOnAFreePort(ProxyProcess::Env extra = {}) {
    // The parameter is a copy because its port is overwritten on each try. If all five ports are
    // lost, the status of the last run is returned.
    std::optional<int> status;
    for (int attempt = 0; attempt < 5; ++attempt) {
      extra["BRACKWEN_PORT"] = std::to_string(freeLoopbackPort());
      status = runToEnd(extra);
      if (proxy->output().find("Address already in use") == std::string::npos) break;
    }
    return status;
  }

  // Sends what Ctrl-C sends in a terminal and waits for the end, so output and log files are
  // complete when it returns.
  std::optional<int> interrupt() {
    proxy->signal(SIGINT);
    return proxy->waitForExit();
  }
};

TEST_F(Program, StartsAnswersAndEndsOnAnInterrupt) {
  freshDataFiles();
  ASSERT_TRUE(startServing()) << proxy->output();
  // What it does, and where the browser finds it.
  EXPECT_EQ(firstLines(3), (std::vector<std::string>{"Starting...", "Game server: " + fake.url(),
                                                     "Listening on http://127.0.0.1:" + std::to_string(port) + "/"}));

  fake.route("/main.php", [](const FakeRequest& r) { return FakeAnswer::ok("main page " + r.target); });
  fake.route("/login.php", FakeAnswer::ok("login page"));
  fake.route("/newchatmessages.php", FakeAnswer::ok("chat"));
  // The doubled slash is reduced to one on the way: the fake echoes the target it received, which
  // is /main.php?a=1.
  EXPECT_EQ(askProxy(port, getRequest("//main.php?a=1")), htmlAnswer("main page /main.php?a=1"));
  // A password in clear text is refused, and nothing of it reaches a log.
  EXPECT_EQ(askProxy(port, postRequest("/login.php", "loginname=Zed&password=pw1&response=r1")),
            htmlAnswer(kNonSecureLoginText));
  // The chat answer is compared whole and has no header lines at all, only the status line and the
  // blank line before the body.
  EXPECT_EQ(askProxy(port, getRequest("/newchatmessages.php?j=1")), "HTTP/1.1 200 \r\n\r\nchat");
  EXPECT_TRUE(fileExists(tmp.path() + "/data/state/sessions.sqlite3"));

  // The logs are read only after the program has ended, when nothing more is written to them.
  EXPECT_EQ(interrupt(), 0);
  auto lines = proxy->lines();
  // Without this check, end() - 2 below could point before the first line.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), (std::vector<std::string>{kInterrupted, kDone}));
  // Ordinary requests reached the download log, passwords hidden; chat requests did not.
  std::string downloads = readFile(work + "/files-downloaded.txt");
  EXPECT_NE(downloads.find("\"proxy:/main.php?a=1\"  Nothing\n"), std::string::npos) << downloads;
  // Both the password and the response value are replaced by dots, while the login name stays
  // readable.
  EXPECT_NE(downloads.find("\"proxy:/login.php\"  Just [(\"loginname\",\"Zed\"),(\"password\",\"...\"),"
                           "(\"response\",\"...\")]\n"),
            std::string::npos)
      << downloads;
  EXPECT_EQ(downloads.find("pw1"), std::string::npos);
  // One word covers both traces of the chat request, its path newchatmessages.php and its body.
  EXPECT_EQ(downloads.find("chat"), std::string::npos);
}

// The directory is still there, so the general warning stays away and only the removed scripts are
// named, intercept before chat.
TEST_F(Program, NamesEachMissingScriptAndStillServes) {
  std::filesystem::remove(work + "/scripts/intercept.lua");
  std::filesystem::remove(work + "/scripts/chat.lua");
  freshDataFiles();
  ASSERT_TRUE(startServing()) << proxy->output();
  EXPECT_EQ(firstLines(5),
            (std::vector<std::string>{"Starting...",
                                      "WARNING: scripts/intercept.lua is missing; the requests that run it will fail.",
                                      "WARNING: scripts/chat.lua is missing; the requests that run it will fail.",
                                      "Game server: " + fake.url(), "Listening on http://127.0.0.1:" + std::to_string(port) + "/"}));
}

TEST_F(Program, WarnsWithoutTheScriptsAndStillServes) {
  std::filesystem::remove_all(work + "/scripts");
  freshDataFiles();
  ASSERT_TRUE(startServing()) << proxy->output();
  // Here the two general lines are the first output, with no "Starting..." before them. The five
  // script warnings follow in the order of the loop below.
  std::vector<std::string> expected{kWarning1, kWarning2};
  for (const char* script : {"intercept", "process-page", "automate", "printer", "chat"})
    expected.push_back(std::string("WARNING: scripts/") + script + ".lua is missing; the requests that run it will fail.");
  expected.push_back("Game server: " + fake.url());
  expected.push_back("Listening on http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(firstLines(expected.size()), expected);
  // A page without process-page.lua is the processing error page.
  std::string answer = askProxy(port, getRequest("/main.php"));
  // The error page is sent with status 200 like an ordinary page, so only the body tells them
  // apart.
  EXPECT_TRUE(forwarded(answer)) << answer;
  EXPECT_NE(answer.find("process-page.lua exception: scripts/process-page.lua"), std::string::npos) << answer;
}

TEST_F(Program, UnreadableRequestsAreReportedAndClosedUnanswered) {
  freshDataFiles();
  ASSERT_TRUE(startServing()) << proxy->output();
  // A request line without a target cannot be parsed; the connection is closed without a byte of
  // answer.
  EXPECT_EQ(askProxy(port, "GET\r\n\r\n"), "");
  EXPECT_TRUE(proxy->waitForOutput(
      "recverror ErrorParse \"parseRequestHead Request command line parse failure: GET\"\n"));
  {
    // Connects and closes at the end of the block without sending anything, as a browser does with
    // a spare connection.
    BrowserConnection unused(port);
  }
  EXPECT_TRUE(proxy->waitForOutput("recverror ErrorClosed\n")) << proxy->output();
  EXPECT_TRUE(proxy->running());
}

TEST_F(Program, ThePortSettingMustBeAPortNumber) {
  // Covers trailing text, no digits, both ends of the range and values that do not fit 16 bits.
  // 83969 is 65536 + 18433, so a plain cast to uint16_t would quietly accept it as port 18433.
  for (std::string bad : {"18500x", "abc", "", "0", "-1", "65536", "83969"}) {
    EXPECT_EQ(runToEnd({{"BRACKWEN_PORT", bad}}), 1) << bad;
    EXPECT_EQ(proxy->lines(), (std::vector<std::string>{"Starting...",
                                                        "mainError: user error (BRACKWEN_PORT is not a whole number "
                                                        "from 1 to 65535: \"" + bad + "\")",
                                                        kDone}))
        << bad;
  }
}

TEST_F(Program, APortInUseEndsTheStart) {
  // A port of zero in the bind lets the system choose a free one, and getsockname then tells
  // which. The holder stays open until the program has exited.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = std::to_string(ntohs(addr.sin_port));
  // The free-port variant would not do here: it replaces BRACKWEN_PORT and takes this very error
  // as a reason to try again.
  EXPECT_EQ(runToEnd({{"BRACKWEN_PORT", taken}}), 1);
  ::close(holder);
  EXPECT_EQ(proxy->lines(), (std::vector<std::string>{"Starting...",
                                                      "mainError: cannot listen on 127.0.0.1:" + taken +
                                                          ": Address already in use (another program uses this "
                                                          "port; BRACKWEN_PORT chooses another)",
                                                      kDone}));
}

TEST_F(Program, TheGameServerSettingMustBeAnAbsoluteHttpUrl) {
  // Never fetched over plain HTTP on a port nobody named, with the session cookie.
  EXPECT_EQ(runToEndOnAFreePort({{"BRACKWEN_SERVER", "https://game.test/"}}),
            1);
  EXPECT_EQ(proxy->lines(), (std::vector<std::string>{"Starting...",
                                                      "mainError: user error (BRACKWEN_SERVER is not an http URL; "
                                                      "Brackwen speaks only plain HTTP to the game server: "
                                                      "\"https://game.test/\")",
                                                      kDone}));
  // Without a scheme the message differs from the one for https: the value is no absolute URL at
  // all.
  for (std::string bad : {"game.test", ""}) {
    EXPECT_EQ(runToEndOnAFreePort({{"BRACKWEN_SERVER", bad}}), 1);
    EXPECT_EQ(proxy->lines(), (std::vector<std::string>{"Starting...",
                                                        "mainError: user error (BRACKWEN_SERVER is not an absolute "
                                                        "http URL: \"" + bad + "\")",
                                                        kDone}));
  }
  // The data sources still lead to the fake and no fresh stamps were written, so a start that had
  // got as far as the update would show here.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Program, WithoutTheGameServerSettingTheStartSaysToSetIt) {
  ProxyProcess::Env all = env();
  // Erased, not set to an empty string: an empty value is reported with another message, tested
  // above.
  all.erase("BRACKWEN_SERVER");
  all["BRACKWEN_PORT"] = std::to_string(freeLoopbackPort());
  run(all);
  EXPECT_EQ(proxy->waitForExit(), 1);
  EXPECT_EQ(proxy->lines(), (std::vector<std::string>{"Starting...",
                                                      "mainError: user error (BRACKWEN_SERVER is not set: set it to "
                                                      "the game server's address (BRACKWEN_SERVER=http://<game "
                                                      "server>/))",
                                                      kDone}));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Program, AWorkingDirectoryWithoutWritableLogsEndsTheStart) {
  // A directory in the log file's place makes opening it for writing fail for every user, root
  // included, which permission bits would not.
  std::filesystem::create_directory(work + "/http-log.txt");
  EXPECT_EQ(runToEndOnAFreePort(), 1);
  // The message carries the resolved path, so the expected one is made canonical too; otherwise a
  // temporary directory behind a symbolic link would not match.
  EXPECT_EQ(proxy->lines(), (std::vector<std::string>{"Starting...",
                                                      "mainError: cannot write the text log " +
                                                          std::filesystem::canonical(work).string() +
                                                          "/http-log.txt: Is a directory",
                                                      kDone}));
}

TEST_F(Program, ListensOnLoopbackOnlyUnlessTheSettingSaysOtherwise) {
  freshDataFiles();
  ASSERT_TRUE(startServing()) << proxy->output();
  // 127.0.0.2 is this machine too, but not the address listened on.
  EXPECT_TRUE(refused(port, "127.0.0.2"));
  EXPECT_EQ(interrupt(), 0);

  ASSERT_TRUE(startListening({{"BRACKWEN_LISTEN_ADDRESS", "127.0.0.2"}}, "127.0.0.2")) << proxy->output();
  // startListening does not wait for loading to end, so the first answers may still be 503.
  EXPECT_TRUE(eventually([&] { return forwarded(tryAskProxy(port, getRequest("/a.php"), "127.0.0.2")); }));
  EXPECT_TRUE(refused(port, "127.0.0.1"));

  // The port number plays no part here, because the address is rejected before anything is bound.
  EXPECT_EQ(runToEnd({{"BRACKWEN_PORT", "1"}, {"BRACKWEN_LISTEN_ADDRESS", "localhost"}}), 1);
  EXPECT_EQ(proxy->lines(), (std::vector<std::string>{"Starting...",
                                                      "mainError: user error (BRACKWEN_LISTEN_ADDRESS is not a "
                                                      "numeric IPv4 address: \"localhost\")",
                                                      kDone}));
}

TEST_F(Program, ASessionsDatabaseThatCannotBeOpenedEndsTheStart) {
  // A directory where the database file belongs cannot be opened as a database.
  std::filesystem::create_directories(tmp.path() + "/data/state/sessions.sqlite3");
  EXPECT_EQ(runToEndOnAFreePort(), 1);
  auto lines = proxy->lines();
  // Five lines, not the three of a rejected setting: the database is opened only after the game
  // server and listening lines have been printed.
  ASSERT_EQ(lines.size(), 5u) << proxy->output();
  EXPECT_TRUE(lines[2].starts_with("Listening on ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("mainError: ")) << lines[3];
  EXPECT_EQ(lines[4], kDone);
}

TEST_F(Program, ADataDirectoryThatCannotBeMadeOrWrittenStopsTheStartBeforeListening) {
  // Two obstacles: a plain file where the data directory should be, and one where its logs/raw
  // directory should be.
  writeFile(tmp.path() + "/a-file", "");
  std::filesystem::create_directories(tmp.path() + "/with-a-file/logs");
  writeFile(tmp.path() + "/with-a-file/logs/raw", "");
  std::filesystem::create_directories(tmp.path() + "/read-only");
  // The directory can be entered and listed, but nothing can be created in it.
  std::filesystem::permissions(tmp.path() + "/read-only", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_exec);
  struct Case {
    std::optional<std::string> directory;  // none: BRACKWEN_DIRECTORY and HOME unset
    std::string line;                      // what the line after "mainError: " begins with
  };
  std::vector<Case> cases = {
      {tmp.path() + "/a-file", "getDirectory: "},
      {tmp.path() + "/with-a-file", "getDirectory: " + tmp.path() + "/with-a-file/logs/raw/: Not a directory"},
      {std::nullopt, "user error (getDirectory: HOME is not set)"},
  };
  // The system lets root write anywhere.
  if (geteuid() != 0)
    cases.push_back({tmp.path() + "/read-only", "cannot write the data directory " + tmp.path() + "/read-only/: "});
  for (const auto& c : cases) {
    ProxyProcess::Env e = env();
    e["BRACKWEN_PORT"] = std::to_string(freeLoopbackPort());
    if (c.directory) {
      e["BRACKWEN_DIRECTORY"] = *c.directory;
    } else {
      // Both have to go to reach this message, which complains of HOME when no directory is set.
      e.erase("BRACKWEN_DIRECTORY");
      e.erase("HOME");
    }
    run(e);
    EXPECT_EQ(proxy->waitForExit(), 1) << c.line;
    auto lines = proxy->lines();
    // Exactly three lines also proves that no "Listening on" was printed, so the start stopped
    // before that point.
    ASSERT_EQ(lines.size(), 3u) << proxy->output();
    EXPECT_EQ(lines[0], "Starting...");
    EXPECT_TRUE(lines[1].starts_with("mainError: " + c.line)) << lines[1];
    EXPECT_EQ(lines[2], kDone);
  }
}

TEST_F(Program, ASecondProgramOnTheSameDataDirectoryStopsAtOnce) {
  freshDataFiles();
  ASSERT_TRUE(startServing()) << proxy->output();
  // Kept because the startServing at the end of this test picks a new port.
  const uint16_t firstPort = port;
  // Moved out of the fixture so that the first program keeps running; run() would otherwise end it
  // when it resets proxy.
  std::unique_ptr<ProxyProcess> first = std::move(proxy);
  // Another clone: its own working directory, the same data directory.
  const std::string otherWork = tmp.path() + "/other-clone";
  // No stamps are written in this clone, so a last_attempt file could only come from the second
  // program starting an update.
  std::filesystem::create_directories(otherWork + "/cache/data");
  std::filesystem::copy(work + "/scripts", otherWork + "/scripts");
  ProxyProcess::Env e = env();
  e["BRACKWEN_PORT"] = std::to_string(freeLoopbackPort());
  ProxyProcess second(otherWork, e, tmp.path() + "/second-output.txt");
  EXPECT_EQ(second.waitForExit(), 1);
  EXPECT_EQ(second.lines(),
            (std::vector<std::string>{"Starting...",
                                      "mainError: another Brackwen (process " + std::to_string(first->pid()) +
                                          ") uses the data directory " + tmp.path() +
                                          "/data/; stop it first, or give this one another directory with "
                                          "BRACKWEN_DIRECTORY",
                                      kDone}));
  EXPECT_FALSE(fileExists(otherWork + "/cache/data/last_attempt")) << "it did nothing";
  EXPECT_TRUE(forwarded(askProxy(firstPort, getRequest("/main.php")))) << "the first one goes on";

  // However the first ends, the system drops its lock.
  first->signal(SIGKILL);
  first->waitForExit();
  ASSERT_TRUE(startServing()) << proxy->output();
  EXPECT_EQ(interrupt(), 0);
}

TEST_F(Program, TheBrowserHeadAndBodyLimitsAreSettings) {
  for (const char* name : {"BRACKWEN_BROWSER_HEAD_LIMIT", "BRACKWEN_BROWSER_BODY_LIMIT"}) {
    EXPECT_EQ(runToEndOnAFreePort({{name, "0"}}), 1) << name;
    EXPECT_EQ(proxy->lines(), (std::vector<std::string>{"Starting...",
                                                        "mainError: user error (" + std::string(name) +
                                                            " is not a number of seconds from 1 to 86400: \"0\")",
                                                        kDone}));
  }
  freshDataFiles();
  ASSERT_TRUE(startServing({{"BRACKWEN_BROWSER_HEAD_LIMIT", "2"}})) << proxy->output();
  BrowserConnection silent(port);
  // The blank line that ends a head is never sent, so the request stays incomplete and only the
  // time limit can end the connection.
  silent.send("GET /main.php HTTP/1.1\r\n");
  auto began = std::chrono::steady_clock::now();
  // Returns once the program closes the connection. The bound of five seconds leaves three beyond
  // the limit for a slow machine.
  EXPECT_EQ(silent.readAll(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "closed after the head's two seconds";
  EXPECT_TRUE(proxy->waitForOutput(
      "recverror ErrorMisc \"the request head did not come within 2 seconds of the connection\"\n"))
      << proxy->output();
}

TEST_F(Program, ALimitSettingThatDoesNotReadStopsTheStart) {
  for (const char* name : {"BRACKWEN_GAME_ANSWER_LIMIT", "BRACKWEN_IDLE_CLOSE", "BRACKWEN_LOG_TEXT_LIMIT",
                           "BRACKWEN_PRINTED_STATUS_LIMIT", "BRACKWEN_ALLOWED_HOSTS", "BRACKWEN_FAILURE_LINE_INTERVAL",
                           "BRACKWEN_SCRIPT_TIME_LIMIT", "BRACKWEN_SCRIPT_MEMORY_LIMIT", "BRACKWEN_MALLOC_ARENAS"}) {
    // The value is neither a plain number nor a host with a port, so one string serves for all
    // these settings.
    EXPECT_EQ(runToEndOnAFreePort({{name, "12x:"}}), 1) << name;
    std::vector<std::string> lines = proxy->lines();
    ASSERT_EQ(lines.size(), 3u) << proxy->output();
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
    // message must name the setting; the rest of its wording is left open.
    EXPECT_EQ(lines[1].rfind("mainError: user error (" + std::string(name), 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], kDone);
  }
}

TEST_F(Program, AnswersLoadingWhileTheStartUpUpdateRuns) {
  // The data sources hold their answers until the test lets them go.
  std::promise<void> letGo;
  // Shared, because each route's handler keeps its own copy and waits on it.
  std::shared_future<void> mayAnswer = letGo.get_future().share();
  // Releases the handlers when a failed ASSERT leaves the test early; they would otherwise hold on
  // for up to 30 seconds. After a normal run the promise is already set, so set_value throws, and
  // the catch keeps that exception from leaving the destructor.
  struct LetGoAtTheEnd {
    std::promise<void>& p;
    ~LetGoAtTheEnd() {
      try {
        p.set_value();
      } catch (...) {
      }
    }
  } guard{letGo};
  for (const auto& name : kDataFiles) {
    std::string body = readFile(std::string(BRACKWEN_FIXTURE_DIR) + "/gamedata/" + name);
    fake.route("/brackwen/files/data-mirror/" + name, [mayAnswer, body](const FakeRequest&) {
      mayAnswer.wait_for(30s);
      return FakeAnswer::ok(body);
    });
  }
  // No fresh stamps, so an update is due. startServing would not do: it waits for an answer other
  // than 503, which cannot come while the downloads are held, and its favicon request would break
  // the path check below.
  ASSERT_TRUE(startListening()) << proxy->output();
  ASSERT_TRUE(proxy->waitForOutput("Downloading data files...\n"));
  const std::string loading =
      textAnswer(503, "Error: Brackwen is still loading data files. Try again in a minute.");
  EXPECT_EQ(askProxy(port, getRequest("/main.php")), loading);
  EXPECT_EQ(askProxy(port, getRequest("/newchatmessages.php")), loading);
  // Even a request that cannot be parsed gets the loading answer here, whereas after loading it is
  // closed unanswered.
  EXPECT_EQ(askProxy(port, "NONSENSE\r\n\r\n"), loading);

  letGo.set_value();
  ASSERT_TRUE(proxy->waitForOutput("Data files updated.\n", 30s)) << proxy->output();
  // Asked repeatedly, since the printed line and the change to normal answers need not come at the
  // same moment.
  EXPECT_TRUE(eventually([&] { return forwarded(askProxy(port, getRequest("/main.php"))); }));
  EXPECT_TRUE(fileExists(work + "/cache/data/items"));
  for (const auto& r : fake.requests()) {
    bool page = r.path == "/main.php" || r.path == "/api.php";
    EXPECT_TRUE(page || r.path.starts_with("/brackwen/files/data-mirror/")) << r.path;
  }
}

// Whether the port can be bound on loopback as the program binds it.
bool portIsFree(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Without this option, old connections still in TIME_WAIT would make the port look taken.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Tells only about this moment. The socket is closed again without listening, and another
  // process may take the port right after.
  bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

TEST_F(Program, ListensOnTheDefaultPortWhenNoneIsSet) {
  // The port is the machine's: another program may hold it, before the start or by then.
  if (!portIsFree(18481)) GTEST_SKIP() << "another program holds port 18481";
  freshDataFiles();
  // Only this program, forwarding to this test's game server, answers with this page.
  const std::string page = "main page of the game server on port " + std::to_string(fake.port());
  fake.route("/main.php", FakeAnswer::ok(page));
  // env() sets no port, which is the case under test.
  run(env());
  bool answered = false;
  eventually([&] {
    // Comparing the whole answer rejects both the 503 of the loading phase and a page from another
    // program on this port, so the loop goes on.
    answered = tryAskProxy(18481, getRequest("/main.php")) == htmlAnswer(page);
    return answered || !proxy->running();
  });
  // Losing the port after the check above says nothing about the program, so the test is skipped;
  // any other lack of an answer fails it.
  if (!answered && proxy->output().find("Address already in use") != std::string::npos)
    GTEST_SKIP() << "another program took port 18481 before the program could";
  ASSERT_TRUE(answered) << proxy->output();
  EXPECT_EQ(interrupt(), 0);
}

}  // namespace
}  // namespace brackwen
