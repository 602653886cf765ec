#include "gamedata/faxbot.hpp"

#include <array>

#include "gamedata/cache_files.hpp"
#include "util/errors.hpp"

namespace brackwen {

namespace {

// The element texts, with `gathered` holding the lines collected so far; the
// lines are views, so only the elements' own text is copied.
std::vector<std::string> elementsOf(const std::vector<std::string_view>& lines,
                                    std::vector<std::string_view> gathered) {
  std::vector<std::string> elements;
  for (auto line : lines) {
    if (line == "</monsterdata>") {
      size_t size = line.size();
      for (auto g : gathered) size += g.size();
      std::string element;
      element.reserve(size);
      for (auto g : gathered) element += g;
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

}  // namespace

std::vector<std::string> splitMonsterData(const std::vector<std::string>& lines, std::vector<std::string> gathered) {
  return elementsOf(std::vector<std::string_view>(lines.begin(), lines.end()),
                    std::vector<std::string_view>(gathered.begin(), gathered.end()));
}

std::vector<std::string_view> tagValues(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::vector<std::string_view> values;
  size_t at = text.find(open);
  while (at != std::string_view::npos) {
    // The value cannot hold "<", so it ends at the next one, where the closing
    // tag must stand; the next opening tag cannot begin before that "<" either.
    size_t begin = at + open.size();
    size_t end = text.find('<', begin);
    if (end == std::string_view::npos) break;
    if (text.substr(end, close.size()) == close) {
      values.push_back(text.substr(begin, end - begin));
      at = text.find(open, end + close.size());
    } else {
      at = text.find(open, end);
    }
  }
  return values;
}

std::vector<DataRecord> parseFaxbotMonsterList(std::string_view text) {
  // The keys with their tags: "description" is the "<name>" tag, which never
  // matches inside "<actual_name>".
  constexpr std::array<std::pair<const char*, std::string_view>, 4> fields{{
      {"name", "actual_name"},
      {"command", "command"},
      {"category", "category"},
      {"description", "name"},
  }};
  std::vector<DataRecord> table;
  for (const auto& element : elementsOf(splitLineViews(text), {})) {
    DataRecord record;
    for (const auto& [key, tag] : fields) {
      auto values = tagValues(element, tag);
      if (values.size() != 1)
        throw UserError("faxbot monster list: the field " + vt::show(std::string_view(key)) + " matched " +
                        std::to_string(values.size()) + " times in an element");
      record.emplace_back(key, std::string(values[0]));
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
