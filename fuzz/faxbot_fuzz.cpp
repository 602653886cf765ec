// The fax bot's monster list ("faxbot.xml").
#include "gamedata/faxbot.hpp"

#include "gamedata_support.hpp"
#include "util/errors.hpp"

using namespace brackwen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<DataRecord> records;
  try {
    records = parseFaxbotMonsterList(fuzz::asText(data, size));
  } catch (const UserError&) {
    return 0;  // an element without one of its fields, or with two
  }
  for (const auto& record : records) FUZZ_CHECK(record.size() == 4, vt::show(record));
  fuzz::checkCacheForm(records);
  return 0;
}
