#pragma once
// The value text notation: the one form in which the program writes values as
// text (logs, state files, the data cache, script parameters, messages) and
// reads them back. Written forms are exact and always one line of printable
// ASCII; texts are bytes, one character per byte.
//
//   show(v)            the written form of v
//   maybeRead<T>(s)    the value when s is exactly one written T (leading white
//                      space allowed, nothing after it)
//   read_e<T>(s)       the same, failing with a UserError
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/date_time.hpp"
#include "util/errors.hpp"
#include "util/uri.hpp"
#include "zoz/basic_types.hpp"

namespace brackwen::vt {

// ---- writing ---------------------------------------------------------------

void writeText(std::string& out, std::string_view text);
void writeInt(std::string& out, int64_t n);

template <class T>
struct Writer;

template <class T>
void write(std::string& out, const T& v) {
  Writer<std::decay_t<T>>::write(out, v);
}

template <class T>
std::string show(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

inline std::string show(const char* s) { return show(std::string_view(s)); }

// Whether a value inside "Just " needs parentheses.
template <class T>
struct JustParens {
  static bool need(const T&) { return false; }
};

template <>
struct Writer<std::string> {
  static void write(std::string& out, const std::string& s) { writeText(out, s); }
};
template <>
struct Writer<std::string_view> {
  static void write(std::string& out, std::string_view s) { writeText(out, s); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Writer<T> {
  static void write(std::string& out, T n) { writeInt(out, static_cast<int64_t>(n)); }
};
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct JustParens<T> {
  static bool need(T n) { return n < 0; }
};

template <class T>
struct Writer<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& xs) {
    out += '[';
    for (size_t i = 0; i < xs.size(); ++i) {
      if (i) out += ',';
      vt::write(out, xs[i]);
    }
    out += ']';
  }
};

template <class A, class B>
struct Writer<std::pair<A, B>> {
  static void write(std::string& out, const std::pair<A, B>& p) {
    out += '(';
    vt::write(out, p.first);
    out += ',';
    vt::write(out, p.second);
    out += ')';
  }
};

template <class... Ts>
struct Writer<std::tuple<Ts...>> {
  static void write(std::string& out, const std::tuple<Ts...>& t) {
    out += '(';
    std::apply(
        [&](const auto&... xs) {
          bool first = true;
          ((out += first ? "" : ",", first = false, vt::write(out, xs)), ...);
        },
        t);
    out += ')';
  }
};

template <class K, class V>
struct Writer<std::map<K, V>> {
  static void write(std::string& out, const std::map<K, V>& m) {
    out += "fromList [";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      out += '(';
      vt::write(out, k);
      out += ',';
      vt::write(out, v);
      out += ')';
    }
    out += ']';
  }
};
template <class K, class V>
struct JustParens<std::map<K, V>> {
  static bool need(const std::map<K, V>&) { return true; }
};

template <class T>
struct Writer<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& o) {
    if (!o) {
      out += "Nothing";
      return;
    }
    out += "Just ";
    bool parens = JustParens<T>::need(*o);
    if (parens) out += '(';
    vt::write(out, *o);
    if (parens) out += ')';
  }
};
template <class T>
struct JustParens<std::optional<T>> {
  static bool need(const std::optional<T>& o) { return o.has_value(); }
};

// The State is the tuple of its five maps.
template <>
struct Writer<State> {
  static void write(std::string& out, const State& s) {
    vt::write(out, std::tie(s.request, s.session, s.character, s.ascension, s.day));
  }
};
// A URI stands bare in its URL text form (a password shown as "...").
template <>
struct Writer<Uri> {
  static void write(std::string& out, const Uri& u) { out += u.shown(); }
};

// A date-time stands bare.
template <>
struct Writer<DateTime> {
  static void write(std::string& out, const DateTime& d) { out += d.text(); }
};

