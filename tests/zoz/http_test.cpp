/*
 * Runs the single fetch, the piped fetch and the login post against fake servers inside the test
 * process, and checks two sides: the result or exception the caller gets, and the requests the
 * servers recorded. Connection values start from one common session cookie, and the piped tests
 * add a channel and count how often the two hooks run. Routes are set before the fetch that asks
 * for them, and output is captured from before the fetch whose printing is compared. The time
 * limit tests change process-wide limits and environment variables, so they put them back before
 * they end; the tests of the default values depend on that.
 */
#include "zoz/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "support/fake_game_server.hpp"
#include "support/test_ref.hpp"
#include "util/output.hpp"
#include "zoz/info.hpp"
#include "zoz/limits.hpp"
#include "zoz/network.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {
namespace {

using testing::FakeAnswer;
using testing::FakeGameServer;
using testing::FakeRequest;

const std::string kCookie = "PHPSESSID=sess1";

// The null last value leaves the connection without a channel, which is enough for the single
// fetch. Piped sets connchan before it fetches.
ConnectionValues gameConnection(const FakeGameServer& server, std::optional<std::string> cookie = kCookie) {
  return ConnectionValues{std::move(cookie), "ua", mkuri(server.url()), nullptr};
}

// Every request's Cookie header, or "-" without one.
std::vector<std::string> cookiesSent(const FakeGameServer& server) {
  // The order is that in which the server recorded the requests, so a renewed cookie shows up as a
  // change from one entry to the next.
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.header("Cookie").value_or("-"));
  return out;
}

// ---- the single fetch ----

TEST(FetchPageSingle, CarriesAndReplacesTheCookieAlongRedirects) {
  // The redirect carries two Set-Cookie headers to show which one counts: the first becomes the
  // session for the next request, while the second is reported in the headers but is neither sent
  // nor printed.
  FakeGameServer server;
  server.route("/login.php", FakeAnswer::redirect("/main.php")
                                 .with("Set-Cookie", "PHPSESSID=new2; path=/; httponly")
                                 .with("Set-Cookie", "other=x"));
  server.route("/main.php", FakeAnswer::ok("main page").with("Set-Cookie", "late=1"));
  OutputCapture out;
  FetchResult r = fetchPageSingle(mkuri("/login.php"), Params{{"loginname", "me"}}, gameConnection(server), false);
  EXPECT_EQ(r.text, "main page");
  EXPECT_EQ(r.uri.text(), server.url("/main.php"));
  // Of the redirect's own headers only Set-Cookie is carried into the result; its Location and
  // Content-Length are gone. The last answer's headers follow as they are, and the 9 is the length
  // of "main page".
  EXPECT_EQ(r.headers, (Headers{{"Set-Cookie", "PHPSESSID=new2; path=/; httponly"},
                                {"Set-Cookie", "other=x"},
                                {"Set-Cookie", "late=1"},
                                {"Content-Length", "9"}}));
  // The new cookie is sent as the bare name and value: "PHPSESSID=new2; path=/; httponly" goes
  // back as "PHPSESSID=new2".
  EXPECT_EQ(cookiesSent(server), (std::vector<std::string>{kCookie, "PHPSESSID=new2"}));
  EXPECT_EQ(server.requests()[1].method, "GET") << "a redirect is fetched without parameters";
  EXPECT_EQ(out.text(), "set-cookie_single: PHPSESSID\nset-cookie_single: late\n");
  EXPECT_FALSE(out.contains("new2")) << "the cookie's value is never printed";
}

TEST(FetchPageSingle, WhatCountsAsARedirect) {
  FakeGameServer server;
  server.route("/found", FakeAnswer::redirect("/target").with("Set-Cookie", "c=1"));
  // A Location on a 200 answer is ignored, while the 304 below is followed because it has one: the
  // status decides first, then the header.
  server.route("/located", FakeAnswer::ok("here").with("Location", "/target"));
  server.route("/notmodified", FakeAnswer::redirect("/target", 304));
  server.route("/target", FakeAnswer::ok("target"));
  OutputCapture out;
  // With the last argument true the redirect itself is the result, body and Location included, and
  // /target is not fetched. A caller can then read where it was being sent.
  FetchResult kept = fetchPageSingle(mkuri("/found"), std::nullopt, gameConnection(server), true);
  EXPECT_EQ(kept.text, "redirecting");
  EXPECT_EQ(findHeader(kept.headers, "Location"), "/target");
  EXPECT_EQ(out.text(), "set-cookie_single: c\n") << "the cookie step runs before the flag is looked at";
  EXPECT_EQ(fetchPageSingle(mkuri("/located"), std::nullopt, gameConnection(server), false).text, "here");
  EXPECT_EQ(fetchPageSingle(mkuri("/notmodified"), std::nullopt, gameConnection(server), false).text, "target");
}

