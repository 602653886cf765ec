/*
 * Exercises the page operations: fetches that accept or refuse a page by where they ended, login
 * posts, the player lookup through chat and the reading of one word from an effect's page. Some
 * tests run on a SpyRef, whose fetch functions answer at once with a fixed text and record the
 * request. Those that depend on cookies, headers or redirects talk to a FakeGameServer and look at
 * the requests it received. Printed lines are read through an OutputCapture, which has to exist
 * before the call whose output is compared.
 */
#include "zoz/info.hpp"

#include <gtest/gtest.h>

#include "support/fake_game_server.hpp"
#include "support/test_ref.hpp"
#include "util/output.hpp"
#include "zoz/network.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using testing::FakeAnswer;
using testing::FakeCharacter;
using testing::FakeGameServer;
using testing::FakeRequest;

// A ref whose fetches all end on the given final URI with the given text, and
// which records what it was asked.
struct SpyRef {
  RefType ref = testing::makeTestRef();
  std::vector<std::string> asked;
  std::vector<OptParams> params;

  // The functions capture this, so a copied SpyRef would carry functions that still record into
  // the original's vectors; use it where it was constructed. The text and the URI are captured by
  // value because the parameters are gone by the time a fetch runs.
  SpyRef(std::string text, std::string finalUri, bool errorPage = false) {
    ref.processingstuff.rawfetch = [this, text, finalUri](const RefType&, const Uri& u, const OptParams& p) {
      asked.push_back("raw " + u.text());
      params.push_back(p);
      return util::Waiting<FetchResult>::ofValue(FetchResult{text, mkuri(finalUri), {}});
    };
    ref.processingstuff.apifetch = [this, text, finalUri](const RefType&, const Uri& u, const OptParams& p,
                                                          std::function<void()> h1, std::function<void()> h2) {
      // Both callbacks have to hold something callable here, as calling an empty std::function
      // throws std::bad_function_call.
      h1();
      h2();
      asked.push_back("api " + u.text());
      params.push_back(p);
      return util::Waiting<FetchResult>::ofValue(FetchResult{text, mkuri(finalUri), {}});
    };
    // The errorPage flag reaches only this fetch, since a FetchResult has no place for it.
    ref.processingstuff.fullfetch = [this, text, finalUri, errorPage](const RefType&, const Uri& u, const OptParams& p) {
      asked.push_back("full " + u.text());
      params.push_back(p);
      return util::Waiting<PageResult>::ofValue(PageResult{errorPage, text, mkuri(finalUri)});
    };
  }
};

TEST(PageOperations, PathChecksOfThePlainFetches) {
  // A redirect to the same path with another query passes.
  SpyRef same("the page", "http://game/inventory.php?which=2");
  EXPECT_EQ(rawGetPage("/inventory.php?which=1", same.ref), "the page");
  EXPECT_EQ(rawGetApiPage("/inventory.php?which=1", same.ref), "the page");
  EXPECT_EQ(same.asked, (std::vector<std::string>{"raw /inventory.php?which=1", "api /inventory.php?which=1"}));
  // A plain get passes no parameters at all, which is not the same as an empty list.
  EXPECT_EQ(same.params, (std::vector<OptParams>{std::nullopt, std::nullopt}));

  // The maintenance page counts as logged out just like the login page, and the query on the first
  // URI makes no difference to that.
  for (const char* loggedOut : {"http://game/login.php?x=1", "http://game/maint.php"}) {
    SpyRef spy("login form", loggedOut);
    OutputCapture out;
    EXPECT_THROW(rawGetPage("/fight.php", spy.ref), NotLoggedInException);
    EXPECT_THROW(rawGetApiPage("/api.php?what=status", spy.ref), NotLoggedInException);
    EXPECT_EQ(out.text(), "") << "nothing is printed";
    // A processed POST knows no login test: it is a mismatch like any other.
    try {
      rawPostPage("/fight.php?action=attack", {{"a", "1"}}, spy.ref);
      ADD_FAILURE();
    } catch (const UrlMismatchException& e) {
      // The message carries both URIs whole, with their queries.
      EXPECT_EQ(std::string(e.what()), std::string("Error loading URL: /fight.php?action=attack, received: ") + loggedOut);
    }
    // The printed line has paths only: "?action=attack" and the "?x=1" of the first URI are left
    // out. As the whole output is compared, this also shows that the two gets before it added
    // nothing.
    EXPECT_EQ(out.text(), "got uri: " + mkuri(loggedOut).path + " when posting /fight.php\n");
  }

  SpyRef elsewhere("main", "http://game/main.php");
  OutputCapture out;
  try {
    rawGetPage("/fight.php?action=attack", elsewhere.ref);
    ADD_FAILURE();
  } catch (const UrlMismatchException& e) {
    EXPECT_EQ(e.requested(), "/fight.php?action=attack");
    EXPECT_EQ(e.received().text(), "http://game/main.php");
  }
  EXPECT_THROW(rawGetApiPage("/api.php", elsewhere.ref), UrlMismatchException);
  // Unlike the post's line, these show the received URI in full and the request with its query.
  EXPECT_EQ(out.text(),
            "got uri: http://game/main.php when raw-getting /fight.php?action=attack\n"
            "got uri: http://game/main.php when raw-getting /api.php\n");
  // The final URI has the path that was asked for, so the same ref that failed above now gives its
  // text.
  EXPECT_EQ(rawPostPage("/main.php", {{"a", "1"}}, elsewhere.ref), "main");
  EXPECT_EQ(elsewhere.params.back(), (OptParams{Params{{"a", "1"}}}));
}

