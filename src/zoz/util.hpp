#pragma once
// Helpers every subsystem uses: version and User-Agent, URIs, environment, the
// data directories, regular expressions, MD5, the session id, query decoding.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.hpp"
#include "util/regex.hpp"
#include "util/uri.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/util_types.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

inline constexpr std::string_view brackwenVersion = "2.27b";
inline constexpr std::string_view userAgentPrefix = "brackwen/";
inline const std::string brackwenUserAgent = std::string(userAgentPrefix) + std::string(brackwenVersion);

// A URI reference (absolute or relative); fails on a text that is none.
Uri mkuri(std::string_view text);

// The value of the environment entry with exactly that name.
std::optional<std::string> maybeGetEnv(const std::string& name);

// A setting that is a whole number from 1 to max, in decimal digits only (the
// notation's reader would also take "0x5a"); unset: the fallback. Else a
// UserError "<variable> is not <what> from 1 to <max>: <the value quoted>".
int64_t wholeNumberSetting(const char* variable, const std::optional<std::string>& value, int64_t fallback,
                           int64_t max, std::string_view what = "a whole number");

// "detailed log", "log", "sqlite3 log" or "state": the directory under the data
// directory, ending in "/", created with its parents when missing. A directory
// made or found once is taken to be there from then on.
std::string getDirectory(std::string_view kind);
// Makes getDirectory look at the file system again (after a write into a
// known directory failed: it may have been removed).
void forgetKnownDirectories();
// Runs the write; when it fails, once more after forgetKnownDirectories: the
// directory may have gone since it was made.
template <class F>
auto againInRemadeDirectories(F&& write) -> decltype(write()) {
  try {
    return write();
  } catch (const IOError&) {
    forgetKnownDirectories();
    return write();
  }
}
// getDirectory(kind) + name. Refuses a name that holds "/" or NUL or is "." or
// "..": names come from the game server and from state values.
std::string getFilePath(std::string_view kind, std::string_view name);
// The refusal alone, for callers that build a name before they need the path.
void checkFileName(std::string_view name);

std::string md5hex(std::string_view text);

// Every match, left to right, each as its groups' texts (the pattern is compiled
// on each call; hold a Regex to match many texts).
std::vector<std::vector<std::string>> getMatchGroups(std::string_view pattern, std::string_view text);
std::string getMatchStr(std::string_view pattern, std::string_view text);
std::pair<std::string, std::string> getTwoMatchStr(std::string_view pattern, std::string_view text);

// md5hex of the one PHPSESSID value of the cookie; none without exactly one.
std::optional<std::string> getSessionId(const std::optional<std::string>& cookie);
std::pair<std::optional<std::string>, std::optional<State>> getSessionIdAndState(const RefType& ref);

// application/x-www-form-urlencoded decoding of one text: cut at "&", each piece
// at its first "=", "+" is a blank, "%XX" a byte; a bad "%" stays.
Params decodeForm(std::string_view text);
// %XX escapes decoded, nothing else: "+" stays a plus, and a "%" without two
// hex digits stays as it is.
std::string percentDecode(std::string_view text);
// The text with "&", "<" and ">" written as character references, so that it
// shows as written inside a page; nothing else changes.
std::string escapeHtml(std::string_view text);
// The URI's query decoded; none when the URI has no query.
OptParams getQueryParams(const Uri& uri);

bool canReadState(const RefType& ref);

}  // namespace brackwen
