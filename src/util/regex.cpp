#include "util/regex.hpp"

#include <regex.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "util/errors.hpp"

namespace brackwen {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a valid interval "{m}", "{m,}" or "{m,n}" at p, or 0.
size_t intervalLength(std::string_view s, size_t p) {
  size_t i = p + 1;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (digits == 0) return 0;
  if (i < s.size() && s[i] == ',') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '}') return i + 1 - p;
  return 0;
}

// Length of the bracket expression starting at p (p at "["), or 0 if it never closes.
size_t bracketLength(std::string_view s, size_t p) {
  size_t i = p + 1;
  if (i < s.size() && s[i] == '^') ++i;
  if (i < s.size() && s[i] == ']') ++i;  // a leading "]" is a member
  while (i < s.size()) {
    if (s[i] == '[' && i + 1 < s.size() && (s[i + 1] == ':' || s[i + 1] == '=' || s[i + 1] == '.')) {
      char kind = s[i + 1];
      size_t close = s.find(std::string{kind, ']'}, i + 2);
      if (close == std::string_view::npos) return 0;
      i = close + 2;
      continue;
    }
    if (s[i] == ']') return i + 1 - p;
    ++i;
  }
  return 0;
}

}  // namespace

std::string translatePosixPattern(std::string_view s) {
  static constexpr std::string_view kSpecial = ".[]()*+?{}|^$\\";
  std::string out;
  out.reserve(s.size() + 8);
  // Whether the last thing written can take a repetition.
  bool repeatable = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) {
        out += '\\';  // a trailing backslash: let the compiler refuse it
        ++i;
        continue;
      }
      char n = s[i + 1];
      if (kSpecial.find(n) != std::string_view::npos) {
        out += '\\';
      }
      out += n;
      repeatable = true;
      i += 2;
      continue;
    }
    if (c == '[') {
      size_t len = bracketLength(s, i);
      if (len == 0) {
        out.append(s.substr(i));  // unterminated: the compiler refuses it
        break;
      }
      out.append(s.substr(i, len));
      i += len;
      repeatable = true;
      continue;
    }
    if (c == '{') {
      size_t len = repeatable ? intervalLength(s, i) : 0;
      if (len) {
        out.append(s.substr(i, len));
        i += len;
      } else {
        out += "\\{";
        ++i;
        repeatable = true;
      }
      continue;
    }
    if (c == '}') {
      out += "\\}";
      ++i;
      repeatable = true;
      continue;
    }
    out += c;
    ++i;
    repeatable = !(c == '(' || c == '|' || c == '^');
  }
  return out;
}

// The GNU entry points of the same glibc matcher as regcomp/regexec, because
// only they let "." match a NUL byte (regcomp's POSIX syntax sets
// RE_DOT_NOT_NULL) and take the text with its length.
struct Regex::Compiled {
  re_pattern_buffer buf{};
  bool ok = false;
  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    if (ok) regfree(&buf);
  }
};

namespace {
std::mutex compileMutex;  // re_syntax_options is process-wide
constexpr reg_syntax_t kSyntax = RE_SYNTAX_POSIX_EXTENDED & ~RE_DOT_NOT_NULL;
}  // namespace

Regex::Regex(std::string_view pattern) : pattern_(pattern), compiled_(std::make_shared<Compiled>()) {
  std::string translated = translatePosixPattern(pattern);
  re_pattern_buffer& b = compiled_->buf;
  b.translate = nullptr;
  b.fastmap = static_cast<char*>(std::malloc(256));  // freed by regfree
  b.buffer = nullptr;
  b.allocated = 0;
  const char* err = nullptr;
  {
    std::lock_guard lock(compileMutex);
    reg_syntax_t old = re_set_syntax(kSyntax);
    err = re_compile_pattern(translated.data(), translated.size(), &b);
    re_set_syntax(old);
  }
  if (err) {
    std::free(b.fastmap);
    b.fastmap = nullptr;
    throw UserError("bad regular expression " + std::string(pattern) + ": " + err);
  }
  compiled_->ok = true;
  // "^" and "$" anchor only at the ends of the whole text, never at line breaks.
  b.newline_anchor = 0;
  b.not_bol = 0;
  b.not_eol = 0;
  b.regs_allocated = REGS_FIXED;
  re_compile_fastmap(&b);
}

size_t Regex::groupCount() const { return compiled_->buf.re_nsub; }

std::optional<std::vector<Regex::Span>> Regex::find(std::string_view text, size_t from) const {
  if (from > text.size() || text.size() > static_cast<size_t>(std::numeric_limits<regoff_t>::max()))
    return std::nullopt;
  size_t n = compiled_->buf.re_nsub + 1;
  std::vector<regoff_t> starts(n + 1), ends(n + 1);
  re_registers regs{};
  regs.num_regs = static_cast<__re_size_t>(n + 1);
  regs.start = starts.data();
  regs.end = ends.data();
  auto len = static_cast<regoff_t>(text.size());
  auto start = static_cast<regoff_t>(from);
  // re_search does not change the buffer, but its signature wants it mutable.
  regoff_t at = re_search(&compiled_->buf, text.data(), len, start, len - start, &regs);
  if (at < 0) {
    if (at == -2) throw std::runtime_error("regular expression matcher failed on " + pattern_);
    return std::nullopt;
  }
  std::vector<Span> spans(n);
  for (size_t i = 0; i < n; ++i) {
    if (regs.start[i] < 0) {
      spans[i] = {std::string_view::npos, std::string_view::npos};
    } else {
      spans[i] = {static_cast<size_t>(regs.start[i]), static_cast<size_t>(regs.end[i])};
    }
  }
  return spans;
}

std::vector<std::vector<std::string>> Regex::allMatches(std::string_view text) const {
  std::vector<std::vector<std::string>> out;
  size_t from = 0;
  while (from <= text.size()) {
    auto spans = find(text, from);
    if (!spans) break;
    std::vector<std::string> groups;
    groups.reserve(spans->size() - 1);
    for (size_t i = 1; i < spans->size(); ++i) {
      auto [b, e] = (*spans)[i];
      groups.emplace_back(b == std::string_view::npos ? std::string() : std::string(text.substr(b, e - b)));
    }
    out.push_back(std::move(groups));
    auto [mb, me] = (*spans)[0];
    from = me > mb ? me : me + 1;  // an empty match moves on by one
  }
  return out;
}

}  // namespace brackwen
