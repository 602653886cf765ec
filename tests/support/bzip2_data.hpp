#pragma once
// Data compressed in memory, for fixtures of compressed logs.
#include <bzlib.h>

#include <stdexcept>
#include <string>

namespace brackwen::testing_support {

inline std::string bzip2(const std::string& data) {
  // bzip2's own bound for the worst case: 1% more plus 600 bytes.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()),
                               9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 compression failed");
  out.resize(len);
  return out;
}

}  // namespace brackwen::testing_support
