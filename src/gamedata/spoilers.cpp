/*
 * Cuts choice texts and item groups out of script text with hand-written scans and stores them as
 * cache files. Both parsers split the text into line views and pick a marked block. Choices are
 * then read line by line, while group data is joined into one string first, so that entries may
 * run across lines. The scans return views, so the scanned text must stay alive until the values
 * are copied or read as numbers. Group members are collected by number and then dealt out to the
 * names by position.
 */
#include "gamedata/spoilers.hpp"

#include <unordered_map>

#include "gamedata/cache_files.hpp"
#include "util/errors.hpp"

namespace brackwen {

namespace {

// Nothing is put between the lines, so digits ending one line and digits starting the next become
// one number.
std::string joined(const std::vector<std::string_view>& lines) {
  size_t size = 0;
  for (const auto& l : lines) size += l.size();
  std::string out;
  out.reserve(size);
  for (const auto& l : lines) out += l;
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the digit run that starts at i.
size_t digitsEnd(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// The number the script functions would read from these digits.
std::optional<CachedNumber> fitting(std::string_view digits) { return maybeRead<CachedNumber>(digits); }

}  // namespace

// Every start inside one digit run reaches the same end of the run, so only
// the run's first digit is tried, and a run that fails is passed over whole.
std::optional<std::pair<std::string_view, std::string_view>> findChoiceEntry(std::string_view line) {
  // ".*" takes the longest text, so the brackets close at the last "]," there is.
  size_t close = line.rfind("],");
  if (close == std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < line.size();) {
    if (!isDigit(line[i])) {
      ++i;
      continue;
    }
    size_t j = digitsEnd(line, i);
    if (j + 2 > close) break;  // the brackets would open at or after the last "],"
    if (line[j] == ':' && line[j + 1] == '[')
      return std::make_pair(line.substr(i, j - i), line.substr(j + 1, close - j));
    i = j;
  }
  return std::nullopt;
}

std::vector<std::string_view> worthlessIdDigits(std::string_view text, size_t most) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size() && out.size() <= most;) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    size_t j = digitsEnd(text, i);
    // Only the first digit after the colon is tested, so 7:15 matches too. That digit is used up
    // by the match: 12:1:1 gives 12 alone, where going on from j would also give 1.
    if (j + 1 < text.size() && text[j] == ':' && text[j + 1] == '1') {
      out.push_back(text.substr(i, j - i));
      i = j + 2;
    } else {
      i = j;
    }
  }
  return out;
}

std::vector<std::string_view> groupEntryTexts(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    size_t j = digitsEnd(text, i);
    if (j + 1 < text.size() && text[j] == ':' && text[j + 1] == '[') {
      size_t k = j + 2;
      while (k < text.size() && (isDigit(text[k]) || text[k] == ',')) ++k;
      // One character between the brackets is enough, even a comma. An entry such as 5:[,] is
      // therefore returned here, and groupEntryParts finds no group number in it, which makes
      // parsePulverizeGroups fail.
      if (k > j + 2 && k < text.size() && text[k] == ']') {
        out.push_back(text.substr(i, k + 1 - i));
        i = k + 1;
        continue;
      }
    }
    // A match may still start inside the brackets just passed: go on after the digits.
    i = j;
  }
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> groupEntryParts(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    size_t j = digitsEnd(text, i);
    // Only the first number in the brackets is taken: 812:[3,4] gives 812 and 3.
    if (j + 2 < text.size() && text[j] == ':' && text[j + 1] == '[' && isDigit(text[j + 2]))
      return std::make_pair(text.substr(i, j - i), text.substr(j + 2, digitsEnd(text, j + 2) - (j + 2)));
    i = j;
  }
  return std::nullopt;
}

std::vector<std::string_view> quotedNames(std::string_view line) {
  std::vector<std::string_view> out;
  size_t open = line.find('"');
  while (open != std::string_view::npos) {
    size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) break;
    if (close > open + 1) {
      out.push_back(line.substr(open + 1, close - open - 1));
      open = line.find('"', close + 1);
    } else {
      open = close;  // two quotes in a row: the second may open a name
    }
  }
  return out;
}

