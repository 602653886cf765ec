/*
 * Reads settings from the environment, finds and creates the data directories, and takes apart
 * cookies, queries and form texts. A file path is built by checking the name, mapping the kind to
 * a directory under the base, and creating that directory unless it is already in a mutex-guarded
 * set shared by all threads. Query and form texts are split first and decoded piece by piece
 * afterwards. Unusable input mostly ends in a UserError, and a failing directory call goes out
 * through throwErrno.
 */
#include "zoz/util.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

namespace brackwen {

Uri mkuri(std::string_view text) {
  auto u = Uri::parse(text);
  if (!u) throw UserError("mkuri: not a URI reference: " + vt::show(text));
  return *u;
}

// A variable that is set but empty gives an empty string, not none, so wholeNumberSetting rejects
// it instead of taking the fallback.
std::optional<std::string> maybeGetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// The fallback is returned as it is, without a check against max.
int64_t wholeNumberSetting(const char* variable, const std::optional<std::string>& value, int64_t fallback,
                           int64_t max, std::string_view what) {
  if (!value) return fallback;
  bool digits = !value->empty() && value->find_first_not_of("0123456789") == std::string::npos;
  int64_t number = 0;
  // Stops once the number passes max, so a long row of digits cannot overflow, provided max * 10 +
  // 9 fits in int64_t. With max 1000, "99999" stops at 9999 and is refused.
  for (size_t i = 0; digits && i < value->size() && number <= max; ++i) number = number * 10 + ((*value)[i] - '0');
  if (!digits || number < 1 || number > max)
    throw UserError(std::string(variable) + " is not " + std::string(what) + " from 1 to " + std::to_string(max) +
                    ": " + vt::show(*value));
  return number;
}

namespace {

std::string baseDirectory() {
  std::string base;
  if (auto d = maybeGetEnv("BRACKWEN_DIRECTORY")) {
    base = *d;
  } else {
    auto home = maybeGetEnv("HOME");
    if (!home) throw UserError("getDirectory: HOME is not set");
    base = *home + "/.brackwen";
  }
  // Callers append the subdirectory directly, so the base has to end in a slash.
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

void makeDirectories(const std::string& path) {
  // mkdir -p: every prefix that ends at a "/".
  for (size_t i = 1; i <= path.size(); ++i) {
    // For "/a/b/" the prefixes are "/a", "/a/b" and "/a/b/". Starting at 1 keeps the empty prefix
    // before the leading slash from reaching mkdir.
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) throwErrno("getDirectory: cannot create " + prefix);
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path is checked
  // to be a directory.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throwErrno("getDirectory: " + path);
  if (!S_ISDIR(st.st_mode)) throw IOError("getDirectory: " + path + ": not a directory");
}

// The directories made or found here, so that the page logs do not ask the
// file system again for every line.
struct KnownDirectories {
  std::mutex mutex;
  std::set<std::string, std::less<>> paths;
};

KnownDirectories& knownDirectories() {
  static KnownDirectories* known = new KnownDirectories;  // used until the process ends
  return *known;
}

}  // namespace

// A path in the set is returned without a look at the disk. After directories are removed during a
// run, this makes the next getDirectory create them again.
void forgetKnownDirectories() {
  KnownDirectories& known = knownDirectories();
  std::lock_guard lock(known.mutex);
  known.paths.clear();
}

std::string getDirectory(std::string_view kind) {
  std::string_view sub;
  if (kind == "detailed log") sub = "logs/detailed/";
  else if (kind == "log") sub = "logs/";
  else if (kind == "sqlite3 log") sub = "logs/raw/";
  else if (kind == "state") sub = "state/";
  else throw std::logic_error("getDirectory: unknown directory kind " + std::string(kind));
  std::string dir = baseDirectory() + std::string(sub);
  KnownDirectories& known = knownDirectories();
  {
    std::lock_guard lock(known.mutex);
    if (known.paths.count(dir)) return dir;
  }
  // Runs without the lock, so slow disk work holds up no other thread. Two threads may both get
  // here for one path: mkdir accepts EEXIST and the set ignores the second insert. The path is
  // recorded only after success, so a failure is tried again on the next call.
  makeDirectories(dir);
  std::lock_guard lock(known.mutex);
  known.paths.insert(dir);
  return dir;
}

void checkFileName(std::string_view name) {
  // A slash or a dot name could lead out of the chosen directory, and a zero byte would end the
  // path early in the system call.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos || name == "." ||
      name == "..") {
    throw UserError("refusing the file name " + vt::show(name));
  }
}

std::string getFilePath(std::string_view kind, std::string_view name) {
  checkFileName(name);
  return getDirectory(kind) + std::string(name);
}

std::string md5hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("md5hex: digest failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0x0a becomes "0a" and each byte takes exactly two characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::vector<std::vector<std::string>> getMatchGroups(std::string_view pattern, std::string_view text) {
  return Regex(pattern).allMatches(text);
}

std::string getMatchStr(std::string_view pattern, std::string_view text) {
  auto m = getMatchGroups(pattern, text);
  // More than one match fails just as none does; the first is not picked silently.
  if (m.size() != 1 || m[0].size() != 1) throw UserError("getMatchStr error: " + std::string(pattern));
  return m[0][0];
}

std::pair<std::string, std::string> getTwoMatchStr(std::string_view pattern, std::string_view text) {
  auto m = getMatchGroups(pattern, text);
  if (m.size() != 1 || m[0].size() != 2) throw UserError("getTwoMatchStr error: " + std::string(pattern));
  return {m[0][0], m[0][1]};
}

std::optional<std::string> getSessionId(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  // A page asks for the id of the same cookie a dozen times; the answer
  // depends on the cookie's text alone.
  thread_local std::string lastCookie;
  // The outer optional tells whether anything is remembered yet, the inner one is the answer
  // itself, which may be none. Being per thread, the pair needs no lock.
  thread_local std::optional<std::optional<std::string>> lastId;
  if (lastId && *cookie == lastCookie) return *lastId;
  static const Regex sessionPattern("PHPSESSID=([0-9a-z]+)");
  auto m = sessionPattern.allMatches(*cookie);
  std::optional<std::string> id;
  // The id is the MD5 of the cookie's value, not the value. A cookie with no match or with several
  // gives none.
  if (m.size() == 1) id = md5hex(m[0][0]);
  lastCookie = *cookie;
  lastId = id;
  return id;
}

std::pair<std::optional<std::string>, std::optional<State>> getSessionIdAndState(const RefType& ref) {
  return {getSessionId(getConnection(ref).cookie), getStateRef(ref)->get()};
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, so decoded text is not decoded again: "%2541" becomes "%41". A "%" without two hex
// digits after it, as in "%zz" or a final "%4", stays as written.
std::string decode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string decodeComponent(std::string_view s) { return decode(s, true); }
}  // namespace

// Here "+" stays a plus sign; only the form and query decoding turns it into a blank.
std::string percentDecode(std::string_view text) { return decode(text, false); }

// Quotes stay as they are, so the result suits text between tags, not a quoted attribute value.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its value.
// "a=1&b&c=2=3" gives (a, 1), (b, empty) and (c, 2=3). An empty text still gives one pair, with
// both parts empty.
Params decodeForm(std::string_view text) {
  Params out;
  size_t start = 0;
  for (;;) {
    size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decodeComponent(piece), "");
    } else {
      out.emplace_back(decodeComponent(piece.substr(0, eq)), decodeComponent(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

OptParams getQueryParams(const Uri& uri) {
  if (uri.query.empty()) return std::nullopt;
  // The stored query begins with its "?", which is dropped here. No query gives none, while a bare
  // "?" gives an empty list and does not reach decodeForm, which would add an empty pair.
  std::string_view q = std::string_view(uri.query).substr(1);
  if (q.empty()) return Params{};
  return decodeForm(q);
}

bool canReadState(const RefType& ref) {
  // The callback takes the state as const and returns only whether there is one, so the state
  // itself is not handed out as in getSessionIdAndState.
  return getStateRef(ref)->modify([](const std::optional<State>& state) { return state.has_value(); });
}

}  // namespace brackwen
