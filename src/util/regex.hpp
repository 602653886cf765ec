#pragma once
// POSIX extended regular expressions over bytes (glibc's matcher, POSIX
// extended syntax), leftmost-longest, case-sensitive, a line break an ordinary
// character, NUL bytes and bytes above 127 matched as bytes. The pattern is translated first so that only
// POSIX syntax is read: a backslash makes the next character literal (no \w,
// \b, \< or back references), and a brace that starts no interval stands for itself.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen {

class Regex {
 public:
  // Fails with a UserError naming the pattern when it does not compile.
  explicit Regex(std::string_view pattern);

  using Span = std::pair<size_t, size_t>;  // [begin, end) in the text; npos: group took no part

  // The first match starting at or after `from`: the whole match, then each group.
  // "^" matches only at the start of the whole text, also when from > 0.
  std::optional<std::vector<Span>> find(std::string_view text, size_t from = 0) const;
  // Whether the text holds a match.
  bool search(std::string_view text) const { return find(text).has_value(); }
  // Every match from left to right without overlap, each as the texts of its groups.
  std::vector<std::vector<std::string>> allMatches(std::string_view text) const;

  size_t groupCount() const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Compiled;
  std::string pattern_;
  std::shared_ptr<Compiled> compiled_;
};

// The pattern as glibc must see it to read it by the rules above.
std::string translatePosixPattern(std::string_view pattern);

}  // namespace brackwen
