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
// operator around it ("a++++...", "(a{999}){999}"), and its matcher tries
// alternatives of nested groups one by one, so a few dozen operators take
// gigabytes or minutes; a repeated group with an empty alternative
// ("(a||b)*") makes it try every way of matching nothing. The program's
// patterns are its own, short, with a handful of operators, small bounds and
// no empty alternative; patterns beyond that are translated but not compiled.
bool glibcCanCompile(std::string_view translated) {
  if (translated.size() > 64) return false;
  int operators = 0;
  char before = '(';  // what precedes the first character: a pattern's start reads as a group's
  for (size_t i = 0; i < translated.size(); ++i) {
    char c = translated[i];
    if (c == '\\') {
      ++i;
      before = 'x';
      continue;
    }
    if ((c == '|' || c == ')') && (before == '|' || before == '(')) return false;
    if (c == '|' && i + 1 == translated.size()) return false;
    before = c;
    if (c == '*' || c == '+' || c == '?' || c == '{' || c == '|') ++operators;
    if (c == '{') {
      // Every number of the bound, "{m}", "{m,}" or "{m,n}", stays below 100.
      size_t j = i + 1;
      while (j < translated.size() && (std::isdigit(static_cast<unsigned char>(translated[j])) || translated[j] == ',')) {
        size_t digits = 0;
        while (j < translated.size() && std::isdigit(static_cast<unsigned char>(translated[j]))) ++j, ++digits;
        if (digits > 2) return false;
        if (j < translated.size() && translated[j] == ',') ++j;
      }
    }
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
