#pragma once
// The semi-rare encounters: the quoted names of the SEMIRARE entries of
// Quillmark's main source file, found line by line with a pattern (the source
// is never compiled or run).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gamedata/downloads.hpp"

namespace brackwen {

inline constexpr const char* kSemiraresCacheFile = "semirares";
// A list without this encounter is taken for a failed parse.
inline constexpr std::string_view kSemirareTestName = "All The Rave";

// The one match of "{ *\"(.*)\", *SEMIRARE *}" in a line: the name, which runs
// to the last entry's end on the line. A scan that stays linear in the line's
// length (the matcher would try every "{" and read the rest of the line anew).
std::optional<std::string_view> findSemirareName(std::string_view line);

// One name per line that holds an entry, in line order.
std::vector<std::string> parseSemirares(std::string_view text);

// Downloads and parses; writes cacheDir/"semirares" when the list holds the
// test name, else prints "Error parsing semirares!" and keeps the old file.
void cacheSemirares(const DataSources& sources, const std::string& cacheDir);

}  // namespace brackwen
