// The translation of patterns into glibc's POSIX extended syntax, the compiled
// matcher on a text, and one property of the translation: a pattern that
// escapes every character of a text matches exactly that text. The input is
// a pattern, a line feed, and the text.
#include <cctype>

#include "fuzz_support.hpp"
#include "util/errors.hpp"
#include "util/regex.hpp"

using namespace brackwen;

namespace {

// glibc's compiler copies a repeated expression once per repetition and per
// operator around it ("a++++...", "(a{999}){999}"), so a few dozen operators
// take gigabytes. The program's patterns are its own, a handful of operators
// each; patterns beyond that are translated but not compiled.
bool glibcCanCompile(std::string_view translated) {
  int operators = 0;
  for (size_t i = 0; i < translated.size(); ++i) {
    char c = translated[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '*' || c == '+' || c == '?' || c == '{') ++operators;
    if (c == '{' && i + 3 < translated.size() && std::isdigit(static_cast<unsigned char>(translated[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(translated[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(translated[i + 3])))
      return false;  // a bound of 100 or more
  }
  return operators <= 6;
}

void checkSpans(const std::vector<Regex::Span>& spans, size_t textSize, const std::string& pattern) {
  for (const auto& [b, e] : spans) {
    if (b == std::string_view::npos) {
      FUZZ_CHECK(e == std::string_view::npos, pattern);
      continue;
    }
    FUZZ_CHECK(b <= e && e <= textSize, pattern);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [patternText, text] = fuzz::splitAtLineFeed(fuzz::asText(data, size));
  const std::string pattern(patternText);
  if (glibcCanCompile(translatePosixPattern(pattern))) {
    try {
      Regex re(pattern);
      if (auto spans = re.find(text)) {
        FUZZ_CHECK(spans->size() == re.groupCount() + 1, pattern);
        checkSpans(*spans, text.size(), pattern);
      }
      for (const auto& groups : re.allMatches(text)) FUZZ_CHECK(groups.size() == re.groupCount(), pattern);
    } catch (const UserError&) {
      // A pattern that does not compile.
    }
  }

  std::string escaped;
  for (char c : text) {
    escaped += '\\';
    escaped += c;
  }
  Regex literal(escaped);
  auto whole = literal.find(text);
  FUZZ_CHECK(whole.has_value() && (*whole)[0] == Regex::Span(0, text.size()), escaped);
  return 0;
}
