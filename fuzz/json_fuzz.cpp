// The JSON reader (the game's /api.php answers, settings kept on the game
// server, scripts' texts): strict and value readings, and the round trip
// through the writer.
#include "fuzz_support.hpp"
#include "util/json.hpp"

using namespace brackwen;

namespace {

// What the status reading does with every number.
void useNumbers(const Json& v) {
  if (v.isNumber()) {
    (void)v.asRoundedInt();
    (void)v.asDouble();
  }
  for (const auto& item : v.items) useNumbers(item);
  for (const auto& member : v.members) useNumbers(member.second);
}

void roundTrip(const Json& v, bool strict) {
  std::string written = writeJson(v);
  auto again = strict ? parseJson(written) : parseJsonValue(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(*again == v, written);
  FUZZ_CHECK(writeJson(*again) == written, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  auto strict = parseJson(text);
  auto value = parseJsonValue(text);
  if (strict) {
    FUZZ_CHECK(value && *value == *strict, "a strict reading that the value reading does not give");
    useNumbers(*strict);
    roundTrip(*strict, true);
  }
  if (value) roundTrip(*value, false);
  try {
    Json j = parseJsonOrThrow(text);
    FUZZ_CHECK(strict && j == *strict, "parseJsonOrThrow and parseJson disagree");
  } catch (const JsonError&) {
    FUZZ_CHECK(!strict, "parseJsonOrThrow failed where parseJson read");
  }
  return 0;
}
