/*
 * Turns split data lines into item and recipe records and stores them in shown form. Each line
 * rule returns one entry or nothing, and the fetch calls hand these rules on to get whole lists.
 * The names from fetchItemNames are passed into cacheItems, which matches three consumption lists
 * to them by lower-cased text. The item table is written only if it holds the test item; recipes
 * are written without such a check.
 */
#include "gamedata/items.hpp"

#include <unordered_map>

#include "gamedata/cache_files.hpp"
#include "util/output.hpp"

namespace brackwen {

std::optional<std::pair<int64_t, std::string>> itemNameLine(const std::vector<std::string>& fields) {
  // The number is in the first field and the name in the fourth, so a shorter line has no name to
  // read; the two fields between are ignored.
  if (fields.size() < 4) return std::nullopt;
  auto number = maybeRead<int64_t>(fields[0]);
  if (!number) return std::nullopt;
  return std::make_pair(*number, fields[3]);
}

std::optional<std::pair<std::string, int64_t>> consumptionLine(const std::vector<std::string>& fields) {
  if (fields.size() < 2) return std::nullopt;
  auto amount = maybeRead<int64_t>(fields[1]);
  if (!amount) return std::nullopt;
  return std::make_pair(lowerName(fields[0]), *amount);
}

std::optional<Recipe> recipeLine(const std::vector<std::string>& fields) {
  if (fields.size() < 2) return std::nullopt;
  const std::string& type = fields[1];
  if (type == "ACOCK" || type == "SCOCK" || type == "MIX") {
    std::vector<std::pair<int64_t, std::string>> numbered;
    // Ingredients start at field 2 and are numbered from 1: the fields X, MIX, a, b give the pairs
    // (1, a) and (2, b).
    for (size_t i = 2; i < fields.size(); ++i) numbered.emplace_back(static_cast<int64_t>(i - 1), fields[i]);
    return Recipe{fields[0], {{"type", "cocktailcrafting"}, {"ingredients", vt::show(numbered)}}};
  }
  if (type == "MSTILL" || type == "BSTILL") {
    // A still takes one ingredient, so a line with any other field count is skipped, not cut
    // short.
    if (fields.size() != 3) return std::nullopt;
    return Recipe{fields[0], {{"type", "still"}, {"ingredient", vt::show(fields[2])}}};
  }
  return std::nullopt;
}

std::string lowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::vector<DataRecord> buildItemTable(const ItemNameList& names, const ConsumptionList& fullness,
                                       const ConsumptionList& drunkenness, const ConsumptionList& spleen) {
  using Index = std::unordered_map<std::string_view, int64_t>;
  // The keys are views into the list's own strings, so the list comes in by reference; a copy made
  // for the call would leave the keys dangling.
  auto index = [](const ConsumptionList& list) {
    Index out;
    out.reserve(list.size());
    for (const auto& [key, amount] : list) out.emplace(key, amount);  // the first entry of a key stays
    return out;
  };
  const Index f = index(fullness), d = index(drunkenness), s = index(spleen);
  std::vector<DataRecord> table;
  table.reserve(names.size());
  for (const auto& [number, name] : names) {
    DataRecord record{{"name", name}, {"id", std::to_string(number)}};
    std::string key = lowerName(name);
    if (auto it = f.find(key); it != f.end()) record.emplace_back("fullness", std::to_string(it->second));
    if (auto it = d.find(key); it != d.end()) record.emplace_back("drunkenness", std::to_string(it->second));
    if (auto it = s.find(key); it != s.end()) record.emplace_back("spleen", std::to_string(it->second));
    table.push_back(std::move(record));
  }
  return table;
}

ItemNameList fetchItemNames(const DataSources& sources) {
  return fetchQuillmarkDataFile<std::pair<int64_t, std::string>>(sources, "itemdescs.txt", itemNameLine);
}

void cacheItems(const DataSources& sources, const std::string& cacheDir, const ItemNameList& names) {
  const LineParser<std::pair<std::string, int64_t>> rule = consumptionLine;
  ConsumptionList fullness = fetchQuillmarkDataFile(sources, "fullness.txt", rule);
  ConsumptionList drunkenness = fetchQuillmarkDataFile(sources, "inebriety.txt", rule);
  ConsumptionList spleen = fetchQuillmarkDataFile(sources, "spleenhit.txt", rule);
  std::vector<DataRecord> table = buildItemTable(names, fullness, drunkenness, spleen);
  for (const auto& record : table) {
    // This relies on buildItemTable putting the name pair first in each record.
    if (record[0].second == kBlueprintsTestName) {
      writeCacheFile(cacheDir, kItemsCacheFile, vt::show(table));
      return;
    }
  }
  // Reached only when no record has the test name; nothing is written, so an earlier cache file
  // stays as it was.
  const std::string rule3 = "  ---   ";
  printLines({rule3, "Error parsing item names!", rule3, "  " + std::to_string(table.size()) + " items, data:",
              "      " + vt::show(table), rule3, "Error parsing item names!", rule3});
}

void cacheRecipes(const DataSources& sources, const std::string& cacheDir) {
  auto recipes = fetchQuillmarkDataFile<Recipe>(sources, "concoctions.txt", recipeLine);
  writeCacheFile(cacheDir, kRecipesCacheFile, vt::show(recipes));
}

}  // namespace brackwen
