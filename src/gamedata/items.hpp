#pragma once
// Item data and recipes from Quillmark's data files: item names and numbers,
// the fullness, drunkenness and spleen costs, and the cocktail and still recipes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gamedata/downloads.hpp"

namespace brackwen {

inline constexpr const char* kItemsCacheFile = "items";
inline constexpr const char* kRecipesCacheFile = "recipes";
// An item table without this item is taken for a failed parse.
inline constexpr std::string_view kBlueprintsTestName = "Orcish Frat House blueprints";

using ItemNameList = std::vector<std::pair<int64_t, std::string>>;    // (number, name)
using ConsumptionList = std::vector<std::pair<std::string, int64_t>>;  // (lower-cased name, amount)
using Recipe = std::pair<std::string, DataRecord>;                     // (product, pairs)

// Line rules: each gives one entry or skips the line, never fails.
std::optional<std::pair<int64_t, std::string>> itemNameLine(const std::vector<std::string>& fields);
std::optional<std::pair<std::string, int64_t>> consumptionLine(const std::vector<std::string>& fields);
std::optional<Recipe> recipeLine(const std::vector<std::string>& fields);

// ASCII letters lowered; other bytes unchanged (names and keys alike).
std::string lowerName(std::string_view name);

// One record per item name: "name", "id", then "fullness", "drunkenness" and
// "spleen" where the lower-cased name has an entry (the first one counts).
std::vector<DataRecord> buildItemTable(const ItemNameList& names, const ConsumptionList& fullness,
                                       const ConsumptionList& drunkenness, const ConsumptionList& spleen);

// Downloads "itemdescs.txt": the first step of every update.
ItemNameList fetchItemNames(const DataSources& sources);

// Downloads the three consumption files, builds the item table and writes
// cacheDir/"items" when it holds the blueprints, else prints the error report.
void cacheItems(const DataSources& sources, const std::string& cacheDir, const ItemNameList& names);
// Downloads "concoctions.txt" and writes cacheDir/"recipes".
void cacheRecipes(const DataSources& sources, const std::string& cacheDir);

}  // namespace brackwen
