/*
 * Checks how the settings for port, malloc arenas, listen address and game server turn from
 * optional text into values. The parsing functions take the text as an argument, with std::nullopt
 * for an unset variable, so most cases leave the process environment alone. A refusal is expected
 * as a UserError, and several tests compare its whole message. The few cases that do go through
 * the environment set or clear the variable first.
 */
#include "proxy/startup_settings.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {
namespace {

TEST(StartupSettings, PortIsOneWholeNumberFromOneTo65535) {
  // An unset variable gives the default. An empty one counts as set, so it is among the refused
  // values below.
  EXPECT_EQ(portFromSetting(std::nullopt), 18481);
  for (auto [text, port] : std::vector<std::pair<std::string, int>>{
           {"18500", 18500}, {"1", 1}, {"65535", 65535}, {"018500", 18500}, {"0000000000000000000000080", 80}})
    EXPECT_EQ(portFromSetting(text), port) << text;
  // No silent 16-bit wrap: 83969 would be 18433. Decimal digits only: "0x5a5b" would be 23131.
  for (std::string bad : {"18500x", "18500 ", " 18500", "abc", "", "0", "-1", "+18500", "65536", "83969", "1.5",
                          "99999999999999999999999", "0x5a5b", "0X5A5B", "0o777", "0b1", "1e3", "(18500)",
                          "\"18500\"", "１８５００"}) {
    try {
      portFromSetting(bad);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining values are
      // still tried.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(), "BRACKWEN_PORT is not a whole number from 1 to 65535: " + vt::show(bad));
    }
  }
}

TEST(StartupSettings, MallocArenasIsOneWholeNumberFromOneTo64) {
  EXPECT_EQ(mallocArenasFromSetting(std::nullopt), 4);
  // "064" must be read as decimal 64, the upper limit; read as octal it would be 52.
  for (auto [text, arenas] : std::vector<std::pair<std::string, int>>{{"1", 1}, {"8", 8}, {"064", 64}})
    EXPECT_EQ(mallocArenasFromSetting(text), arenas) << text;
  for (std::string bad : {"0", "65", "-2", "", "4 ", "four", "0x4", "99999999999999999999"}) {
    try {
      mallocArenasFromSetting(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(), "BRACKWEN_MALLOC_ARENAS is not a whole number from 1 to 64: " + vt::show(bad));
    }
  }
  // The value stays set to the end of the test, so the check and limitMallocArenas both meet
  // "none", and only the check may throw.
  testing_support::ScopedEnv env("BRACKWEN_MALLOC_ARENAS", "none");
  EXPECT_THROW(checkMallocArenasSetting(), UserError);
  // Before the start-up check has refused it, the default holds.
  EXPECT_NO_THROW(limitMallocArenas());
}

TEST(StartupSettings, ListenAddressIsANumericIpv4Address) {
  EXPECT_EQ(listenAddressFromSetting(std::nullopt), "127.0.0.1");
  EXPECT_EQ(listenAddressFromSetting("0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(listenAddressFromSetting("192.168.1.20"), "192.168.1.20");
  for (std::string bad : {"localhost", "::1", "1.2.3", "", "127.0.0.1 ", "256.1.1.1"})
    EXPECT_THROW(listenAddressFromSetting(bad), UserError) << bad;
}

TEST(StartupSettings, GameServerIsAnAbsoluteHttpUrl) {
  for (std::string good : {"http://127.0.0.1:9/", "http://game.test", "HTTP://game.test/", "http://game.test/zoz/"})
    EXPECT_EQ(gameServerUrlFromSetting(good), good);
  // The value is optional because unset and empty have different messages: std::nullopt gives "is
  // not set", "" gives notAbsolute.
  struct Case {
    std::optional<std::string> value;
    std::string message;
  };
  // notHttp is for a URL with another scheme. A missing scheme or host gives notAbsolute, so
  // "http:/main.php" belongs there although its scheme is right.
  const std::string notHttp = "BRACKWEN_SERVER is not an http URL; Brackwen speaks only plain HTTP to the game server: ";
  const std::string notAbsolute = "BRACKWEN_SERVER is not an absolute http URL: ";
  const std::vector<Case> cases{
      {std::nullopt, "BRACKWEN_SERVER is not set: set it to the game server's address "
                     "(BRACKWEN_SERVER=http://<game server>/)"},
      {"https://game.test/", notHttp + "\"https://game.test/\""},
      {"ftp://game.test/", notHttp + "\"ftp://game.test/\""},
      {"game.test", notAbsolute + "\"game.test\""},
      {"/main.php", notAbsolute + "\"/main.php\""},
      {"", notAbsolute + "\"\""},
      {"http:/main.php", notAbsolute + "\"http:/main.php\""},
      {"http://", notAbsolute + "\"http://\""},
      {"http://a b/", notAbsolute + "\"http://a b/\""},
  };
  for (const auto& c : cases) {
    try {
      gameServerUrlFromSetting(c.value);
      ADD_FAILURE() << "accepted " << c.value.value_or("nothing");
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(StartupSettings, GameServerComesFromTheSettingEachTime) {
  {
    testing_support::ScopedEnv env("BRACKWEN_SERVER", "http://127.0.0.1:9/");
    // The blocks use different values, so a result remembered from the first call would fail the
    // second.
    EXPECT_EQ(gameServerUrlFromEnvironment(), "http://127.0.0.1:9/");
  }
  {
    testing_support::ScopedEnv env("BRACKWEN_SERVER", "");
    // The empty text is passed on as it stands; the placeholder is for an unset variable alone.
    EXPECT_EQ(gameServerUrlFromEnvironment(), "");
  }
  // Start-up has refused an unset one; a request built without it goes nowhere.
  unsetenv("BRACKWEN_SERVER");
  EXPECT_EQ(gameServerUrlFromEnvironment(), kPlaceholderGameServerUrl);
  EXPECT_THROW(checkGameServerSetting(), UserError);
}

}  // namespace
}  // namespace brackwen
