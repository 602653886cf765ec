// The data-file parsers find their entries with hand-written scans that stay
// linear; each must give exactly what its pattern gives the matcher (first
// match or every match, leftmost-longest). The input is one line or text.
#include "fuzz_support.hpp"
#include "gamedata/faxbot.hpp"
#include "gamedata/semirares.hpp"
#include "gamedata/spoilers.hpp"
#include "util/regex.hpp"

using namespace brackwen;

namespace {

std::string spanText(std::string_view text, const Regex::Span& span) {
  if (span.first == std::string_view::npos) return "";
  return std::string(text.substr(span.first, span.second - span.first));
}

// Group `group` of every match, as the scans give them.
std::vector<std::string> everyMatch(const Regex& re, std::string_view text, size_t group) {
  std::vector<std::string> out;
  for (const auto& groups : re.allMatches(text)) out.push_back(groups.at(group - 1));
  return out;
}

std::vector<std::string> texts(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

// Groups 1 and 2 of the first match.
std::optional<std::pair<std::string, std::string>> firstTwo(const Regex& re, std::string_view text) {
  auto m = re.find(text);
  if (!m) return std::nullopt;
  return std::make_pair(spanText(text, (*m)[1]), spanText(text, (*m)[2]));
}

std::optional<std::pair<std::string, std::string>> owned(
    const std::optional<std::pair<std::string_view, std::string_view>>& p) {
  if (!p) return std::nullopt;
  return std::make_pair(std::string(p->first), std::string(p->second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  const std::string shown(text);

  static const Regex choiceEntry("([0-9]+):(\\[.*\\]),");
  FUZZ_CHECK(owned(findChoiceEntry(text)) == firstTwo(choiceEntry, text), shown);

  static const Regex worthless("([0-9]+):1");
  FUZZ_CHECK(texts(worthlessIdDigits(text)) == everyMatch(worthless, text, 1), shown);

  static const Regex groupEntry("([0-9]+:\\[[0-9,]+\\])");
  FUZZ_CHECK(texts(groupEntryTexts(text)) == everyMatch(groupEntry, text, 1), shown);

  static const Regex entryParts("([0-9]+):\\[([0-9]+)");
  FUZZ_CHECK(owned(groupEntryParts(text)) == firstTwo(entryParts, text), shown);

  static const Regex quoted("\"([^\"]+)\"");
  FUZZ_CHECK(texts(quotedNames(text)) == everyMatch(quoted, text, 1), shown);

  static const Regex semirare("{ *\"(.*)\", *SEMIRARE *}");
  auto name = findSemirareName(text);
  auto m = semirare.find(text);
  FUZZ_CHECK(name.has_value() == m.has_value(), shown);
  if (m) FUZZ_CHECK(std::string(*name) == spanText(text, (*m)[1]), shown);

  for (const char* tag : {"actual_name", "command", "category", "name"}) {
    const Regex tagged(std::string("<") + tag + ">([^<]*)</" + tag + ">");
    FUZZ_CHECK(texts(tagValues(text, tag)) == everyMatch(tagged, text, 1), shown);
  }
  return 0;
}
