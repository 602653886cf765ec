#include "zoz/log_masking.hpp"

#include <gtest/gtest.h>

#include "zoz/http.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

TEST(LogMasking, LoginPasswordsAndResponsesShowAsDots) {
  struct Case {
    std::string uri;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"/login.php?loginname=Zed&password=SECRET", "/login.php?loginname=Zed&password=..."},
      {"http://game.test/login.php?response=R&secure=1&password=", "http://game.test/login.php?response=...&secure=1&password=..."},
      // The name as the game server reads it, encoded or not.
      {"/login.php?pass%77ord=SECRET&a", "/login.php?pass%77ord=...&a"},
      {"/login.php?password", "/login.php?password"},
      {"/login.php?", "/login.php?"},
      // Only the login page's.
      {"/main.php?password=kept", "/main.php?password=kept"},
      {"/login.php.bak?password=kept", "/login.php.bak?password=kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(uriForLogs(mkuri(c.uri)).text(), c.logged) << c.uri;

  Params form{{"loginname", "Zed"}, {"password", "p"}, {"response", "r"}};
  EXPECT_EQ(paramsForLogs(mkuri("/login.php"), form),
            (OptParams{Params{{"loginname", "Zed"}, {"password", "..."}, {"response", "..."}}}));
  EXPECT_EQ(paramsForLogs(mkuri("/main.php"), form), OptParams{form});
  EXPECT_EQ(paramsForLogs(mkuri("/login.php"), std::nullopt), std::nullopt);
}

// A Location is read as the redirect follower reads it, so what the fetch
// follows is what the logs mask.
TEST(LogMasking, LocationsAreMaskedAsTheRedirectFollowerReadsThem) {
  const Uri base = mkuri("http://game.test/");
  struct Case {
    std::string location;
    std::string shown;
    bool repaired;  // how readLocation reads it
  };
  const std::vector<Case> cases{
      {"/login.php?password=SECRET", "http://game.test/login.php?password=...", false},
      // Not a URI as it stands: followed with "+" for each blank, so masked so.
      {"/login.php?password=a b", "http://game.test/login.php?password=...", true},
      {"/login.php?name=a b&response=r", "http://game.test/login.php?name=a+b&response=...", true},
      {"login.php?password=x", "http://game.test/login.php?password=...", false},
      {"//other.test/login.php?password=x", "http://other.test/login.php?password=...", false},
      {"http://else.test/login.php?response=x", "http://else.test/login.php?response=...", false},
      // Nothing to mask: as it came.
      {"/main.php?password=a b", "/main.php?password=a b", true},
      {"/login.php?x=1", "/login.php?x=1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locationForLogs(c.location, base), c.shown) << c.location;
    auto reading = readLocation(c.location);
    ASSERT_TRUE(reading) << c.location;
    EXPECT_EQ(reading->repaired, c.repaired) << c.location;
  }
  // A value no reading takes stays as it is (the fetch refuses it).
  EXPECT_FALSE(readLocation("http://[::1"));
  EXPECT_EQ(locationForLogs("http://[::1", base), "http://[::1");

  Headers headers{{"Set-Cookie", "password=x"}, {"Location", "/login.php?password=a b"}, {"Location", "/x"}};
  EXPECT_EQ(headersForLogs(headers, base), (Headers{{"Set-Cookie", "password=x"},
                                                    {"Location", "http://game.test/login.php?password=..."},
                                                    {"Location", "/x"}}));
}

}  // namespace
}  // namespace brackwen
