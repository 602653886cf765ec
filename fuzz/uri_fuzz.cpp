// URI references (request targets, redirect targets, settings, data-file
// addresses): parsing, the written form, and resolution. The input is a
// reference, a line feed, and the base to resolve it against.
#include "fuzz_support.hpp"
#include "util/uri.hpp"

using namespace brackwen;

namespace {

// A URI as parsed keeps its parts through its written form.
void checkWrittenForm(const Uri& u) {
  std::string text = u.text();
  auto again = Uri::parse(text);
  FUZZ_CHECK(again.has_value(), text);
  FUZZ_CHECK(*again == u, text);
  (void)u.shown();
  (void)u.pathAndQuery();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [refText, baseText] = fuzz::splitAtLineFeed(fuzz::asText(data, size));
  auto ref = Uri::parse(refText);
  auto absolute = Uri::parseAbsolute(refText);
  FUZZ_CHECK(absolute.has_value() == (ref && ref->isAbsolute()), std::string(refText));
  if (!ref) return 0;
  FUZZ_CHECK(ref->text() == refText, std::string(refText));
  checkWrittenForm(*ref);

  auto base = Uri::parse(baseText);
  if (!base) return 0;
  Uri resolved;
  try {
    resolved = ref->resolvedAgainst(*base);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::string both = std::string(refText) + " against " + std::string(baseText);
  // Resolution never turns a path into an authority, nor makes up a scheme.
  checkWrittenForm(resolved);
  if (ref->isAbsolute()) FUZZ_CHECK(resolved.scheme == ref->scheme, both);
  else FUZZ_CHECK(resolved.scheme == base->scheme, both);
  if (ref->hasAuthority) FUZZ_CHECK(resolved.authority() == ref->authority(), both);
  else if (!ref->isAbsolute()) FUZZ_CHECK(resolved.authority() == base->authority(), both);
  FUZZ_CHECK(resolved.fragment == ref->fragment, both);
  return 0;
}