TEST(FetchPageSingle, LocationsResolveAgainstTheBase) {
  FakeGameServer server;
  // A relative Location is resolved against the connection's base address, not the page that sent
  // it: "next.php" from /sub/page.php means /next.php here, not /sub/next.php.
  server.route("/sub/page.php", FakeAnswer::redirect("next.php"));
  server.route("/next.php", FakeAnswer::ok("next at the top"));
  // The blanks make this Location unparsable as it stands. It is retried with each blank turned
  // into a plus, in the path as well as the query, which is why the route that answers is /a+b.php
  // with the query "x=1+2".
  server.route("/blank", FakeAnswer::redirect("/a b.php?x=1 2"));
  server.route("/a+b.php", [](const FakeRequest& r) { return FakeAnswer::ok("repaired " + r.query); });
  server.route("/nolocation", FakeAnswer::withStatus(302, "moved somewhere"));
  server.route("/bad", FakeAnswer::redirect("http://[::1"));
  auto conn = gameConnection(server);
  FetchResult sub = fetchPageSingle(mkuri("/sub/page.php"), std::nullopt, conn, false);
  EXPECT_EQ(sub.text, "next at the top");
  EXPECT_EQ(sub.uri.path, "/next.php");

  // Capturing starts after the first fetch, so the exact comparison below covers just the repaired
  // Location. The text printed is the Location as received, before the repair.
  OutputCapture out;
  EXPECT_EQ(fetchPageSingle(mkuri("/blank"), std::nullopt, conn, false).text, "repaired x=1+2");
  EXPECT_EQ(out.text(), "parseuriref fail: \"/a b.php?x=1 2\"\n");

  EXPECT_THROW(fetchPageSingle(mkuri("/nolocation"), std::nullopt, conn, false), UserError);
  // Handlers are tried from top to bottom, so a ConnectionException is reported as a test failure
  // before the UserError handler, which lets the test pass, could take it.
  try {
    fetchPageSingle(mkuri("/bad"), std::nullopt, conn, false);
    ADD_FAILURE();
  } catch (const ConnectionException&) {
    ADD_FAILURE() << "an unreadable Location is no connection failure";
  } catch (const UserError&) {
  }
}

TEST(FetchPageSingle, ARepairedLoginLocationIsPrintedMasked) {
  FakeGameServer server;
  // The blank in the password forces the repair and with it the printed line. The server must get
  // the whole value, "SECRET+word", while the output shows "..." in its place.
  server.route("/in", FakeAnswer::redirect("/login.php?name=Zed&password=SECRET word"));
  server.route("/login.php", FakeAnswer::ok("login"));
  OutputCapture out;
  EXPECT_EQ(fetchPageSingle(mkuri("/in"), std::nullopt, gameConnection(server), false).text, "login");
  EXPECT_EQ(server.requests().back().query, "name=Zed&password=SECRET+word") << "followed as repaired";
  EXPECT_EQ(out.text(), "parseuriref fail: \"" + server.url("/login.php?name=Zed&password=...") + "\"\n");
}