TEST(PageOperations, FullFetchesReturnErrorPagesLikePages) {
  SpyRef failed("Error: processing failed", "http://game/error", true);
  // The path asked for is /main.php and the final one is /error, yet nothing is thrown: the caller
  // has to look at the returned URI or text to notice.
  auto [text, uri] = fetchPageFull("/main.php", failed.ref);
  EXPECT_EQ(text, "Error: processing failed");
  EXPECT_EQ(uri.text(), "http://game/error");
  auto posted = postPageFull("/x.php", {{"k", "v"}}, failed.ref);
  EXPECT_EQ(posted.first, "Error: processing failed");
  EXPECT_EQ(failed.asked, (std::vector<std::string>{"full /main.php", "full /x.php"}));
  EXPECT_EQ(failed.params, (std::vector<OptParams>{std::nullopt, Params{{"k", "v"}}}));
  EXPECT_THROW(fetchPageFull("not a url", failed.ref), UserError);
}

TEST(PageOperations, LoginPostsWithoutTheSessionsCookie) {
  FakeGameServer server;
  server.route("/login.php", FakeAnswer::redirect("/main.php")
                                 .with("Set-Cookie", "PHPSESSID=fresh; path=/")
                                 .with("X-Other", "dropped"));
  server.route("/main.php", FakeAnswer::ok("welcome").with("Set-Cookie", "appserver=1").with("Location", "/x"));
  // The old session cookie is there to show that login leaves it out. The agent "ua" likewise
  // loses to the one given to login itself.
  ConnectionType connection{std::string("PHPSESSID=old"), "ua", mkuri(server.url()), nullptr, {}};
  RefType ref = testing::makeTestRef(connection);
  OutputCapture out;
  FetchResult r = login(mkuri("/login.php"), {{"loginname", "me"}, {"password", ""}}, ref, "my agent", mkuri(server.url()));
  EXPECT_EQ(r.text, "welcome");
  // Set-Cookie headers are gathered from the redirect and from the final answer, in that order.
  // Location comes from the final answer only, so the redirect's "/main.php" is absent, and
  // X-Other is dropped.
  EXPECT_EQ(r.headers, (Headers{{"Set-Cookie", "PHPSESSID=fresh; path=/"}, {"Set-Cookie", "appserver=1"}, {"Location", "/x"}}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].header("Cookie")) << "no cookie at all on the login post";
  // An empty value is still sent, as a name with nothing after the equals sign.
  EXPECT_EQ(reqs[0].body, "loginname=me&password=");
  EXPECT_EQ(reqs[0].header("User-Agent"), "my agent");
  // The cookie just set by the redirect goes along to the next page, cut to its name and value
  // without "; path=/".
  EXPECT_EQ(reqs[1].header("Cookie"), "PHPSESSID=fresh");
  EXPECT_EQ(out.lines().front(), "posting login!");
}

