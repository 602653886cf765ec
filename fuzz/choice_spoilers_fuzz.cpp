// The choice spoilers out of the user script "68727.user.js".
#include "gamedata/spoilers.hpp"

#include "gamedata_support.hpp"

using namespace brackwen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<DataRecord> records = parseChoiceSpoilers(fuzz::asText(data, size));
  for (const auto& record : records) {
    FUZZ_CHECK(record.size() == 2 && record[0].first == "choice number" && record[1].first == "spoilers",
               vt::show(record));
    // The scripts' function reads the number and the list back out of their texts.
    FUZZ_CHECK(maybeRead<int64_t>(record[0].second).has_value(), record[0].second);
    FUZZ_CHECK(maybeRead<std::vector<std::string>>(record[1].second).has_value(), record[1].second);
  }
  fuzz::checkCacheForm(records);
  return 0;
}
