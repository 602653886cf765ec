#pragma once
// Progress and error messages on standard output. Each call writes its lines
// whole, so lines of different threads never interleave.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen {

void printLine(std::string_view line);
void printLines(std::initializer_list<std::string> lines);
// A text written as it is (it carries its own line feeds).
void printRaw(std::string_view text);

// While one lives, everything printed is also collected here (for tests).
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string text() const;
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  void clear();
};

}  // namespace brackwen
