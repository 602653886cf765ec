// lua_patterns: the program's string.find, match, gmatch and gsub against
// Lua's own, on the same subject, pattern, replacement text and start: every
// result and every error message must be the same.
//
// Input: a byte for the start (-8 to 247), then subject, pattern and
// replacement text separated by 0xFF bytes. Patterns with more than four
// repetition items are left out: Lua's own backtracking would spend the
// fuzzer's time on them, and the tests bound the program's.
#include <algorithm>
#include <string>
#include <string_view>

#include "../tests/support/lua_pattern_comparison.hpp"
#include "fuzz_support.hpp"

using namespace brackwen;

namespace {

std::string_view nextPart(std::string_view& rest) {
  size_t cut = rest.find('\xff');
  std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static testing_support::PatternComparer compare;
  lua_Integer init = static_cast<lua_Integer>(data[0]) - 8;
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  std::string_view subject = nextPart(rest);
  std::string_view pattern = nextPart(rest);
  std::string_view replacement = nextPart(rest);
  auto repetition = [](char c) { return c == '*' || c == '+' || c == '-' || c == '?'; };
  if (std::count_if(pattern.begin(), pattern.end(), repetition) > 4) return 0;
  if (auto d = compare.compare(subject, pattern, replacement, init))
    fuzz::fail("the bounded pattern functions give what Lua's own give",
               d->call + "\n  Lua's own: " + d->lua + "\n  bounded:   " + d->bounded);
  return 0;
}
