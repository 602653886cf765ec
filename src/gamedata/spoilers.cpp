#include "gamedata/spoilers.hpp"

#include "gamedata/cache_files.hpp"
#include "util/errors.hpp"

namespace brackwen {

namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// Leading zeros dropped ("007" is 7, "000" is 0), as a number is written.
Digits canonical(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return Digits{"0"};
  return Digits{std::string(digits.substr(first))};
}

std::string spanText(std::string_view text, const Regex::Span& span) {
  return std::string(text.substr(span.first, span.second - span.first));
}

}  // namespace

std::vector<std::string> markedBlock(const std::vector<std::string>& lines, const Regex& start, const Regex& end) {
  size_t from = 0;
  while (from < lines.size() && !start.search(lines[from])) ++from;
  size_t to = from;
  while (to < lines.size() && !end.search(lines[to])) ++to;
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::vector<DataRecord> parseChoiceSpoilers(std::string_view text) {
  const Regex start("var advOptions");
  const Regex end("};");
  const Regex entry("([0-9]+):(\\[.*\\]),");
  std::vector<DataRecord> table;
  for (const auto& line : markedBlock(splitLines(text), start, end)) {
    auto m = entry.find(line);
    if (!m) continue;
    auto spoilers = maybeRead<std::vector<std::string>>(spanText(line, (*m)[2]));
    if (!spoilers || spoilers->empty()) continue;
    spoilers->erase(spoilers->begin());
    table.push_back({{"choice number", spanText(line, (*m)[1])}, {"spoilers", vt::show(*spoilers)}});
  }
  return table;
}

std::vector<PulverizeGroup> parsePulverizeGroups(std::string_view text) {
  const Regex worthlessStart("var worthless");
  const Regex groupListStart("var groupList");
  const Regex blockEnd("}\\);");
  const Regex worthlessEntry("([0-9]+):1");
  const Regex groupEntry("([0-9]+:\\[[0-9,]+\\])");
  const Regex entryParts("([0-9]+):\\[([0-9]+)");
  const Regex groupNamesLine("var groupNames");
  const Regex quotedName("\"([^\"]+)\"");

  std::vector<std::string> lines = splitLines(text);

  std::vector<Digits> worthless;
  for (const auto& m : worthlessEntry.allMatches(joined(markedBlock(lines, worthlessStart, blockEnd))))
    worthless.push_back(canonical(m[0]));

  std::vector<std::pair<Digits, Digits>> entries;  // (item id, group number)
  for (const auto& m : groupEntry.allMatches(joined(markedBlock(lines, groupListStart, blockEnd)))) {
    auto parts = entryParts.find(m[0]);
    if (!parts) throw UserError("pulverize groups: a group-list entry without a group number: " + vt::show(m[0]));
    entries.emplace_back(canonical(spanText(m[0], (*parts)[1])), canonical(spanText(m[0], (*parts)[2])));
  }

  const std::string* namesLine = nullptr;
  size_t namesLines = 0;
  for (const auto& line : lines) {
    if (groupNamesLine.search(line)) {
      namesLine = &line;
      ++namesLines;
    }
  }
  if (namesLines != 1)
    throw UserError("pulverize groups: " + std::to_string(namesLines) +
                    " lines hold \"var groupNames\", not exactly one");

  std::vector<PulverizeGroup> groups;
  for (auto& m : quotedName.allMatches(*namesLine)) {
    std::string number = std::to_string(groups.size());
    std::vector<Digits> ids;
    for (const auto& [item, group] : entries)
      if (group.text == number) ids.push_back(item);
    if (m[0] == "Worthless") ids.insert(ids.end(), worthless.begin(), worthless.end());
    groups.emplace_back(std::move(m[0]), std::move(ids));
  }
  return groups;
}

void cacheChoiceSpoilers(const DataSources& sources, const std::string& cacheDir) {
  std::string text =
      load_data_file(sources, sources.userscriptUrl("68727.user.js"), sources.mirrorUrl("68727.user.js"));
  writeCacheFile(cacheDir, kChoiceSpoilersCacheFile, vt::show(parseChoiceSpoilers(text)));
}

void cachePulverizeGroups(const DataSources& sources, const std::string& cacheDir) {
  std::string text =
      load_data_file(sources, sources.userscriptUrl("67792.user.js"), sources.mirrorUrl("67792.user.js"));
  writeCacheFile(cacheDir, kPulverizeGroupsCacheFile, vt::show(parsePulverizeGroups(text)));
}

}  // namespace brackwen
