// The semi-rare encounters out of Quillmark's main source file.
#include "gamedata/semirares.hpp"

#include "gamedata_support.hpp"

using namespace brackwen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> names = parseSemirares(fuzz::asText(data, size));
  fuzz::checkCacheForm(names);
  return 0;
}
