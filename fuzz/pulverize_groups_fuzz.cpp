// The pulverize groups out of the user script "67792.user.js".
#include "gamedata/spoilers.hpp"

#include "gamedata_support.hpp"
#include "util/errors.hpp"

using namespace brackwen;

namespace {

bool canonicalDigits(const std::string& s) {
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<PulverizeGroup> groups;
  try {
    groups = parsePulverizeGroups(fuzz::asText(data, size));
  } catch (const UserError&) {
    return 0;  // no or several name lines, or an entry without a group number
  }
  // The cache file is written with the numbers as integers; it reads back as
  // the groups when every number fits the reader's integers.
  std::vector<std::pair<std::string, std::vector<int64_t>>> numbers;
  bool fits = true;
  for (const auto& [name, ids] : groups) {
    std::vector<int64_t> row;
    for (const auto& id : ids) {
      FUZZ_CHECK(canonicalDigits(id.text), id.text);
      if (id.text.size() > 18) fits = false;
      else row.push_back(std::stoll(id.text));
    }
    numbers.emplace_back(name, std::move(row));
  }
  if (!fits) return 0;
  auto again = maybeRead<decltype(numbers)>(vt::show(groups));
  FUZZ_CHECK(again && *again == numbers, vt::show(groups));
  return 0;
}
