#include "gamedata/semirares.hpp"

#include <algorithm>

#include "gamedata/cache_files.hpp"
#include "util/output.hpp"

namespace brackwen {

std::optional<std::string_view> findSemirareName(std::string_view line) {
  constexpr std::string_view kWord = "SEMIRARE";
  // The name ends at the quote of the entry end `", *SEMIRARE *}` that ends
  // last: the longest match. Ends found later on the line also begin later.
  size_t nameEnd = std::string_view::npos;
  for (size_t w = line.find(kWord); w != std::string_view::npos; w = line.find(kWord, w + kWord.size())) {
    size_t z = w + kWord.size();
    while (z < line.size() && line[z] == ' ') ++z;
    if (z >= line.size() || line[z] != '}') continue;
    size_t b = w;
    while (b > 0 && line[b - 1] == ' ') --b;
    if (b < 2 || line[b - 1] != ',' || line[b - 2] != '"') continue;
    nameEnd = b - 2;
  }
  if (nameEnd == std::string_view::npos) return std::nullopt;
  // The leftmost start: the first "{" that spaces and a quote follow. A later
  // one would open its name later still, so only this one can match.
  for (size_t open = line.find('{'); open != std::string_view::npos; open = line.find('{', open + 1)) {
    size_t q = open + 1;
    while (q < line.size() && line[q] == ' ') ++q;
    if (q >= line.size() || line[q] != '"') continue;
    if (nameEnd <= q) return std::nullopt;
    return line.substr(q + 1, nameEnd - q - 1);
  }
  return std::nullopt;
}

std::vector<std::string> parseSemirares(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // Every entry holds the word; most lines of the source do not, and skip the matcher.
    if (line.find("SEMIRARE") == std::string_view::npos) continue;
    if (auto name = findSemirareName(line)) names.emplace_back(*name);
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
