#pragma once
// The check every data-file target makes: the cache file a parser's table
// becomes (its written form) reads back as the same table, with the kind the
// scripts' functions read it as.
#include "fuzz_support.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::fuzz {

template <class T>
void checkCacheForm(const T& table) {
  std::string written = vt::show(table);
  auto again = maybeRead<T>(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(*again == table, written);
}

}  // namespace brackwen::fuzz
