#include "util/uri.hpp"

#include <gtest/gtest.h>

#include <array>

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

// Dot segments can leave a path that begins with "//", or a relative path whose
// first segment holds ":"; the result keeps its parts, and its text reads back
// as the same parts instead of as an authority or a scheme.
TEST(Uri, AResolvedPathNeverBecomesAnAuthorityOrAScheme) {
  struct Case {
    std::string ref, base, text;
    bool hasAuthority;
    std::string host, path;
  };
  const std::vector<Case> cases = {
      {"http:/..//evil.example/x", "http://game.test/", "http:/.//evil.example/x", false, "", "/.//evil.example/x"},
      {"http:/.//evil.example/x", "http://game.test/", "http:/.//evil.example/x", false, "", "/.//evil.example/x"},
      {"http:a/../..//evil.example", "http://game.test/", "http:/evil.example", false, "", "/evil.example"},
      {"/..//evil.example/x", "http://game.test/a/", "http://game.test//evil.example/x", true, "game.test",
       "//evil.example/x"},
      {"..//evil.example/x", "http://game.test/a/b", "http://game.test//evil.example/x", true, "game.test",
       "//evil.example/x"},
      {"..//evil.example/x", "foo:a/b", "foo:/evil.example/x", false, "", "/evil.example/x"},
      {"/..//evil.example/x", "foo:a/b", "foo:/.//evil.example/x", false, "", "/.//evil.example/x"},
      {"/.//evil.example/x", "", "/.//evil.example/x", false, "", "/.//evil.example/x"},
      {"/.//evil.example/x", "/main.php", "/.//evil.example/x", false, "", "/.//evil.example/x"},
      {"./l:", "", "./l:", false, "", "./l:"},
      {"./l:x/y", "", "./l:x/y", false, "", "./l:x/y"},
      {"./l:", "a/b", "a/l:", false, "", "a/l:"},
      {"./l:", "/dir/", "/dir/l:", false, "", "/dir/l:"},
      {"../c:d?q#f", "x/y", "./c:d?q#f", false, "", "./c:d"},
      {"../c", "file:///a/b", "file:///c", true, "", "/c"},
  };
  for (const auto& c : cases) {
    Uri r = parse(c.ref).resolvedAgainst(parse(c.base));
    SCOPED_TRACE(c.ref + " against " + c.base);
    EXPECT_EQ(r.text(), c.text);
    EXPECT_EQ(r.hasAuthority, c.hasAuthority);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(Uri::parse(r.text()), r);
    Uri ref = parse(c.ref), base = parse(c.base);
    EXPECT_EQ(r.scheme, ref.isAbsolute() ? ref.scheme : base.scheme);
  }
  // A value built by hand is written the same way.
  Uri built;
  built.path = "//evil.example/x";
  EXPECT_EQ(built.text(), "/.//evil.example/x");
  built.path = "l:x";
  EXPECT_EQ(built.text(), "./l:x");
  built.scheme = "http";
  EXPECT_EQ(built.text(), "http:l:x");
}

TEST(Uri, AResolvedUriKeepsTheAuthorityAsWritten) {
  const std::vector<std::array<std::string, 3>> cases = {
      {"//[::1]:8080/x", "http://game.test/", "http://[::1]:8080/x"},
      {"g?q", "http://u:p@[::FFFF:1.2.3.4]:/a/b", "http://u:p@[::FFFF:1.2.3.4]:/a/g?q"},
      {"http://[v1.x]/./y", "http://game.test/", "http://[v1.x]/y"},
      {"/p", "//[::1]/a", "//[::1]/p"},
  };
  for (const auto& [ref, base, text] : cases) {
    Uri r = parse(ref).resolvedAgainst(parse(base));
    EXPECT_EQ(r.text(), text) << ref << " against " << base;
    EXPECT_EQ(Uri::parse(r.text()), r);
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
