// Item names and the consumption files of Quillmark's data ("itemdescs.txt",
// "fullness.txt", ...), and the item table built from them. One text serves as
// every file: item lines and consumption lines differ in their fields, so the
// names of one can meet the amounts of the other.
#include "gamedata/items.hpp"

#include "gamedata_support.hpp"
#include "util/errors.hpp"

using namespace brackwen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  ItemNameList names;
  ConsumptionList amounts;
  try {
    names = parseQuillmarkDataText<std::pair<int64_t, std::string>>(text, itemNameLine);
    amounts = parseQuillmarkDataText<std::pair<std::string, int64_t>>(text, consumptionLine);
  } catch (const UserError&) {
    return 0;  // a text without any line
  }
  std::vector<DataRecord> table = buildItemTable(names, amounts, amounts, amounts);
  FUZZ_CHECK(table.size() == names.size(), "one record per item name");
  fuzz::checkCacheForm(table);
  return 0;
}
