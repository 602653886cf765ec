#include "zoz/util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(Version, UserAgentIsThePrefixAndTheVersion) {
  EXPECT_EQ(brackwenVersion, "2.27b");
  EXPECT_EQ(brackwenUserAgent, "brackwen/2.27b");
}

TEST(SessionId, TakesTheOnePhpSessionValue) {
  const std::string oneValue = "PHPSESSID=abc123def; path=/; appserver=www4";
  EXPECT_EQ(getSessionId(oneValue), md5hex("abc123def"));
  EXPECT_EQ(getSessionId(std::string("PHPSESSID=a1")), md5hex("a1"));
  const std::vector<std::optional<std::string>> none = {
      std::nullopt,
      std::string("PHPSESSID=abc; PHPSESSID=def"),
      std::string("PHPSESSID=Abc"),
      std::string("phpsessid=abc"),
      std::string("other=1"),
  };
  for (const auto& c : none) EXPECT_FALSE(getSessionId(c).has_value()) << c.value_or("(no cookie)");
}

TEST(QueryParams, DecodesTheFormEncoding) {
  EXPECT_EQ(getQueryParams(mkuri("/x.php?a=1+2&b=%41&c")), (Params{{"a", "1 2"}, {"b", "A"}, {"c", ""}}));
  EXPECT_EQ(getQueryParams(mkuri("/x.php?")), Params{});
  EXPECT_FALSE(getQueryParams(mkuri("/x.php")).has_value());
  EXPECT_EQ(decodeForm("a=%zz&b=%4&&=v&k=x=y%e9"),
            (Params{{"a", "%zz"}, {"b", "%4"}, {"", ""}, {"", "v"}, {"k", "x=y\xe9"}}));
  EXPECT_EQ(decodeForm("pwd=ab%2B1&graf=%2Fwhois+Someone"), (Params{{"pwd", "ab+1"}, {"graf", "/whois Someone"}}));
}

TEST(Regex, FollowsPosixExtendedRulesOverBytes) {
  EXPECT_THROW(getMatchStr("id=([0-9]+)", "id=1 id=2"), UserError);
  try {
    getMatchStr("id=([0-9]+)", "id=1 id=2");
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(), "getMatchStr error: id=([0-9]+)");
  }
  EXPECT_EQ(getMatchGroups("id=([0-9]+)", "id=1 id=2"), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  EXPECT_EQ(getMatchStr("id=([0-9]+)", "x id=42 y"), "42");
  EXPECT_EQ(getTwoMatchStr("([a-z]+)=([0-9]+)", "k=7"), std::make_pair(std::string("k"), std::string("7")));

  struct Case {
    std::string pattern, text;
    std::vector<std::vector<std::string>> matches;
  };
  const std::string nulText("<a>\0b\xe9</a>", 11);
  const std::vector<Case> cases = {
      {"a(.*)b", "a\nb", {{"\n"}}},                                  // a line break is ordinary
      {"<([^<]*)>", "<x\ny>", {{"x\ny"}}},                          // also for negated brackets
      {"^b", "a\nb", {}},                                           // ^ only at the start of the text
      {"a$", "a\nb", {}},                                           // $ only at its end
      {"(x)|(y)", "y", {{"", "y"}}},                                // a group outside the match is empty
      {"(a|ab)(c|bcd)(d*)", "abcd", {{"a", "bcd", ""}}},            // leftmost-longest
      {"{ *\"(.*)\", *SEMIRARE *}", "x { \"The Road\", SEMIRARE } y", {{"The Road"}}},  // lone braces
      {"a{2}", "aaa", {{}}},                                        // an interval still counts
      {"{2}", "a{2}", {{}}},                                        // but not at the start
      {"\\w(b)", "wb ab", {{"b"}}},                                 // a backslash makes a letter literal
      {"\\.\\(", "x.(", {{}}},
      {"([0-9])\\1", "22 21", {{"2"}}},                             // no back references: \1 is a 1
      {"<a>(.)b(\xe9)", nulText, {{std::string(1, '\0'), "\xe9"}}},  // NUL and bytes above 127
      {"[a-z]+", "AbC", {{}}},                                      // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(getMatchGroups(c.pattern, c.text), c.matches) << c.pattern;
  EXPECT_THROW(getMatchGroups("(a", "a"), UserError);
}

TEST(Md5, HexDigestOfBytes) {
  EXPECT_EQ(md5hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5hex(std::string("\xff\0", 2)).size(), 32u);
}

TEST(Directories, AreCreatedUnderTheDataDirectory) {
  TempDir tmp;
  for (const std::string& base : {tmp.path() + "/bw", tmp.path() + "/bw/"}) {
    ScopedEnv env("BRACKWEN_DIRECTORY", base);
    EXPECT_EQ(getDirectory("state"), tmp.path() + "/bw/state/");
    struct stat st {};
    EXPECT_EQ(stat((tmp.path() + "/bw/state").c_str(), &st), 0);
    EXPECT_EQ(getDirectory("detailed log"), tmp.path() + "/bw/logs/detailed/");
    EXPECT_EQ(getDirectory("sqlite3 log"), tmp.path() + "/bw/logs/raw/");
    EXPECT_EQ(getDirectory("log"), tmp.path() + "/bw/logs/");
    EXPECT_EQ(getFilePath("state", "sessions.sqlite3"), tmp.path() + "/bw/state/sessions.sqlite3");
  }
  {
    ScopedEnv home("HOME", tmp.path() + "/home");
    unsetenv("BRACKWEN_DIRECTORY");
    EXPECT_EQ(getDirectory("state"), tmp.path() + "/home/.brackwen/state/");
  }
  ScopedEnv env("BRACKWEN_DIRECTORY", tmp.path() + "/file");
  testing_support::writeFile(tmp.path() + "/file", "x");
  EXPECT_THROW(getDirectory("state"), IOError);
  EXPECT_THROW(getDirectory("other"), std::logic_error);
}

TEST(Directories, FileNamesFromOutsideCannotLeaveTheirDirectory) {
  TempDir tmp;
  ScopedEnv env("BRACKWEN_DIRECTORY", tmp.path() + "/bw");
  for (const std::string& bad : std::vector<std::string>{"../x", "a/b", ".", "..", std::string("a\0b", 3)})
    EXPECT_THROW(getFilePath("state", bad), UserError) << bad;
  EXPECT_FALSE(testing_support::fileExists(tmp.path() + "/bw"));  // nothing created for a refused name
  EXPECT_EQ(getFilePath("state", "character-..x.state.sqlite3"), tmp.path() + "/bw/state/character-..x.state.sqlite3");
}

TEST(Records, ExceptionTextForms) {
  EXPECT_STREQ(ApiPageException("{}").what(), "Error loading API, page returned: {}");
  EXPECT_STREQ(HttpRequestException(mkuri("http://h/main.php?x=1"), "connection refused").what(),
               "Network connection error while loading /main.php (exception: connection refused)");
  EXPECT_STREQ(UrlMismatchException("/fight.php", mkuri("/main.php")).what(),
               "Error loading URL: /fight.php, received: /main.php");
  EXPECT_STREQ(NotLoggedInException().what(), "Not logged in");
  EXPECT_STREQ(UserError("bad").what(), "user error (bad)");
  // A user error counts among the I/O failures.
  EXPECT_THROW(throw UserError("x"), IOError);
}

}  // namespace
}  // namespace brackwen
