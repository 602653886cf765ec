// The cocktail and still recipes of Quillmark's "concoctions.txt".
#include "gamedata/items.hpp"

#include "gamedata_support.hpp"
#include "util/errors.hpp"

using namespace brackwen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Recipe> recipes;
  try {
    recipes = parseQuillmarkDataText<Recipe>(fuzz::asText(data, size), recipeLine);
  } catch (const UserError&) {
    return 0;  // a text without any line
  }
  fuzz::checkCacheForm(recipes);
  return 0;
}
