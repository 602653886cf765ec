// The pulverize groups out of the user script "67792.user.js".
#include "gamedata/spoilers.hpp"

#include "gamedata_support.hpp"
#include "util/errors.hpp"

using namespace brackwen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<PulverizeGroup> groups;
  try {
    groups = parsePulverizeGroups(fuzz::asText(data, size));
  } catch (const UserError&) {
    return 0;  // no or several name lines, an entry without a group number, too many ids
  }
  size_t ids = 0;
  for (const auto& group : groups) ids += group.second.size();
  FUZZ_CHECK(ids <= kMaxPulverizeIds, std::to_string(ids));
  fuzz::checkCacheForm(groups);
  return 0;
}