// A piece of text that is already in written form (for composing lines).
struct Raw {
  std::string text;
};
template <>
struct Writer<Raw> {
  static void write(std::string& out, const Raw& r) { out += r.text; }
};

// ---- reading ---------------------------------------------------------------

class Reader {
 public:
  // Brackets ("(" and "[") open at one time at most; deeper input does not read.
  static constexpr size_t kMaxDepth = 512;

  explicit Reader(std::string_view s) : s_(s) {}

  void skipWs();
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool eat(char c);
  // A word ("Just", "Nothing", "fromList") not followed by a letter, digit, "_" or "'".
  bool word(std::string_view w);
  bool text(std::string& out);
  bool integer(int64_t& out);
  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = p; }

  // One more bracket open; false when that would pass kMaxDepth.
  bool enter() {
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    return true;
  }
  void leave() { --depth_; }

  // For a tuple's reader, at "(": whether these parentheses wrap one whole
  // tuple (true) or are the tuple's own (false); none when they never close as
  // the notation nests, so nothing can read. Deciding ahead, instead of trying
  // one reading and then the other, keeps reading linear in the text's length.
  std::optional<bool> wrapsOneValue();

 private:
  std::optional<bool> scanGroups(size_t open);

  std::string_view s_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  // What the last scan found, for each "(" from scanFrom_ on: kWraps, kTuple
  // or kUnknown. Reading only moves forward, and every "(" inside a scanned
  // stretch is known, so a new scan always begins after the last one.
  enum : uint8_t { kUnknown, kWraps, kTuple };
  size_t scanFrom_ = 0;
  std::vector<uint8_t> scanned_;
};

template <class T>
struct ReadOf;

template <class T>
struct IsTupleLike : std::false_type {};
template <class A, class B>
struct IsTupleLike<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct IsTupleLike<std::tuple<Ts...>> : std::true_type {};
template <>
struct IsTupleLike<State> : std::true_type {};

template <class T>
bool readValue(Reader& r, T& out) {
  r.skipWs();
  if (r.peek() == '(') {
    // Extra parentheses may wrap any value; a tuple's own "(" is read by the tuple.
    bool wraps = true;
    if constexpr (IsTupleLike<T>::value) {
      auto one = r.wrapsOneValue();
      if (!one) return false;
      wraps = *one;
    }
    if (wraps) {
      size_t start = r.pos();
      if (!r.enter()) return false;
      r.eat('(');
      bool ok = readValue(r, out);
      if (ok) {
        r.skipWs();
        ok = r.eat(')');
      }
      r.leave();
      if (!ok) r.seek(start);
      return ok;
    }
  }
  return ReadOf<T>::bare(r, out);
}

