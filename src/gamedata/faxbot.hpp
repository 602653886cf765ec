#pragma once
// The fax bot's monster list: "faxbot.xml" cut into one element per monster by
// its marker lines (no XML parser), four fields taken out of each.
#include <string>
#include <string_view>
#include <vector>

#include "gamedata/downloads.hpp"

namespace brackwen {

inline constexpr const char* kFaxbotCacheFile = "faxbot-monsterlist";

// The element texts of the lines: from a line that is exactly "<monsterdata>" to
// the next line that is exactly "</monsterdata>", joined without separators.
// `gathered` holds the lines collected so far (empty to start).
std::vector<std::string> splitMonsterData(const std::vector<std::string>& lines, std::vector<std::string> gathered);

// Every match, left to right, of "<tag>([^<]*)</tag>" in the text: the value.
// A scan of its own; the matcher costs far more per element and per match.
std::vector<std::string_view> tagValues(std::string_view text, std::string_view tag);

// Records with the keys "name", "command", "category", "description", in file
// order. An element in which one of the four tags is missing or repeated fails,
// naming the key.
std::vector<DataRecord> parseFaxbotMonsterList(std::string_view text);

// Downloads, parses and writes cacheDir/"faxbot-monsterlist".
void cacheFaxbotMonsterList(const DataSources& sources, const std::string& cacheDir);

}  // namespace brackwen