TEST(PageOperations, GetPlayerIdAsksWhoisAndNeedsExactlyOneLink) {
  FakeGameServer server;
  const std::string one = "<a target=mainpane href=\"showplayer.php?who=12345\">Some Body</a>";
  const std::string other = "<a target=mainpane href=\"showplayer.php?who=777\">Other</a>";
  // One answer for each of the three lookups below, in the order they are made: one link, two
  // links, none.
  server.routeSequence("/submitnewchat.php", {FakeAnswer::ok("<b>" + one + "</b>"), FakeAnswer::ok(one + other),
                                              FakeAnswer::ok("Unknown player")});
  ConnectionType connection{std::string("PHPSESSID=s"), "ua", mkuri(server.url()), connChanWorker(server.url()), {}};
  RefType ref = testing::makeTestRef(connection);
  FakeCharacter character;
  ref.processingstuff.getstatus = [character](const RefType&) { return character.statusJson(); };
  // Sends the lookup through the connection's channel to the fake server, taking the connection
  // values from the ref at the time of the call.
  ref.processingstuff.rawfetch = [](const RefType& r, const Uri& u, const OptParams& p) {
    return fetchPagePiped(r, u, p, connectionValues(getConnection(r)), {}, {});
  };
  OutputCapture out;
  EXPECT_EQ(getPlayerId("Some Body#1", ref), 12345);
  EXPECT_EQ(getPlayerId("Some Body", ref), std::nullopt) << "two links give no id";
  EXPECT_EQ(getPlayerId("Nobody", ref), std::nullopt);
  auto first = server.requests().at(0);
  EXPECT_EQ(first.method, "GET");
  // Blanks become "+" and "#" becomes "%23"; a bare "#" would start the URI's fragment and cut the
  // name short.
  EXPECT_EQ(first.target, "/submitnewchat.php?pwd=" + character.pwd + "&graf=/whois+Some+Body%231");
  auto lines = out.lines();
  // Three lookups with two lines apiece, a start and a done line, also where no id was found.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with("getPlayerId Some Body#1 [")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" UTC]")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("done getPlayerId Some Body#1 [")) << lines[1];

  // A bad pwd field fails where it is used, before anything is asked.
  ref.processingstuff.getstatus = [](const RefType&) { return std::string("{\"status\":{\"pwd\":5}}"); };
  EXPECT_THROW(getPlayerId("x", ref), UserError);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(PageOperations, GetPlayerIdAsksForNamesWithBracketsEncoded) {
  // The final path matches the one asked for, so the path check passes. The id is taken from the
  // link, whose name differs from the one asked for by the last bracket.
  SpyRef spy("<a target=mainpane href=\"showplayer.php?who=42\">[Clan] Name</a>", "http://game/submitnewchat.php");
  FakeCharacter character;
  spy.ref.processingstuff.getstatus = [character](const RefType&) { return character.statusJson(); };
  OutputCapture out;
  EXPECT_EQ(getPlayerId("[Clan] Name]", spy.ref), 42);
  // Square brackets are not allowed bare in a URI's query, so they go out as %5B and %5D.
  EXPECT_EQ(spy.asked, std::vector<std::string>{"raw /submitnewchat.php?pwd=" + character.pwd +
                                                "&graf=/whois+%5BClan%5D+Name%5D"});
}

TEST(PageOperations, GetWabbitWordReadsTheEffectsDescription) {
  // The full stop before the closing quote belongs to the sentence and is not part of the word
  // returned.
  SpyRef spy("<p>And by \"wabbit\" I mean \"carrot cake.\"</p>", "http://game/desc_effect.php?whicheffect=1234");
  EXPECT_EQ(getWabbitWord(1234, spy.ref), "carrot cake");
  EXPECT_EQ(spy.asked, std::vector<std::string>{"raw /desc_effect.php?whicheffect=1234"});

  // The group takes one or more characters other than a quote, and a full stop must come right
  // before the closing quote. The pattern's text is also part of the error message.
  const std::string pattern = "And by \"wabbit\" I mean \"([^\"]+)\\.\"";
  // These fail in different ways: no sentence at all, the full stop outside the quotes, and two
  // matches where exactly one is needed.
  for (const char* page : {"no word here", "And by \"wabbit\" I mean \"carrot\".",
                           "And by \"wabbit\" I mean \"a.\" And by \"wabbit\" I mean \"b.\""}) {
    SpyRef none(page, "http://game/desc_effect.php");
    try {
      getWabbitWord(7, none.ref);
      ADD_FAILURE() << page;
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(), "getMatchStr error: " + pattern) << page;
    }
  }
  // This text would not match the pattern either, so the exception's type shows that the login
  // test comes before the matching.
  SpyRef loggedOut("login", "http://game/login.php");
  EXPECT_THROW(getWabbitWord(7, loggedOut.ref), NotLoggedInException);
}

TEST(PageOperations, LoginWithChallenge) {
  FakeGameServer server;
  server.route("/", FakeAnswer::ok("<form><input type=hidden name=challenge value=\"c0ffee\"></form>"));
  server.route("/login.php", FakeAnswer::redirect("/main.php").with("Set-Cookie", "PHPSESSID=ch; path=/"));
  OutputCapture out;
  auto cookie = loginWithChallenge(ConnectionValues{std::nullopt, "ua", mkuri(server.url()), nullptr}, "me", "hash");
  // The Set-Cookie value is returned as it came, with its attributes.
  EXPECT_EQ(cookie, "PHPSESSID=ch; path=/");
  // Request 0 fetched the page with the challenge; request 1 is the post.
  auto post = server.requests().at(1);
  // The response is the MD5 of the given hash, a colon and the challenge, here of "hash:c0ffee",
  // so the hash itself is not in the body.
  EXPECT_EQ(post.body, "loginname=me&challenge=c0ffee&response=" + md5hex("hash:c0ffee") + "&secure=1&loggingin=Yup.");
  EXPECT_EQ(server.requests().size(), 2u) << "the redirect is not followed";
  EXPECT_TRUE(out.contains("Logged in me...\n"));
}

}  // namespace
}  // namespace brackwen