template <>
struct ReadOf<std::string> {
  static bool bare(Reader& r, std::string& out) { return r.text(out); }
  static std::string name() { return "String"; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct ReadOf<T> {
  static bool bare(Reader& r, T& out) {
    int64_t n = 0;
    if (!r.integer(n)) return false;
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0) return false;
      if (static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) return false;
    } else {
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(n);
    return true;
  }
  static std::string name() { return sizeof(T) >= 8 ? "Integer" : "Int"; }
};

template <class T>
struct ReadOf<std::vector<T>> {
  static bool bare(Reader& r, std::vector<T>& out) {
    if (r.peek() != '[' || !r.enter()) return false;
    r.eat('[');
    bool ok = items(r, out);
    r.leave();
    return ok;
  }
  static bool items(Reader& r, std::vector<T>& out) {
    out.clear();
    r.skipWs();
    if (r.eat(']')) return true;
    for (;;) {
      T item{};
      if (!readValue(r, item)) return false;
      out.push_back(std::move(item));
      r.skipWs();
      if (r.eat(',')) continue;
      return r.eat(']');
    }
  }
  static std::string name() { return "[" + ReadOf<T>::name() + "]"; }
};

template <class... Ts>
bool readTupleItems(Reader& r, std::tuple<Ts...>& t);

template <class... Ts>
bool readTupleBody(Reader& r, std::tuple<Ts...>& t) {
  if (r.peek() != '(' || !r.enter()) return false;
  r.eat('(');
  bool ok = readTupleItems(r, t);
  r.leave();
  return ok;
}

template <class... Ts>
bool readTupleItems(Reader& r, std::tuple<Ts...>& t) {
  bool ok = true;
  size_t index = 0;
  std::apply(
      [&](auto&... xs) {
        ((ok = ok && (index == 0 || (r.skipWs(), r.eat(','))) && readValue(r, xs), ++index), ...);
      },
      t);
  if (!ok) return false;
  r.skipWs();
  return r.eat(')');
}

template <class A, class B>
struct ReadOf<std::pair<A, B>> {
  static bool bare(Reader& r, std::pair<A, B>& out) {
    std::tuple<A, B> t;
    if (!readTupleBody(r, t)) return false;
    out = {std::move(std::get<0>(t)), std::move(std::get<1>(t))};
    return true;
  }
  static std::string name() { return "(" + ReadOf<A>::name() + "," + ReadOf<B>::name() + ")"; }
};

template <class... Ts>
struct ReadOf<std::tuple<Ts...>> {
  static bool bare(Reader& r, std::tuple<Ts...>& out) { return readTupleBody(r, out); }
  static std::string name() {
    std::string n = "(";
    bool first = true;
    ((n += (first ? "" : ","), n += ReadOf<Ts>::name(), first = false), ...);
    return n + ")";
  }
};

template <class K, class V>
struct ReadOf<std::map<K, V>> {
  static bool bare(Reader& r, std::map<K, V>& out) {
    if (!r.word("fromList")) return false;
    std::vector<std::pair<K, V>> pairs;
    if (!readValue(r, pairs)) return false;
    out.clear();
    for (auto& [k, v] : pairs) out[std::move(k)] = std::move(v);  // later duplicates win
    return true;
  }
  static std::string name() { return "Map " + ReadOf<K>::name() + " " + ReadOf<V>::name(); }
};

template <class T>
struct ReadOf<std::optional<T>> {
  static bool bare(Reader& r, std::optional<T>& out) {
    if (r.word("Nothing")) {
      out.reset();
      return true;
    }
    if (!r.word("Just")) return false;
    T v{};
    if (!readValue(r, v)) return false;
    out = std::move(v);
    return true;
  }
  static std::string name() { return "Maybe " + ReadOf<T>::name(); }
};

template <>
struct ReadOf<State> {
  static bool bare(Reader& r, State& out) {
    std::tuple<StateMap, StateMap, StateMap, StateMap, StateMap> t;
    if (!readTupleBody(r, t)) return false;
    auto& [a, b, c, d, e] = t;
    out = State{std::move(a), std::move(b), std::move(c), std::move(d), std::move(e), std::nullopt};
    return true;
  }
  static std::string name() { return "State"; }
};

// The kind's name as read_e names it.
template <class T>
std::string kindName() {
  return ReadOf<T>::name();
}

}  // namespace brackwen::vt

namespace brackwen {

// Present only when the text is exactly one value of kind T: white space in
// front is skipped, anything after it (a blank, a line feed) makes it fail.
template <class T>
std::optional<T> maybeRead(std::string_view text) {
  vt::Reader r(text);
  T value{};
  if (!vt::readValue(r, value)) return std::nullopt;
  if (!r.atEnd()) return std::nullopt;
  return value;
}

// The message of a failed read_e.
std::string readErrorMessage(const std::string& kindName, std::string_view text);

template <class T>
T read_e(std::string_view text) {
  auto v = maybeRead<T>(text);
  if (!v) throw UserError(readErrorMessage("Maybe " + vt::kindName<T>(), text));
  return std::move(*v);
}

}  // namespace brackwen
