#include "gamedata/semirares.hpp"

#include <algorithm>

#include "gamedata/cache_files.hpp"
#include "util/output.hpp"
#include "util/regex.hpp"

namespace brackwen {

std::vector<std::string> parseSemirares(std::string_view text) {
  const Regex entry("{ *\"(.*)\", *SEMIRARE *}");
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // Every entry holds the word; most lines of the source do not, and skip the matcher.
    if (line.find("SEMIRARE") == std::string_view::npos) continue;
    if (auto m = entry.find(line)) {
      auto [b, e] = (*m)[1];
      names.emplace_back(line.substr(b, e - b));
    }
  }
  return names;
}

void cacheSemirares(const DataSources& sources, const std::string& cacheDir) {
  std::string text = load_data_file(sources, sources.quillmarkMainUrl, sources.mirrorUrl("Quillmark.java"));
  auto names = parseSemirares(text);
  if (std::find(names.begin(), names.end(), kSemirareTestName) == names.end()) {
    printLine("Error parsing semirares!");
    return;
  }
  writeCacheFile(cacheDir, kSemiraresCacheFile, vt::show(names));
}

}  // namespace brackwen
