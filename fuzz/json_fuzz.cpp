// The JSON reader (the game's /api.php answers, settings kept on the game
// server, scripts' texts): strict and value readings, and the round trip
// through the writer, whose text holds no surrogate's bytes.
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

// A lone surrogate is written as its escape; a high one right before a low
// one (only from raw bytes) is written as two escapes, which read back as the
// pair's character: what a round trip gives.
std::string pairedSurrogates(const std::string& s) {
  auto surrogate = [&](size_t i, unsigned char lead) {
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
           (static_cast<unsigned char>(s[i + 1]) & 0xF0) == lead && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (surrogate(i, 0xA0) && surrogate(i + 3, 0xB0)) {
      unsigned hi = ((static_cast<unsigned char>(s[i + 1]) & 0x0Fu) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      unsigned lo = ((static_cast<unsigned char>(s[i + 4]) & 0x0Fu) << 6) | (static_cast<unsigned char>(s[i + 5]) & 0x3Fu);
      unsigned cp = 0x10000 + (hi << 10) + lo;
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      i += 5;
    } else {
      out += s[i];
    }
  }
  return out;
}

Json afterRoundTrip(Json v) {
  if (v.isString()) v.text = pairedSurrogates(v.text);
  for (auto& item : v.items) item = afterRoundTrip(std::move(item));
  for (auto& [name, member] : v.members) {
    name = pairedSurrogates(name);
    member = afterRoundTrip(std::move(member));
  }
  return v;
}

void roundTrip(const Json& v, bool strict) {
  std::string written = writeJson(v);
  auto again = strict ? parseJson(written) : parseJsonValue(written);
  FUZZ_CHECK(again.has_value(), written);
  Json expected = afterRoundTrip(v);
  FUZZ_CHECK(*again == expected, written);
  // The written text is stable: at once, or after the pairs have joined.
  std::string rewritten = writeJson(*again);
  if (expected == v) FUZZ_CHECK(rewritten == written, written);
  auto third = strict ? parseJson(rewritten) : parseJsonValue(rewritten);
  FUZZ_CHECK(third && *third == *again && writeJson(*third) == rewritten, rewritten);
  for (size_t i = 0; i + 2 < written.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(written[i + k]); };
    FUZZ_CHECK(!(b(0) == 0xED && (b(1) & 0xE0) == 0xA0 && (b(2) & 0xC0) == 0x80), written);
  }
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
