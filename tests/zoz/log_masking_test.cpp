#include "zoz/log_masking.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brackwen
