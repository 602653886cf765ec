/*
 * Builds each print's whole text first, then writes and flushes it under one mutex, which also
 * guards the capture flag and buffer. Those two are process-wide, so captures must not overlap: a
 * second would empty the first's text, and whichever ends first stops collecting for both.
 */
#include "util/output.hpp"

#include <cstdio>
#include <mutex>

namespace brackwen {

namespace {
std::mutex outputMutex;
bool capturing = false;
std::string captured;

void emit(const std::string& text) {
  std::lock_guard lock(outputMutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (capturing) captured += text;
}
}  // namespace

void printLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  emit(text);
}

void printLines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  emit(text);
}

void printRaw(std::string_view text) { emit(std::string(text)); }

OutputCapture::OutputCapture() {
  std::lock_guard lock(outputMutex);
  capturing = true;
  captured.clear();
}

OutputCapture::~OutputCapture() {
  std::lock_guard lock(outputMutex);
  capturing = false;
}

std::string OutputCapture::text() const {
  std::lock_guard lock(outputMutex);
  return captured;
}

std::vector<std::string> OutputCapture::lines() const {
  std::string all = text();
  std::vector<std::string> out;
  size_t start = 0;
  // Text after the last line feed still counts as a line, but a final line feed adds no empty one:
  // "a\n\nb\n" gives "a", "" and "b".
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(all.substr(start));
      break;
    }
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

void OutputCapture::clear() {
  std::lock_guard lock(outputMutex);
  captured.clear();
}

}  // namespace brackwen
