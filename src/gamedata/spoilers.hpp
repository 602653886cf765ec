#pragma once
// Choice spoilers ("68727.user.js") and pulverize groups ("67792.user.js"):
// JavaScript data read out of the user-script files line by line with patterns;
// the scripts are never run.
#include <cstdint>
#include <optional>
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
// The same for patterns that are plain texts, found as texts, over views.
std::vector<std::string_view> markedBlock(const std::vector<std::string_view>& lines, std::string_view start,
                                          std::string_view end);

// Records ("choice number", digits as written), ("spoilers", the shown list of
// the line's spoiler texts without the first one). A line whose choice number
// does not fit in 64 bits (the readers' integers) is skipped.
std::vector<DataRecord> parseChoiceSpoilers(std::string_view text);

// The matchers of the two files, written as scans that stay linear in the
// text's length (the matcher would try every start position, and a start
// inside a long digit run reads the whole run again). Each gives what the
// pattern in its comment gives, leftmost-longest, as views into the text.

// The one match of "([0-9]+):(\[.*\])," in a line: the digits and the
// brackets, which run to the last "]," of the line.
std::optional<std::pair<std::string_view, std::string_view>> findChoiceEntry(std::string_view line);
// Every match of "([0-9]+):1", left to right: the digits; at most `most` + 1 of
// them, so a caller that allows `most` sees that there are more.
std::vector<std::string_view> worthlessIdDigits(std::string_view text, size_t most = SIZE_MAX - 1);
// Every match of "([0-9]+:\[[0-9,]+\])", left to right: the whole entry.
std::vector<std::string_view> groupEntryTexts(std::string_view text);
// The first match of "([0-9]+):\[([0-9]+)": the item id and the group number.
std::optional<std::pair<std::string_view, std::string_view>> groupEntryParts(std::string_view text);
// Every match of "\"([^\"]+)\"", left to right: the text between the quotes.
std::vector<std::string_view> quotedNames(std::string_view line);

// An item id, group number or choice number as the script functions read it
// from the cache files: one that does not fit is never written.
using CachedNumber = int64_t;
using PulverizeGroup = std::pair<std::string, std::vector<CachedNumber>>;

// The table holds at most this many item ids in all: every name "Worthless"
// receives all worthless ids, so a hostile file could ask for their product.
inline constexpr size_t kMaxPulverizeIds = size_t{1} << 22;

// The groups in the order of their names. An entry whose item id or group
// number does not fit in 64 bits is skipped. Fails when not exactly one line
// holds "var groupNames", when a group-list entry has no number after its
// "[", or when the table would pass kMaxPulverizeIds.
std::vector<PulverizeGroup> parsePulverizeGroups(std::string_view text);

// Each downloads, parses and writes its cache file.
void cacheChoiceSpoilers(const DataSources& sources, const std::string& cacheDir);
void cachePulverizeGroups(const DataSources& sources, const std::string& cacheDir);

}  // namespace brackwen
