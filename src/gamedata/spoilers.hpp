#pragma once
// Choice spoilers ("68727.user.js") and pulverize groups ("67792.user.js"):
// JavaScript data read out of the user-script files line by line with patterns;
// the scripts are never run.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gamedata/downloads.hpp"
#include "util/regex.hpp"

namespace brackwen {

inline constexpr const char* kChoiceSpoilersCacheFile = "choice-spoilers";
inline constexpr const char* kPulverizeGroupsCacheFile = "pulverize-groups";

// The lines from the first one holding a match of start (included) up to the
// first one from there on holding a match of end (excluded; the start line is
// tested too). No start line: empty; no end line: to the last line.
std::vector<std::string> markedBlock(const std::vector<std::string>& lines, const Regex& start, const Regex& end);

// Records ("choice number", digits as written), ("spoilers", the shown list of
// the line's spoiler texts without the first one).
std::vector<DataRecord> parseChoiceSpoilers(std::string_view text);

// An item id or group number: decimal digits of any length, kept as the
// canonical digits so that no size limit applies.
struct Digits {
  std::string text;
};

using PulverizeGroup = std::pair<std::string, std::vector<Digits>>;

// The groups in the order of their names. Fails when not exactly one line holds
// "var groupNames", or when a group-list entry has no number after its "[".
std::vector<PulverizeGroup> parsePulverizeGroups(std::string_view text);

// Each downloads, parses and writes its cache file.
void cacheChoiceSpoilers(const DataSources& sources, const std::string& cacheDir);
void cachePulverizeGroups(const DataSources& sources, const std::string& cacheDir);

}  // namespace brackwen

namespace brackwen::vt {
// Written as the integer it stands for.
template <>
struct Writer<Digits> {
  static void write(std::string& out, const Digits& d) { out += d.text; }
};
}  // namespace brackwen::vt
