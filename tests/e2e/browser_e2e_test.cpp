// A real browser plays through the proxy: headless Chromium loads a page of
// the fake game server from the proxy, follows a link to a second page,
// submits a form, and its final DOM shows what the scripts did; and it logs in
// with the game's hash form and ends on game.php. A page of another site that
// posts a form to the proxy is refused, its link to a game page opens it, and
// another name for the proxy's address shows nothing. The pages click and
// submit by their own script, so one bounded --dump-dom run does each.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "e2e/road_program.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {
namespace {

using namespace road_e2e;

std::optional<std::string> findChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"})
    if (access(path, X_OK) == 0) return std::string(path);
  return std::nullopt;
}

// Runs the command in a process group of its own and gives its standard
// output; the whole group is killed when it is still running at the end of the
// limit, and afterwards in any case (the browser leaves helpers behind).
struct Finished {
  std::string output;
  bool timedOut = false;
};
Finished runBounded(std::vector<std::string> argv, const std::string& home, const std::string& errorFile,
                    std::chrono::seconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string homeEnv = "HOME=" + home;
  std::vector<char*> envp{homeEnv.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fds[1], 1);
    if (err >= 0) dup2(err, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(fds[1]);
  Finished done;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      done.timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    done.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return done;
}

class Browser : public RoadProgram {
 protected:
  void SetUp() override {
    RoadProgram::SetUp();
    chromium = findChromium();
    if (!chromium)
      GTEST_SKIP() << "chromium is not installed: the browser test needs Debian's chromium package "
                      "(tools/install-deps chromium)";
  }

  // Loads the proxy's page at this path in a fresh profile and gives the final DOM.
  std::string dumpDom(const std::string& path) { return dumpDomAt("http://127.0.0.1:" + std::to_string(port) + path); }
  // The same for any address, with more switches for the browser.
  std::string dumpDomAt(const std::string& url, const std::vector<std::string>& switches = {}) {
    TempDir profile;
    std::vector<std::string> argv{*chromium,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  // One renderer for all sites and no page kept for going
                                  // back: otherwise a navigation to another site that waits
                                  // for its answer can end the dump early, with an empty DOM.
                                  "--disable-site-isolation-trials",
                                  "--disable-features=IsolateOrigins,site-per-process,BackForwardCache",
                                  "--user-data-dir=" + profile.path(),
                                  "--virtual-time-budget=15000",
                                  "--dump-dom"};
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.push_back(url);
    Finished run = runBounded(argv, profile.path(), tmp.path() + "/chromium-errors.txt", std::chrono::seconds(90));
    EXPECT_FALSE(run.timedOut) << "chromium did not finish";
    return run.output;
  }

  std::optional<std::string> chromium;
};

// A page that posts its form (these fields, to action) once it has loaded;
// `before` stands ahead of the form.
std::string pagePostingForm(const std::string& before, const std::string& action, const std::string& fields) {
  return "<html><body>" + before + "<form id=f method=post action=\"" + action + "\">" + fields +
         "</form><script>window.addEventListener('load', function () {"
         "  document.getElementById('f').submit(); });</script></body></html>";
}

// The game's /form.php shows the method and the body it was sent.
void answerFormWithWhatCame(FakeGameServer& game) {
  game.route("/form.php", [](const FakeRequest& r) {
    return FakeAnswer::ok("<html><body><p id=result>" + r.method + " " + r.body + "</p></body></html>");
  });
}

TEST_F(Browser, FollowsALinkAndSubmitsAFormThroughTheProxy) {

  // The first page sets the session cookie the game would have set at login,
  // then follows its link; the second submits its form.
  fake.route("/start.php", FakeAnswer::ok("<html><head><title>start</title></head><body><p>start page</p>"
                                          "<a id=next href=\"second.php?from=start\">on</a><script>"
                                          "document.cookie = 'PHPSESSID=road1; path=/';"
                                          "window.addEventListener('load', function () {"
                                          "  document.getElementById('next').click(); });"
                                          "</script></body></html>"));
  fake.route("/second.php", FakeAnswer::ok(pagePostingForm(
                                "<p>second page</p>", "form.php",
                                "<input name=item value=\"seal tooth\"><input name=qty value=2>")));
  answerFormWithWhatCame(fake);
  start();
  std::string dom = dumpDom("/start.php");

  // The form's answer, run through every script: the cookie made the state readable.
  EXPECT_NE(dom.find("<p id=\"result\">POST item=seal+tooth&amp;qty=2</p>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("[process][intercept][automate][printer]"), std::string::npos) << dom;

  // The browser's own requests went to the game server through the proxy
  // (beside them: status requests, which the game sends to its login page
  // until the cookie is there, and the browser's icon).
  std::vector<std::string> seen;
  for (const auto& r : fake.requests())
    if (r.path != "/api.php" && r.path != "/login.php" && r.path != "/favicon.ico")
      seen.push_back(r.method + " " + r.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /start.php", "GET /second.php?from=start", "POST /form.php"}));
  for (const auto& r : fake.requests()) {
    if (r.path == "/second.php" || r.path == "/form.php") {
      EXPECT_NE(r.header("Cookie").value_or("").find(kCookie), std::string::npos) << r.path;
    }
  }
}

TEST_F(Browser, LogsInWithTheGamesHashFormAndEndsOnTheGame) {
  // The login page's own script fills in the name and the hash, leaves the
  // password empty and submits; the game's cookie comes back with the proxy's
  // redirect to game.php, which the browser then asks for with that cookie.
  testing::FakeLogin login;
  login.loginname = "Bea";
  login.setCookie = "PHPSESSID=fresh1; path=/";
  fake.setLogin(login);
  FakeCharacter bea;
  bea.name = "Bea";
  characters["PHPSESSID=fresh1"] = bea;
  fake.setActionBar(R"({"pages":[]})");
  fake.route("/game.php", FakeAnswer::ok("<html><body><p id=game>game page</p></body></html>"));
  start();
  std::string dom = dumpDom("/login.php");

  EXPECT_NE(dom.find("<p id=\"game\">game page</p>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("[process][intercept][automate][printer]"), std::string::npos) << dom;
  // Beside these: status requests (before the login the game sends them to
  // its login page), the settings' fetch and the login page itself.
  std::vector<std::string> seen;
  for (const auto& r : fake.requests())
    if (r.path != "/api.php" && r.path != "/favicon.ico" && r.path != "/actionbar.php" &&
        r.method + " " + r.path != "GET /login.php")
      seen.push_back(r.method + " " + r.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /login.php", "GET /main.php", "GET /game.php"}));
  for (const auto& r : fake.requests()) {
    if (r.path == "/login.php" && r.method == "POST") {
      EXPECT_EQ(r.header("Cookie"), std::nullopt);
      EXPECT_NE(r.body.find("password=&"), std::string::npos) << r.body;
    }
    if (r.path == "/game.php") {
      EXPECT_EQ(r.header("Cookie"), "PHPSESSID=fresh1");
    }
  }
  EXPECT_TRUE(proxy->waitForOutput("Logging in as Bea (ascension 6)\n")) << proxy->output();
}

// The player's page sets the session cookie the game would have set at login
// and goes on to a page of another site (another origin: "localhost" is not
// "127.0.0.1"), whose own script does the rest.
std::string pageThatGoesTo(const std::string& url) {
  return "<html><body><p>player's page</p><script>"
         "document.cookie = 'PHPSESSID=road1; path=/';"
         "window.addEventListener('load', function () { location.href = '" + url + "'; });"
         "</script></body></html>";
}

TEST_F(Browser, AFormPostedFromAnotherSiteIsRefused) {
  FakeGameServer otherSite;
  std::string elsewhere = "http://localhost:" + std::to_string(otherSite.port());
  start();
  fake.route("/start.php", FakeAnswer::ok(pageThatGoesTo(elsewhere + "/post.html")));
  otherSite.route("/post.html",
                  FakeAnswer::ok(pagePostingForm("", "http://127.0.0.1:" + std::to_string(port) + "/inv.php",
                                                 "<input name=action value=sell><input name=item value=all>")));
  fake.route("/inv.php", FakeAnswer::ok("<html><body><p id=sold>sold</p></body></html>"));
  std::string dom = dumpDom("/start.php");

  EXPECT_NE(dom.find("Error: Brackwen does not serve this request: it comes from another site."), std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("sold"), std::string::npos) << dom;
  EXPECT_EQ(otherSite.requests().size() >= 1 ? otherSite.requests()[0].path : "", "/post.html");
  EXPECT_EQ(pathsTo("/inv.php"), std::vector<std::string>{}) << "the post reached the game";
  EXPECT_TRUE(proxy->waitForOutput("refused a request from another site (Origin " + vt::show(elsewhere) +
                                   ") for \"/inv.php\"\n"))
      << proxy->output();
}

TEST_F(Browser, ALinkFromAnotherSiteOpensTheGameWhoseOwnFormsStillPost) {
  FakeGameServer otherSite;
  std::string elsewhere = "http://localhost:" + std::to_string(otherSite.port());
  start();
  fake.route("/start.php", FakeAnswer::ok(pageThatGoesTo(elsewhere + "/link.html")));
  otherSite.route("/link.html", FakeAnswer::ok("<html><body><a id=go href=\"http://127.0.0.1:" + std::to_string(port) +
                                               "/linked.php?from=elsewhere\">the game</a>"
                                               "<script>window.addEventListener('load', function () {"
                                               "  document.getElementById('go').click(); });</script></body></html>"));
  // The game's page, opened from the link, posts its own form.
  fake.route("/linked.php",
             FakeAnswer::ok(pagePostingForm("<p>linked page</p>", "form.php", "<input name=item value=\"seal tooth\">")));
  answerFormWithWhatCame(fake);
  std::string dom = dumpDom("/start.php");

  EXPECT_NE(dom.find("<p id=\"result\">POST item=seal+tooth</p>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("[process][intercept][automate][printer]"), std::string::npos) << dom;
  std::vector<std::string> seen;
  for (const auto& r : fake.requests()) {
    if (r.path == "/linked.php" || r.path == "/form.php") {
      seen.push_back(r.method + " " + r.target);
      EXPECT_NE(r.header("Cookie").value_or("").find(kCookie), std::string::npos) << r.path;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /linked.php?from=elsewhere", "POST /form.php"}));
  EXPECT_EQ(proxy->output().find("refused"), std::string::npos) << proxy->output();
}

TEST_F(Browser, ANameThatLeadsToTheProxyDoesNotOpenItsPages) {
  // DNS rebinding: the browser takes evil.example for the proxy's address.
  start();
  std::string dom = dumpDomAt("http://evil.example:" + std::to_string(port) + "/custom-logs",
                              {"--host-resolver-rules=MAP evil.example 127.0.0.1"});
  EXPECT_NE(dom.find("not for this host name."), std::string::npos) << dom;
  EXPECT_TRUE(proxy->waitForOutput("refused a request for another host (Host \"evil.example:" + std::to_string(port) +
                                   "\") for \"/custom-logs\"\n"))
      << proxy->output();
}

}  // namespace
}  // namespace brackwen
