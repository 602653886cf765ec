#include "util/uri.hpp"

#include <gtest/gtest.h>

namespace brackwen {
namespace {

Uri parse(const std::string& s) {
  auto u = Uri::parse(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u.value_or(Uri{});
}

// Every example of RFC 3986 section 5.4, normal and abnormal.
TEST(Uri, ResolvesEveryReferenceExampleOfTheRfc) {
  const Uri base = parse("http://a/b/c/d;p?q");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, expected] : cases) EXPECT_EQ(parse(ref).resolvedAgainst(base).text(), expected) << ref;
}

TEST(Uri, ResolvesAgainstARelativeBase) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"custom-logs?which=a", "/", "/custom-logs?which=a"},
      {"../x.php?a=1", "/logs/detailed/", "/logs/x.php?a=1"},
      {"/main.php", "/", "/main.php"},
      {"//other/x", "/", "//other/x"},
      {"http://h/p", "/", "http://h/p"},
      {"?q", "/a.php", "/a.php?q"},
  };
  for (const auto& [ref, base, expected] : cases) {
    Uri r = parse(ref).resolvedAgainst(parse(base));
    EXPECT_EQ(r.text(), expected) << ref << " against " << base;
    EXPECT_FALSE(r.scheme == "brackwen-relative-base");
  }
}

TEST(Uri, KeepsItsComponentsAndMasksAPassword) {
  Uri u = parse("http://me:pw@game.example:8080/main.php?a=1&b=%41#top");
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.userinfo, "me:pw");
  EXPECT_EQ(u.host, "game.example");
  EXPECT_EQ(u.port, "8080");
  EXPECT_EQ(u.path, "/main.php");
  EXPECT_EQ(u.query, "?a=1&b=%41");
  EXPECT_EQ(u.fragment, "#top");
  EXPECT_EQ(u.pathAndQuery(), "/main.php?a=1&b=%41");
  EXPECT_EQ(u.text(), "http://me:pw@game.example:8080/main.php?a=1&b=%41#top");
  EXPECT_EQ(u.shown(), "http://me:...@game.example:8080/main.php?a=1&b=%41#top");

  Uri v6 = parse("http://[::1]:80/x");
  EXPECT_EQ(v6.host, "[::1]");
  EXPECT_EQ(v6.port, "80");
  EXPECT_EQ(parse("/x.php?").query, "?");
  EXPECT_EQ(parse("/x.php").query, "");
  EXPECT_FALSE(parse("/x.php").isAbsolute());
}

TEST(Uri, RefusesWhatIsNoReference) {
  for (std::string bad : {"a b", "http://h/<x>", "/\"q\"", "%zz", "http://[::1/"})
    EXPECT_FALSE(Uri::parse(bad).has_value()) << bad;
  EXPECT_FALSE(Uri::parseAbsolute("/main.php").has_value());
  EXPECT_TRUE(Uri::parseAbsolute("http://h/").has_value());
}

}  // namespace
}  // namespace brackwen
