#pragma once
// Downloads of the game data files (mirror first, origin second), the line and
// field rules of Quillmark's tab-separated files, and the version check.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gamedata/sources.hpp"
#include "util/errors.hpp"
#include "zoz/util.hpp"

namespace brackwen {

// One (key, value) list: an item, a monster, a choice spoiler.
using DataRecord = std::vector<std::pair<std::string, std::string>>;

// The body of a 2xx answer to a GET of the URL. Any other status is no data and
// fails, naming the status; so does a URL that is not an absolute http URL.
std::string fetchDataUrl(const DataSources& sources, const std::string& url);

// The mirror's body; when the mirror fails in any way (unreachable, broken
// exchange, a status that is not 2xx) the line "load_data_file exception: " and
// the failure's text is printed and the origin's body is returned. The origin's
// failure reaches the caller.
std::string load_data_file(const DataSources& sources, const std::string& origin, const std::string& mirror);

// What one data file may hold: each line and field costs the parsers memory of
// its own, so a download of nothing but line feeds or tabs would cost many times
// its size. The real files hold a few ten thousand lines.
inline constexpr size_t kMaxDataLines = size_t{1} << 20;
inline constexpr size_t kMaxDataFields = size_t{1} << 21;

// The text cut at line feeds; a line feed at the very end starts no line, and a
// carriage return stays part of its line. Fails past kMaxDataLines lines.
std::vector<std::string> splitLines(std::string_view text);
// The same lines as views into the text.
std::vector<std::string_view> splitLineViews(std::string_view text);

// One line cut at every tab: n tabs give n + 1 fields, empty ones included.
std::vector<std::string> splitFields(std::string_view line);

// The field lists of the data lines of a Quillmark data file's text: the first
// line dropped whatever it holds, then empty lines and lines starting with "#".
// A text without any line fails, and so does one of over kMaxDataFields fields.
std::vector<std::vector<std::string>> quillmarkFieldLists(std::string_view text);

template <class R>
using LineParser = std::function<std::optional<R>(const std::vector<std::string>&)>;

// What the parser makes of each data line, in file order; lines it gives
// nothing for are skipped.
template <class R>
std::vector<R> parseQuillmarkDataText(std::string_view text, const LineParser<R>& parser) {
  std::vector<R> out;
  for (const auto& fields : quillmarkFieldLists(text))
    if (auto r = parser(fields)) out.push_back(std::move(*r));
  return out;
}

// Downloads the Quillmark data file of that name (origin: the repository's data
// directory; mirror: the mirror base) and parses it.
template <class R>
std::vector<R> fetchQuillmarkDataFile(const DataSources& sources, std::string_view fileName,
                                      const LineParser<R>& parser) {
  std::string text = load_data_file(sources, sources.quillmarkDataUrl(fileName), sources.mirrorUrl(fileName));
  if (text.empty()) throw UserError(std::string(fileName) + " is empty: a data file has at least its first line");
  return parseQuillmarkDataText(text, parser);
}

// ---- version check ----------------------------------------------------------

// "v" followed by the program's version.
inline const std::string currentVersionTag = "v" + std::string(brackwenVersion);
std::string currentVersionInfo();

// The body of the latest-version file (no mirror). An answer that is not 2xx
// (a missing file, a server's error page) gives the empty text, which is no
// tag; a download that fails raises.
std::string fetchLatestVersionText(const DataSources& sources);
std::string fetchLatestVersionText();  // with versionCheckSourcesFromEnvironment()

// The tag with every white-space character removed, when it then has at most
// 100 characters and is "v" followed by ASCII letters, digits, dots and hyphens;
// otherwise "?".
std::string validateVersionText(std::string_view text);

// The latest released version's tag, or "?" for a text that is no tag (an
// answer that is not 2xx included). A download that fails raises.
std::string latestVersionCheck(const DataSources& sources);
std::string latestVersionCheck();  // with versionCheckSourcesFromEnvironment()

}  // namespace brackwen
