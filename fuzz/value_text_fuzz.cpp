// The value text notation's reader, for the kinds the program reads (numbers
// from headers, JSON strings and data files; texts; the data cache's lists and
// records; state files; the State). The first byte chooses the kind. Whatever
// reads must come back from its written form: read(show(v)) == v, and
// show(read(show(v))) == show(v).
#include "fuzz_support.hpp"
#include "zoz/value_text.hpp"

using namespace brackwen;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

template <class T>
void roundTrip(std::string_view text) {
  std::optional<T> value = maybeRead<T>(text);
  if (!value) return;
  std::string shown = vt::show(*value);
  std::optional<T> again = maybeRead<T>(shown);
  FUZZ_CHECK(again.has_value(), shown);
  FUZZ_CHECK(*again == *value, shown);
  FUZZ_CHECK(vt::show(*again) == shown, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::asText(data + 1, size - 1);
  switch (static_cast<uint8_t>(data[0] - '0') % 10) {  // "0" to "9" in the seeds
    case 0: roundTrip<int64_t>(text); break;
    case 1: roundTrip<std::string>(text); break;
    case 2: roundTrip<std::vector<std::string>>(text); break;
    case 3: roundTrip<Pairs>(text); break;
    case 4: roundTrip<StateMap>(text); break;
    case 5: roundTrip<std::vector<Pairs>>(text); break;
    case 6: roundTrip<State>(text); break;
    case 7: roundTrip<std::optional<State>>(text); break;
    case 8: roundTrip<std::vector<std::pair<std::string, std::vector<int64_t>>>>(text); break;
    case 9: roundTrip<std::vector<std::pair<std::string, Pairs>>>(text); break;
  }
  return 0;
}
