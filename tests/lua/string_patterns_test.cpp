#include "lua/string_patterns.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/lua_pattern_comparison.hpp"

namespace brackwen::lua {
namespace {

using testing_support::PatternComparer;

struct Case {
  std::string subject, pattern, replacement;
  lua_Integer init = 1;
};

std::string describe(const testing_support::PatternDifference& d) {
  return d.call + "\n  Lua's own: " + d.lua + "\n  bounded:   " + d.bounded;
}

TEST(BoundedPatterns, GiveWhatLuasOwnGiveInEveryCornerOfThePatternRules) {
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      // Classes, sets and ranges; ']' first in a set is the set's own.
      {"Hello, World! 123 _x\t\n", "%a+", "%0%0"},
      {"Hello, World! 123 _x\t\n", "[%w_]+", "<%0>"},
      {"Hello, World! 123 _x\t\n", "%A+%S", "-"},
      {"a]b]c", "[]]", "!"},
      {"a]b^c", "[^]]+", "(%0)"},
      {"a-b-c", "[a-]", "_"},
      {"a-b-c", "[-b]+", "_"},
      {"azAZ09-", "[a-zA-Z]+", "%%"},
      {"azAZ09-", "[%d-]+", "%1"},
      {"x%y", "[%%]", "p"},
      {"\x01\x7f\xff ok", "%c+", "C"},
      {"dead beef", "%x+", "%2"},
      {"a\0b"s, "%z", "Z"},
      {"a\0b"s, "[%z]", "Z"},
      // Repetitions, anchors and '$' that is not at the end.
      {"aaab", "a-b", "x"},
      {"aaab", "a*", "x"},
      {"aaab", "a+?b", "x"},
      {"aaab", "^a", "x"},
      {"aaab", "b$", "x"},
      {"a$b", "a$b", "x"},
      {"^ab", "^^a", "x"},
      {"ab^ab", "b^", "x"},
      {"", "", "e"},
      {"", "^$", "e"},
      {"abc", "", "-"},
      {"abc", "x*", "-"},
      // Captures: positions, nesting, back references, %b and %f.
      {"hello world", "(o)()", "%2%1"},
      {"hello world", "((l)(l))", "[%1|%2|%3]"},
      {"say \"hi\" and \"ho\"", "([\"'])(.-)%1", "%2"},
      {"f(a(b)c) g(d)", "%b()", "[]"},
      {"f''g", "%b''", "Q"},
      {"THE (quick) fox", "%f[%a]%a+", "W"},
      {"THE (quick) fox", "%f[%A]", "|"},
      {"abc", "%f[%z]", "|"},
      {"abab", "(ab)%1", "=%1="},
      {"abab", "()%1", "x"},
      {"key = value", "(%w+)%s*=%s*(%w+)", "%2 = %1"},
      // Replacement texts: %0, a capture past the last, '%' at the end, "%x".
      {"abc", "b", "%"},
      {"abc", "b", "%q%"},
      {"abc", "(b)", "%2"},
      {"abc", "b", "%1"},
      {"abc", "(b)", "%0%1%9"},
      {"a b x ab", "%a+", "%0"},
      // Malformed patterns and other errors.
      {"abc", "%", "x"},
      {"abc", "[a", "x"},
      {"abc", "[]", "x"},
      {"abc", "[^]", "x"},
      {"abc", "(a", "x"},
      {"abc", "a)", "x"},
      {"abc", "%1", "x"},
      {"abc", "(a%1)", "x"},
      {"abc", "%b", "x"},
      {"abc", "%ba", "x"},
      {"abc", "%f", "x"},
      {"abc", "%fa", "x"},
      {"abc", std::string(33, '(') + "a" + std::string(33, ')'), "x"},
      {"abc", std::string(32, '(') + std::string(32, ')'), "x"},
      // A pattern ends at its first zero byte; a plain find does not.
      {"ab\0cd"s, "b\0c"s, "x"},
      {"ab\0cd"s, "b\0z"s, "x"},
      {"ab\0cd"s, "\0"s, "x"},
      // Starting places, from either end and out of range.
      {"abcabc", "b", "x", -2},
      {"abcabc", "b", "x", -100},
      {"abcabc", "b", "x", 0},
      {"abcabc", "b", "x", 6},
      {"abcabc", "", "x", 7},
      {"abcabc", "", "x", 9},
      {"abcabc", "^b", "x", 2},
      {"abcabc", "bc", "x", 3},
      {"abc", "abcd", "x"},
      {"aaab", "aab", "x"},
      // Replacement tables and functions (see the comparer): keys, false, a
      // number and a value that is no text.
      {"a b ab x", "%a+", "t"},
      {"a b ab x", "(%a)(%a*)", "t"},
      {"xyz", "()", "t"},
  };
  PatternComparer compare;
  for (const Case& c : cases) {
    if (auto d = compare.compare(c.subject, c.pattern, c.replacement, c.init)) ADD_FAILURE() << describe(*d);
  }
}

TEST(BoundedPatterns, GiveWhatLuasOwnGiveOnGeneratedPatterns) {
  // Short pieces that make every kind of item, error and quirk when joined;
  // short subjects keep Lua's own backtracking quick.
  const std::vector<std::string> pieces = {"a",  "b",  ".",   "%a", "%d",    "%s",    "[ab]", "[^a]", "[]]", "[a-c]",
                                           "*",  "+",  "-",   "?",  "(",     ")",     "()",   "%1",   "%2",  "^",
                                           "$",  "%",  "%b()", "%f[%w]", "%f[%W]", "[%a-]", "%z",  "]",   "-b",  "%%"};
  const std::string letters("ab()1 ]-\0", 9);
  std::mt19937 random(20261228);
  PatternComparer compare;
  int differences = 0;
  for (int i = 0; i < 20000 && differences < 5; ++i) {
    std::string pattern, subject, replacement;
    for (int n = random() % 7; n >= 0; --n) pattern += pieces[random() % pieces.size()];
    for (int n = random() % 12; n > 0; --n) subject += letters[random() % letters.size()];
    for (int n = random() % 4; n > 0; --n) replacement += "%0%1%2x"[random() % 7];
    auto init = static_cast<lua_Integer>(random() % 17) - 5;
    if (auto d = compare.compare(subject, pattern, replacement, init)) {
      ADD_FAILURE() << describe(*d);
      ++differences;
    }
  }
}

TEST(BoundedPatterns, APatternOfTooManyNestedItemsFailsInsteadOfOverflowingTheStack) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  installBoundedPatterns(L);
  ASSERT_EQ(luaL_loadstring(L,
                            "local deep = string.rep('a?', 100000)\n"
                            "local ok, e = pcall(string.find, string.rep('a', 100000), deep)\n"
                            "local fine = string.find(string.rep('a', 100), string.rep('a?', 100) .. '$')\n"
                            "return tostring(ok) .. ' ' .. e .. ' ' .. fine"),
            0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
  EXPECT_STREQ(lua_tostring(L, -1), "false pattern too complex 1");
  lua_close(L);
}

}  // namespace
}  // namespace brackwen::lua
