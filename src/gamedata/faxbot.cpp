#include "gamedata/faxbot.hpp"

#include <array>

#include "gamedata/cache_files.hpp"
#include "util/errors.hpp"
#include "util/regex.hpp"

namespace brackwen {

std::vector<std::string> splitMonsterData(const std::vector<std::string>& lines, std::vector<std::string> gathered) {
  std::vector<std::string> elements;
  for (const auto& line : lines) {
    if (line == "</monsterdata>") {
      std::string element;
      for (const auto& g : gathered) element += g;
      element += line;
      elements.push_back(std::move(element));
      gathered.clear();
    } else if (line == "<monsterdata>") {
      gathered.assign(1, line);
    } else {
      gathered.push_back(line);
    }
  }
  return elements;
}

std::vector<DataRecord> parseFaxbotMonsterList(std::string_view text) {
  struct Field {
    const char* key;
    Regex pattern;
  };
  const std::array<Field, 4> fields{{
      {"name", Regex("<actual_name>([^<]*)</actual_name>")},
      {"command", Regex("<command>([^<]*)</command>")},
      {"category", Regex("<category>([^<]*)</category>")},
      {"description", Regex("<name>([^<]*)</name>")},
  }};
  std::vector<DataRecord> table;
  for (const auto& element : splitMonsterData(splitLines(text), {})) {
    DataRecord record;
    for (const auto& f : fields) {
      auto matches = f.pattern.allMatches(element);
      if (matches.size() != 1)
        throw UserError("faxbot monster list: the field " + vt::show(std::string_view(f.key)) + " matched " +
                        std::to_string(matches.size()) + " times in an element");
      record.emplace_back(f.key, std::move(matches[0][0]));
    }
    table.push_back(std::move(record));
  }
  return table;
}

void cacheFaxbotMonsterList(const DataSources& sources, const std::string& cacheDir) {
  std::string text = load_data_file(sources, sources.faxbotUrl(), sources.mirrorUrl("faxbot.xml"));
  writeCacheFile(cacheDir, kFaxbotCacheFile, vt::show(parseFaxbotMonsterList(text)));
}

}  // namespace brackwen
