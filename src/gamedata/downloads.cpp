/*
 * Fetches the text of game data files and cuts it into lines and tab-separated fields for the
 * parsers. Every address passes absoluteHttpUri before sources.fetch sees it. load_data_file
 * chooses between mirror and origin; splitLineViews and quillmarkFieldLists then bound what a text
 * may cost before its fields are copied. The version check is a path of its own, which reduces the
 * fetched text to a plain tag or "?".
 */
#include "gamedata/downloads.hpp"

#include <algorithm>

#include "util/errors.hpp"
#include "util/output.hpp"

namespace brackwen {

namespace {

Uri absoluteHttpUri(const std::string& url) {
  auto uri = Uri::parseAbsolute(url);
  if (!uri || !isHttpScheme(uri->scheme) || !uri->hasAuthority || uri->host.empty())
    throw UserError("not an absolute http URL: " + vt::show(url));
  return *uri;
}

}  // namespace

std::string fetchDataUrl(const DataSources& sources, const std::string& url) {
  Uri uri = absoluteHttpUri(url);
  HttpAnswer answer = sources.fetch(uri);
  // An error page is no data: parsed, it would replace good cache files with
  // empty tables.
  if (answer.status < 200 || answer.status > 299)
    throw IOError("status " + std::to_string(answer.status) + " from " + uri.shown());
  // A member of a local is not moved on return by itself; without std::move the whole body would
  // be copied.
  return std::move(answer.body);
}

std::string load_data_file(const DataSources& sources, const std::string& origin, const std::string& mirror) {
  try {
    return fetchDataUrl(sources, mirror);
  } catch (...) {
    printLine("load_data_file exception: " + failureText(std::current_exception()));
  }
  return fetchDataUrl(sources, origin);
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitLineViews(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    // Tested before a line is added, so exactly kMaxDataLines lines pass and one more fails.
    if (lines.size() >= kMaxDataLines)
      throw UserError("data file: more than " + std::to_string(kMaxDataLines) + " lines");
    size_t nl = text.find('\n', start);
    // A last line without a line feed ends at the text's end, and start then lies past it, which
    // stops the loop: "a\nb" gives "a" and "b", "a\n" only "a".
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string_view> views = splitLineViews(text);
  return {views.begin(), views.end()};
}

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  fields.reserve(static_cast<size_t>(std::count(line.begin(), line.end(), '\t')) + 1);
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      // Reached even when nothing is left, so "a\t" gives "a" and "", and an empty line gives one
      // empty field.
      fields.emplace_back(line.substr(start));
      return fields;
    }
    fields.emplace_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

std::vector<std::vector<std::string>> quillmarkFieldLists(std::string_view text) {
  std::vector<std::string_view> lines = splitLineViews(text);
  if (lines.empty()) throw UserError("data file without any line");
  std::vector<std::vector<std::string>> out;
  size_t fields = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    // The sum runs over the whole file, and is tested before splitFields makes a string for each
    // field of this line.
    fields += static_cast<size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
    if (fields > kMaxDataFields)
      throw UserError("data file: more than " + std::to_string(kMaxDataFields) + " fields");
    out.push_back(splitFields(line));
  }
  return out;
}

// ---- version check ----------------------------------------------------------

std::string currentVersionInfo() { return currentVersionTag; }

std::string fetchLatestVersionText(const DataSources& sources) {
  HttpAnswer answer = sources.fetch(absoluteHttpUri(sources.latestVersionUrl()));
  if (answer.status < 200 || answer.status > 299) return "";
  return std::move(answer.body);
}

std::string fetchLatestVersionText() { return fetchLatestVersionText(versionCheckSourcesFromEnvironment()); }

namespace {

// The length of the white-space character at p, or 0. Texts are bytes: a lone
// 0xA0 is the no-break space of an 8-bit text, and the other spaces of Unicode
// come as their UTF-8 sequences.
size_t spaceLength(std::string_view s, size_t p) {
  // Reading past the end gives 0, which matches no byte tested below, so a sequence cut off at the
  // end is no space.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned c = at(p);
  if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0) return 1;
  if (c == 0xC2 && at(p + 1) == 0xA0) return 2;                        // U+00A0
  if (c == 0xE1 && at(p + 1) == 0x9A && at(p + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(p + 1) == 0x80 && ((at(p + 2) >= 0x80 && at(p + 2) <= 0x8A) || at(p + 2) == 0xAF))
    return 3;                                                          // U+2000..U+200A, U+202F
  if (c == 0xE2 && at(p + 1) == 0x81 && at(p + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(p + 1) == 0x80 && at(p + 2) == 0x80) return 3;  // U+3000
  return 0;
}

bool isTagChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

}  // namespace

std::string validateVersionText(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  // Spaces inside the text go too: "v1 .2\n" becomes "v1.2".
  for (size_t p = 0; p < text.size();) {
    if (size_t n = spaceLength(text, p)) {
      p += n;
    } else {
      cleaned += text[p++];
    }
  }
  // Only ASCII passes, so counting bytes counts characters.
  if (cleaned.size() > 100) return "?";
  // The size test comes first, so cleaned[0] exists; a "v" alone is no tag.
  if (cleaned.size() < 2 || cleaned[0] != 'v') return "?";
  for (size_t i = 1; i < cleaned.size(); ++i)
    if (!isTagChar(cleaned[i])) return "?";
  return cleaned;
}

std::string latestVersionCheck(const DataSources& sources) {
  return validateVersionText(fetchLatestVersionText(sources));
}

std::string latestVersionCheck() { return latestVersionCheck(versionCheckSourcesFromEnvironment()); }

}  // namespace brackwen