TEST(FetchPageSingle, StopsAfterTwentyRedirects) {
  FakeGameServer server;
  // The counter in the query makes each address new, so the chain has to be ended by counting
  // redirects; looking for a repeated address would not stop it. substr(2) skips the "n=", and a
  // request without a query counts as 0, so the first redirect goes to n=1.
  server.route("/loop", [](const FakeRequest& r) {
    return FakeAnswer::redirect("/loop?n=" + std::to_string(std::stoi(r.query.empty() ? "0" : r.query.substr(2)) + 1));
  });
  // The edge that must still work: n runs from 0 to 19 with a redirect each time, and the request
  // with n=20 gets the page. That is 20 redirects and 21 requests.
  server.route("/twenty", [](const FakeRequest& r) {
    int n = r.query.empty() ? 0 : std::stoi(r.query.substr(2));
    return n < 20 ? FakeAnswer::redirect("/twenty?n=" + std::to_string(n + 1)) : FakeAnswer::ok("made it");
  });
  auto conn = gameConnection(server);
  EXPECT_EQ(fetchPageSingle(mkuri("/twenty"), std::nullopt, conn, false).text, "made it");
  // The server still holds the requests of the /twenty chain, so the loop's own requests are
  // counted from here.
  size_t before = server.requests().size();
  try {
    fetchPageSingle(mkuri("/loop"), std::nullopt, conn, false);
    ADD_FAILURE();
  } catch (const UserError& e) {
    EXPECT_NE(e.message().find("too many redirects"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.requests().size() - before, 21u) << "20 redirects followed, the 21st refused";
}

TEST(FetchPageSingle, TheCookieGoesToTheGameHostOnly) {
  FakeGameServer game;
  FakeGameServer other;  // reached as "localhost": another host name
  FakeGameServer sameHostOtherPort;
  other.route("/landing", FakeAnswer::redirect(sameHostOtherPort.url("/back")));
  sameHostOtherPort.route("/back", FakeAnswer::ok("back home"));
  // The other server is named by a different host text than the game's.
  std::string otherHost = "http://localhost:" + std::to_string(other.port());
  game.route("/away", FakeAnswer::redirect(otherHost + "/landing"));
  FetchResult r = fetchPageSingle(mkuri("/away"), std::nullopt, gameConnection(game), false);
  EXPECT_EQ(r.text, "back home");
  EXPECT_EQ(cookiesSent(game), (std::vector<std::string>{kCookie}));
  EXPECT_EQ(cookiesSent(other), (std::vector<std::string>{"-"})) << "the session must not reach another host";
  EXPECT_EQ(cookiesSent(sameHostOtherPort), (std::vector<std::string>{kCookie})) << "the port does not matter";

  // The base now names the server with capital letters in the host, and the relative address is
  // resolved against that base. A comparison that minded case could drop the session on the game's
  // own pages.
  ConnectionValues upper = gameConnection(game);
  upper.baseuri = mkuri("http://LocalHost:" + std::to_string(game.port()) + "/");
  game.route("/named", FakeAnswer::ok("by name"));
  fetchPageSingle(mkuri("/named"), std::nullopt, upper, false);
  EXPECT_EQ(game.requests().back().header("Cookie"), kCookie) << "host names compare without case";
}

// ---- the piped fetch ----

struct Piped {
  // Held by reference, so the server has to outlive this object; the tests declare it first.
  FakeGameServer& server;
  RefType ref = testing::makeTestRef();
  ConnectionValues conn;
  // Counts of hook runs. They are atomic so that the hooks may run on a thread other than the
  // test's.
  std::atomic<int> before{0}, after{0};

  explicit Piped(FakeGameServer& s, std::optional<std::string> cookie = kCookie)
      : server(s), conn(gameConnection(s, std::move(cookie))) {
    // The channel is made once per object, so several fetches through one Piped share it, and a
    // new Piped means a new channel.
    conn.connchan = connChanWorker(s.url());
  }
  util::Waiting<FetchResult> fetch(const std::string& url, OptParams params = std::nullopt) {
    // The hooks capture this object by pointer, so it must stay alive until the fetch has
    // finished.
    return fetchPagePiped(ref, mkuri(url), params, conn, [this] { ++before; }, [this] { ++after; });
  }
};

TEST(FetchPagePiped, WireBytesOfAPageRequest) {
  FakeGameServer server;
  server.route("/main.php", FakeAnswer::ok("main"));
  Piped p(server);
  EXPECT_EQ(p.fetch("/main.php").get().text, "main");
  // The bytes are compared whole, which fixes the order of the headers and shows that no
  // Connection header is sent on the channel. The single fetch's requests carry "Connection:
  // close" instead.
  EXPECT_EQ(server.requests()[0].raw, "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                          "\r\nCookie: PHPSESSID=sess1\r\nUser-Agent: ua\r\n\r\n");
  server.route("/post.php", [](const FakeRequest& r) { return FakeAnswer::ok(r.body); });
  // Parameters turn the request into a form body, encoded as it is sent: the blank becomes a plus
  // and the ampersand %26, so that it can't be taken for the separator between two fields.
  EXPECT_EQ(p.fetch("/post.php", Params{{"a", "x y"}, {"b", "&"}}).get().text, "a=x+y&b=%26");
  EXPECT_EQ(server.requests()[1].headerNames(),
            (std::vector<std::string>{"Host", "Cookie", "User-Agent", "Content-Type", "Content-Length"}));
}

TEST(FetchPagePiped, RelativeRedirectFollowsOnTheChannelAndRunsTheHooksAgain) {
  FakeGameServer server;
  server.route("/fight.php", FakeAnswer::redirect("main.php").with("Set-Cookie", "PHPSESSID=renewed; path=/").with("X-Other", "1"));
  server.route("/main.php", FakeAnswer::ok("main page"));
  Piped p(server);
  OutputCapture out;
  auto w = p.fetch("/fight.php");
  FetchResult r = w.get();
  EXPECT_EQ(r.text, "main page");
  EXPECT_EQ(r.uri.text(), server.url("/main.php"));
  // The piped fetch keeps the redirect's Location as well as its Set-Cookie, where the single
  // fetch keeps just the latter. X-Other and the redirect's Content-Length are dropped, and the 9
  // belongs to "main page".
  EXPECT_EQ(r.headers, (Headers{{"Location", "main.php"},
                                {"Set-Cookie", "PHPSESSID=renewed; path=/"},
                                {"Content-Length", "9"}}));
  // Both hooks run once for each request on the channel: once for /fight.php and once for
  // /main.php.
  EXPECT_EQ(p.before, 2);
  EXPECT_EQ(p.after, 2);
  EXPECT_EQ(server.connections(), 1) << "followed on the same channel";
  EXPECT_EQ(cookiesSent(server), (std::vector<std::string>{kCookie, "PHPSESSID=renewed"}));
  EXPECT_EQ(out.text(), "set-cookie_pipe: PHPSESSID\n");
  // Asking the same waiter again must not fetch again; the request count below stays at 2.
  EXPECT_EQ(w.get().text, "main page") << "a second run gives the same result";
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(FetchPagePiped, AbsoluteRedirectIsAFreshSingleFetch) {
  FakeGameServer server;
  server.route("/a.php", FakeAnswer::redirect(server.url("/b.php")).with("Set-Cookie", "PHPSESSID=x2"));
  server.route("/b.php", FakeAnswer::ok("b page").with("X-B", "1"));
  Piped p(server);
  FetchResult r = p.fetch("/a.php").get();
  EXPECT_EQ(r.text, "b page");
  // Unlike a redirect followed on the channel, nothing of the first answer is merged in, not even
  // its Set-Cookie. The new cookie still reaches the second request, as checked below.
  EXPECT_EQ(r.headers, (Headers{{"X-B", "1"}, {"Content-Length", "6"}})) << "the single fetch's result as it is";
  // The second request leaves the channel, so the hooks run for the first one alone.
  EXPECT_EQ(p.before, 1);
  EXPECT_EQ(p.after, 1);
  auto last = server.requests().back();
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_EQ(last.header("Cookie"), "PHPSESSID=x2");
  // One connection is the channel's, the other was opened for the absolute address.
  EXPECT_EQ(server.connections(), 2);
}

TEST(FetchPagePiped, ASchemeRelativeLocationGoesToItsOwnHost) {
  FakeGameServer server;
  FakeGameServer other;
  other.route("/x", FakeAnswer::ok("other's x"));
  server.route("/y", FakeAnswer::ok("game's y"));
  const std::string otherPort = std::to_string(other.port()), gamePort = std::to_string(server.port());
  struct Case {
    std::string location;
    std::string page;
    std::string cookie;      // what the page's server got
    int gameConnections;     // 1: only the channel's
  };
  // A Location starting with two slashes names a host and takes the scheme from the base. The
  // cases show that the cookie depends on the host alone, while staying on the channel needs the
  // same host and port. The port is compared as a number: with a leading zero it is still the game
  // server's own.
  const std::vector<Case> cases{
      // Another host: a fresh connection without the session.
      {"//localhost:" + otherPort + "/x", "other's x", "-", 1},
      // The game's host on another port: fresh, and the cookie goes (the port does not matter).
      {"//127.0.0.1:" + otherPort + "/x", "other's x", kCookie, 1},
      // The game server's own authority: on the channel, as a path.
      {"//127.0.0.1:" + gamePort + "/y", "game's y", kCookie, 1},
      {"//127.0.0.1:0" + gamePort + "/y?q", "game's y", kCookie, 1},
  };
  for (const auto& c : cases) {
    // The same route is set anew for each case, and a new Piped gives each case its own channel.
    server.route("/jump", FakeAnswer::redirect(c.location));
    size_t otherBefore = other.requests().size(), gameBefore = server.requests().size();
    Piped p(server);
    FetchResult r = p.fetch("/jump").get();
    EXPECT_EQ(r.text, c.page) << c.location;
    bool toOther = c.page == "other's x";
    EXPECT_EQ(other.requests().size() - otherBefore, toOther ? 1u : 0u) << c.location;
    // The game server sees the /jump request in every case, and a second one when the redirect
    // leads back to it.
    EXPECT_EQ(server.requests().size() - gameBefore, toOther ? 1u : 2u) << c.location;
    FakeRequest last = toOther ? other.requests().back() : server.requests().back();
    EXPECT_EQ(last.header("Cookie").value_or("-"), c.cookie) << c.location;
    // The result keeps the address as the Location wrote it, including the leading zero of the
    // port and the query.
    EXPECT_EQ(r.uri.text(), "http:" + c.location) << c.location;
    EXPECT_EQ(p.before, toOther ? 1 : 2) << c.location;
  }
  EXPECT_EQ(server.connections(), static_cast<int>(cases.size())) << "one channel each, nothing else";

  // The single fetch resolves it the same way.
  server.route("/jump", FakeAnswer::redirect("//localhost:" + otherPort + "/x"));
  EXPECT_EQ(fetchPageSingle(mkuri("/jump"), std::nullopt, gameConnection(server), false).text, "other's x");
  EXPECT_EQ(other.requests().back().header("Cookie"), std::nullopt);
}

TEST(FetchPagePiped, FailuresReachTheWaiterEachTime) {
  RefType ref = testing::makeTestRef();
  ConnectionValues conn{kCookie, "ua", mkuri("http://127.0.0.1/"), nullptr};
  // The channel is pointed at a closed port, so the connection itself fails. The base address
  // plays no part in where the channel connects.
  conn.connchan = connChanWorker("http://127.0.0.1:" + std::to_string(FakeGameServer::closedPort()) + "/");
  OutputCapture out;
  auto w = fetchPagePiped(ref, mkuri("/main.php"), std::nullopt, conn, {}, {});
  // The failure is kept with the waiter and thrown for each get, so a second caller learns of it
  // too and is not left waiting.
  EXPECT_THROW(w.get(), HttpRequestException);
  EXPECT_THROW(w.get(), HttpRequestException);
  EXPECT_TRUE(out.contains("httpreq error for /main.php: Network connection error while loading /main.php"));

  // A browser value that would break the request line is refused before anything is queued.
  FakeGameServer server;
  // The line break in the cookie would end its header early and start another one. The hook count
  // of 0 and the empty request list show that the fetch stops before either the hook or the server
  // is reached.
  Piped p(server, std::string("PHPSESSID=a\r\nX-Injected: 1"));
  EXPECT_THROW(p.fetch("/main.php").get(), UserError);
  EXPECT_EQ(p.before, 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST(FetchPagePiped, StopsAfterTwentyRedirects) {
  FakeGameServer server;
  server.route("/loop", FakeAnswer::redirect("/loop"));
  Piped p(server);
  try {
    p.fetch("/loop").get();
    ADD_FAILURE();
  } catch (const UserError& e) {
    EXPECT_NE(e.message().find("too many redirects"), std::string::npos);
  }
  // The first request plus 20 followed redirects. The limit is the single fetch's, and because the
  // address stays on the channel the hook runs for all 21.
  EXPECT_EQ(server.requests().size(), 21u);
  EXPECT_EQ(p.before, 21);
}

// ---- the time limit ----

// The game server's limit made short for one test, and restored after it.
class ShortGameServerTimeout {
 public:
  explicit ShortGameServerTimeout(std::chrono::milliseconds timeout) { limits::setGameServerTimeout(timeout); }
  // Puts back the built-in limit, not the value found at construction, so two of these should not
  // be nested. Being a destructor, it also runs when the test leaves by an exception.
  ~ShortGameServerTimeout() { limits::setGameServerTimeout(limits::kGameServerTimeout); }
};

TEST(GameServerTimeLimit, IsSixtySecondsUnlessATestSaysOtherwise) {
  EXPECT_EQ(limits::gameServerTimeout(), std::chrono::seconds(60));
  // A default-constructed options object takes its limits from the current settings, so these
  // values hold while no override is set and the environment variables are unset.
  EXPECT_EQ(ConnChanOptions{}.timeout, std::chrono::seconds(60));
  EXPECT_EQ(limits::gameServerExchange().idle, std::chrono::seconds(60));
  EXPECT_EQ(limits::gameServerExchange().total, std::chrono::seconds(120));
  EXPECT_EQ(ConnChanOptions{}.answerLimit, std::chrono::seconds(120));
  EXPECT_EQ(ConnChanOptions{}.idleClose, std::chrono::seconds(300));
}

TEST(GameServerTimeLimit, SettingsAreWholeSeconds) {
  using limits::gameAnswerLimitSeconds;
  using limits::idleCloseSeconds;
  EXPECT_EQ(gameAnswerLimitSeconds(std::nullopt), 120);
  EXPECT_EQ(idleCloseSeconds(std::nullopt), 300);
  EXPECT_EQ(gameAnswerLimitSeconds("1"), 1);
  EXPECT_EQ(idleCloseSeconds("86400"), 86400);
  // Just outside the accepted form or range: nothing at all, zero, a sign, a fraction, a unit, a
  // leading blank, hexadecimal, one above the maximum, and a number too large for a 32-bit int.
  for (const char* bad : {"", "0", "-5", "1.5", "5s", " 5", "0x10", "86401", "99999999999"}) {
    for (const auto& [name, read] : std::vector<std::pair<std::string, int (*)(const std::optional<std::string>&)>>{
             {"BRACKWEN_GAME_ANSWER_LIMIT", gameAnswerLimitSeconds}, {"BRACKWEN_IDLE_CLOSE", idleCloseSeconds}}) {
      try {
        read(std::string(bad));
        ADD_FAILURE() << name << " took " << vt::show(std::string(bad));
      } catch (const UserError& e) {
        EXPECT_EQ(e.message(), name + " is not a number of seconds from 1 to 86400: " + vt::show(std::string(bad)));
      }
    }
  }

  // Read from the environment when a fetch or a channel starts; at run time a
  // value that does not read is the default (start-up refuses it).
  ::setenv("BRACKWEN_GAME_ANSWER_LIMIT", "7", 1);
  ::setenv("BRACKWEN_IDLE_CLOSE", "later", 1);
  // Each setting is read on its own: the 7 takes effect although the other variable is unreadable
  // and falls back to 300.
  EXPECT_EQ(limits::gameServerExchange().total, std::chrono::seconds(7));
  EXPECT_EQ(ConnChanOptions{}.idleClose, std::chrono::seconds(300));
  try {
    // The start-up check is strict where the reads above are lenient. It accepts the 7 and names
    // the variable that does not read, with its value in quotes.
    limits::checkGameServerLimitSettings();
    ADD_FAILURE();
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(), "BRACKWEN_IDLE_CLOSE is not a number of seconds from 1 to 86400: \"later\"");
  }
  ::unsetenv("BRACKWEN_GAME_ANSWER_LIMIT");
  ::unsetenv("BRACKWEN_IDLE_CLOSE");
  EXPECT_NO_THROW(limits::checkGameServerLimitSettings());
}

// The failure of each way of fetching from a slow server: on fresh
// connections the single fetch, the login post and a piped fetch's absolute
// redirect; then the session's channel. The server answers /main.php and
// /login.php slowly.
std::vector<std::string> failuresOfEveryFetch(FakeGameServer& slow) {
  // Turns the outcome into text whichever of the two exception types is thrown. A fetch that
  // succeeds gives "no failure", so it shows up in the comparison instead of being skipped.
  auto failureOf = [](const std::function<void()>& fetch) -> std::string {
    try {
      fetch();
    } catch (const UserError& e) {
      return e.message();
    } catch (const HttpRequestException& e) {
      return e.failureText();
    }
    return "no failure";
  };
  // The order matters to the callers, which compare the whole list: single fetch, login,
  // redirected piped fetch, then the channel.
  std::vector<std::string> out;
  out.push_back(
      failureOf([&] { fetchPageSingle(mkuri("/main.php"), std::nullopt, gameConnection(slow), false); }));
  RefType ref = testing::makeTestRef();
  out.push_back(
      failureOf([&] { login(mkuri("/login.php"), {{"password", ""}}, ref, "ua", mkuri(slow.url())); }));
  // This server answers at once, so the channel works and the failure comes from the fresh
  // connection to the slow server.
  FakeGameServer game;
  game.route("/away.php", FakeAnswer::redirect(slow.url("/main.php")));
  Piped redirected(game);
  out.push_back(failureOf([&] { redirected.fetch("/away.php").get(); }));
  Piped piped(slow);
  out.push_back(failureOf([&] { piped.fetch("/main.php").get(); }));
  return out;
}

TEST(GameServerTimeLimit, ASilentServerFailsEveryFetchAfterTheLimit) {
  using namespace std::chrono_literals;
  ShortGameServerTimeout quick(200ms);
  FakeGameServer silent;
  silent.route("/main.php", FakeAnswer::silent());
  silent.route("/login.php", FakeAnswer::silent());
  const std::string noAnswer = "no answer from 127.0.0.1:" + std::to_string(silent.port()) + " for 0.2 seconds";
  const std::string oneShot = "simpleHTTP [ErrorMisc " + vt::show(noAnswer) + "]";
  OutputCapture out;
  // The first three fail on fresh connections and wrap the reason as a simpleHTTP error; the
  // channel reports the bare reason. The third names the slow server's port, not that of the
  // server which redirected to it.
  EXPECT_EQ(failuresOfEveryFetch(silent), (std::vector<std::string>{oneShot, oneShot, oneShot, noAnswer}));
  EXPECT_TRUE(out.contains("simpleHTTP: ErrorMisc " + vt::show(noAnswer) + " while downloading GET /main.php"));
  EXPECT_TRUE(out.contains("httpreq error for /main.php: Network connection error while loading /main.php (exception: " +
                           noAnswer + ")"));
}

TEST(GameServerTimeLimit, ARequestTheServerTakesInSlowlyFailsAtTheAnswerLimit) {
  // Each read of the server's is progress; the limit in all counts the writing too.
  using namespace std::chrono_literals;
  limits::setGameAnswerLimit(300ms);
  FakeGameServer slow;
  slow.route("/main.php", FakeAnswer::ok("main"));
  // At 1024 bytes every 20 ms, the 33,554,432 bytes of the body need 32,768 reads, or about 655
  // seconds. No single pause comes near the 60 second idle limit, so the 0.3 second limit in all
  // has to end it.
  slow.readSlowly(20ms, 1024);
  const Params big{{"body", std::string(32 << 20, 'b')}};
  std::string failure = "no failure";
  auto start = std::chrono::steady_clock::now();
  try {
    fetchPageSingle(mkuri("/main.php"), big, gameConnection(slow), false);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Unbounded, the 32 MB take ten minutes; making the request takes seconds
  // under the sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(failure,
            "the exchange with 127.0.0.1:" + std::to_string(slow.port()) + " took longer than 0.3 seconds in all");
  // The limit is process-wide, so the override is dropped here for the tests that follow.
  limits::setGameAnswerLimit(std::nullopt);
}

TEST(GameServerTimeLimit, ATricklingServerFailsEveryFetchAtTheAnswerLimit) {
  // A byte every 20 ms is progress, so only the limit in all ends the wait.
  using namespace std::chrono_literals;
  limits::setGameAnswerLimit(300ms);
  FakeGameServer trickling;
  trickling.route("/main.php", FakeAnswer::trickled(std::string(1000, 'm'), 20ms));
  trickling.route("/login.php", FakeAnswer::trickled(std::string(1000, 'l'), 20ms));
  const std::string tooLong =
      "the exchange with 127.0.0.1:" + std::to_string(trickling.port()) + " took longer than 0.3 seconds in all";
  const std::string oneShot = "simpleHTTP [ErrorMisc " + vt::show(tooLong) + "]";
  OutputCapture out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failuresOfEveryFetch(trickling), (std::vector<std::string>{oneShot, oneShot, oneShot, tooLong}));
  // Four fetches at 0.3 seconds make about 1.2 seconds, which leaves room for slow machines. A
  // single answer read to its end, 1000 bytes at 20 ms each, would already break the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "each fails at 0.3 s, not after 20 s";
  EXPECT_TRUE(out.contains("simpleHTTP: ErrorMisc " + vt::show(tooLong) + " while downloading GET /main.php"));
  limits::setGameAnswerLimit(std::nullopt);
}

}  // namespace
}  // namespace brackwen