namespace {

// The end search begins on the start line itself, so a block opened and closed on one line comes
// out empty. Without a start line both indexes reach the end, which also gives an empty result.
template <class Line, class Start, class End>
std::vector<Line> block(const std::vector<Line>& lines, Start holdsStart, End holdsEnd) {
  size_t from = 0;
  while (from < lines.size() && !holdsStart(lines[from])) ++from;
  size_t to = from;
  while (to < lines.size() && !holdsEnd(lines[to])) ++to;
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace

std::vector<std::string> markedBlock(const std::vector<std::string>& lines, const Regex& start, const Regex& end) {
  return block(lines, [&](const std::string& l) { return start.search(l); },
               [&](const std::string& l) { return end.search(l); });
}

std::vector<std::string_view> markedBlock(const std::vector<std::string_view>& lines, std::string_view start,
                                          std::string_view end) {
  auto holds = [](std::string_view text) {
    return [text](std::string_view line) { return line.find(text) != std::string_view::npos; };
  };
  return block(lines, holds(start), holds(end));
}

std::vector<DataRecord> parseChoiceSpoilers(std::string_view text) {
  // The block's start and end patterns are plain texts, found as texts.
  std::vector<DataRecord> table;
  for (auto line : markedBlock(splitLineViews(text), "var advOptions", "};")) {
    auto entry = findChoiceEntry(line);
    if (!entry || !fitting(entry->first)) continue;
    auto spoilers = maybeRead<std::vector<std::string>>(entry->second);
    // The erase below needs at least one element. A list with a single text passes and leaves a
    // record with an empty spoiler list.
    if (!spoilers || spoilers->empty()) continue;
    spoilers->erase(spoilers->begin());
    table.push_back({{"choice number", std::string(entry->first)}, {"spoilers", vt::show(*spoilers)}});
  }
  return table;
}

namespace {
UserError tooManyIds() {
  return UserError("pulverize groups: the table would hold more than " + std::to_string(kMaxPulverizeIds) +
                   " item ids");
}
}  // namespace

std::vector<PulverizeGroup> parsePulverizeGroups(std::string_view text) {
  constexpr std::string_view blockEnd = "});";
  std::vector<std::string_view> lines = splitLineViews(text);

  // The joined texts outlive the views the scans give into them.
  const std::string worthlessBlock = joined(markedBlock(lines, "var worthless", blockEnd));
  std::vector<CachedNumber> worthless;
  const std::vector<std::string_view> worthlessDigits = worthlessIdDigits(worthlessBlock, kMaxPulverizeIds);
  // The count is taken before numbers that do not fit are dropped, so those count towards the
  // limit as well.
  if (worthlessDigits.size() > kMaxPulverizeIds) throw tooManyIds();
  for (auto digits : worthlessDigits)
    if (auto id = fitting(digits)) worthless.push_back(*id);

  // The item ids of each group number, in entry order.
  std::unordered_map<CachedNumber, std::vector<CachedNumber>> members;
  const std::string groupList = joined(markedBlock(lines, "var groupList", blockEnd));
  for (auto entry : groupEntryTexts(groupList)) {
    auto parts = groupEntryParts(entry);
    if (!parts)
      throw UserError("pulverize groups: a group-list entry without a group number: " + vt::show(entry));
    auto item = fitting(parts->first);
    auto group = fitting(parts->second);
    // Nothing removes duplicates: an item listed twice for a group appears twice in it.
    if (item && group) members[*group].push_back(*item);
  }

  std::string_view namesLine;
  size_t namesLines = 0;
  for (auto line : lines) {
    if (line.find("var groupNames") != std::string_view::npos) {
      namesLine = line;
      ++namesLines;
    }
  }
  if (namesLines != 1)
    throw UserError("pulverize groups: " + std::to_string(namesLines) +
                    " lines hold \"var groupNames\", not exactly one");

  const std::vector<std::string_view> names = quotedNames(namesLine);
  std::vector<PulverizeGroup> groups;
  groups.reserve(names.size());
  size_t ids = 0;
  for (auto name : names) {
    std::vector<CachedNumber> items;
    // One group is added per pass, so groups.size() is the position of the current name, counted
    // from 0: with the names A and B, the entry 812:[1] puts 812 in B. Each position comes up
    // once, so its list can be moved out. Group numbers without a name at that position are
    // dropped.
    if (auto it = members.find(static_cast<CachedNumber>(groups.size())); it != members.end())
      items = std::move(it->second);
    // Copied, not moved, because the name may occur more than once and each occurrence gets the
    // full list.
    if (name == "Worthless") items.insert(items.end(), worthless.begin(), worthless.end());
    ids += items.size();
    // Checked on each pass, so building stops at the first group that takes the total over the
    // limit.
    if (ids > kMaxPulverizeIds) throw tooManyIds();
    groups.emplace_back(std::string(name), std::move(items));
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
  // Parsing finishes before the write begins, so a UserError from it leaves the cache file
  // untouched.
  writeCacheFile(cacheDir, kPulverizeGroupsCacheFile, vt::show(parsePulverizeGroups(text)));
}

}  // namespace brackwen
