/*
 * Reads JSON text into a tree of Json values and writes such trees back as text. The parse
 * functions run a recursive-descent Parser over the text; it throws at the first error, which two
 * of them turn into an empty result. Numbers stay in their source spelling until asDouble or
 * asRoundedInt converts them. Strings are held as decoded bytes, and the reader and writer agree
 * on a byte form for lone surrogates so that these survive a round trip.
 */
#include "util/json.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace brackwen {

Json Json::ofBool(bool b) {
  Json j;
  j.kind = Kind::Bool;
  j.boolean = b;
  return j;
}
Json Json::ofNumber(std::string numberText) {
  Json j;
  j.kind = Kind::Number;
  j.text = std::move(numberText);
  return j;
}
Json Json::ofInt(int64_t n) { return ofNumber(std::to_string(n)); }
Json Json::ofString(std::string s) {
  Json j;
  j.kind = Kind::String;
  j.text = std::move(s);
  return j;
}
Json Json::array(std::vector<Json> items) {
  Json j;
  j.kind = Kind::Array;
  j.items = std::move(items);
  return j;
}
Json Json::object(std::vector<Member> members) {
  Json j;
  j.kind = Kind::Object;
  j.members = std::move(members);
  return j;
}

// Searches in stored order, so the first of several equal names wins; the parser keeps duplicates.
// The pointer leads into this value's members and does not outlive a change to them.
const Json* Json::find(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& m : members)
    if (m.first == name) return &m.second;
  return nullptr;
}

// The kind is not checked: the text of a string is converted as well, and text that starts with no
// number gives 0.
double Json::asDouble() const { return std::strtod(text.c_str(), nullptr); }

// Plain integers take the exact path, because a double would lose digits above 2^53. Fractions,
// exponents and integers too large for strtoll go through a double: "2.5" gives 2, "3.5" gives 4
// and "1e3" gives 1000.
std::optional<int64_t> Json::asRoundedInt() const {
  if (kind != Kind::Number) return std::nullopt;
  bool plain = !text.empty();
  for (size_t i = 0; i < text.size(); ++i)
    if (!(std::isdigit(static_cast<unsigned char>(text[i])) || (i == 0 && text[i] == '-'))) plain = false;
  if (plain) {
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') return v;
  }
  // The negated range test below also turns away NaN; an infinity from a huge exponent fails it as
  // well.
  double d = std::nearbyint(asDouble());  // half to even
  // Both bounds are powers of two, so the comparison is exact.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}

namespace {

// Each parsing function starts with pos_ on the first character of its item and leaves it just
// past the last one. The parser holds only a view, so the text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Json document(bool strictStart) {
    // This looks at the very first byte, before white space is skipped, so " {}" is refused here
    // but accepted without strictStart.
    if (strictStart && (s_.empty() || (s_[0] != '{' && s_[0] != '['))) fail("a JSON text must begin with { or [");
    skipWs();
    Json v = value(0);
    skipWs();
    if (pos_ != s_.size()) fail("unexpected text after the value");
    return v;
  }

 private:
  // Containers open at one time at most; deeper input does not read.
  static constexpr int kMaxDepth = 512;

  [[noreturn]] void fail(const std::string& what) {
    throw JsonError("JSON error at offset " + std::to_string(pos_) + ": " + what);
  }

  void skipWs() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Only the word's own length is compared; in "truex" the leftover x is refused by whoever reads
  // on.
  void expectWord(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) fail("unknown word");
    pos_ += w.size();
  }

  // depth: the containers already open around this value.
  Json value(int depth) {
    if (pos_ >= s_.size()) fail("unexpected end of text");
    char c = s_[pos_];
    // Bounds the recursion and so the stack: the outermost container has depth 0, the 512th has
    // depth 511, and one more fails. Plain values inside the innermost container still read.
    if ((c == '{' || c == '[') && depth >= kMaxDepth) fail("nested too deeply");
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return Json::ofString(string());
      case 't': expectWord("true"); return Json::ofBool(true);
      case 'f': expectWord("false"); return Json::ofBool(false);
      case 'n': expectWord("null"); return Json::null();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("unexpected character");
    }
  }

  Json object(int depth) {
    ++pos_;
    Json obj = Json::object();
    skipWs();
    // The empty object is accepted only here, before the loop; after a comma a name must follow,
    // so {"a":1,} fails.
    if (eat('}')) return obj;
    for (;;) {
      skipWs();
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a member name");
      std::string name = string();
      skipWs();
      if (!eat(':')) fail("expected :");
      skipWs();
      obj.members.emplace_back(std::move(name), value(depth + 1));
      skipWs();
      if (eat(',')) continue;
      if (eat('}')) return obj;
      fail("expected , or }");
    }
  }

  Json array(int depth) {
    ++pos_;
    Json arr = Json::array();
    skipWs();
    // As with objects, only a bracket right after the opening one may close without a value: in
    // [1,] the value after the comma is missing and fails.
    if (eat(']')) return arr;
    for (;;) {
      skipWs();
      arr.items.push_back(value(depth + 1));
      skipWs();
      if (eat(',')) continue;
      if (eat(']')) return arr;
      fail("expected , or ]");
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON number form and keeps the characters unchanged, so "1.50" stays "1.50". A
  // leading 0 ends the integer part; in "012" the 1 is left over and the caller fails on it.
  Json number() {
    size_t start = pos_;
    eat('-');
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (pos_ < s_.size() && digit(s_[pos_])) {
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    } else {
      fail("bad number");
    }
    if (eat('.')) {
      if (pos_ >= s_.size() || !digit(s_[pos_])) fail("bad number");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!eat('+')) eat('-');
      if (pos_ >= s_.size() || !digit(s_[pos_])) fail("bad number");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    return Json::ofNumber(std::string(s_.substr(start, pos_ - start)));
  }

  // Takes exactly four hex digits of either case, the first one highest: "00e9" gives 0xE9. The
  // length is checked up front, so the loop needs no bounds test.
  int hex4() {
    if (pos_ + 4 > s_.size()) fail("bad \\u escape");
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else fail("bad \\u escape");
    }
    return v;
  }

  // Spreads the bits over one to four bytes, six in each byte after the first: 0xE9 becomes C3 A9.
  // Surrogates are not refused but take the three-byte form, which writeString relies on.
  static void utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return out;
      if (c < 0x20) fail("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);  // any other byte stands for itself, UTF-8 or not
        continue;
      }
      if (pos_ >= s_.size()) fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = static_cast<unsigned>(hex4());
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            unsigned lo = static_cast<unsigned>(hex4());
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // The second escape was no low half, so it is read again as a character of its own
              // and the high half stays alone.
              pos_ = save;
            }
          }
          utf8(out, cp);
          break;
        }
        default: fail("bad escape");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Whether the three bytes at i are the generalized UTF-8 form of a UTF-16
// surrogate (U+D800 to U+DFFF), as the reader keeps a lone "\ud800".
bool surrogateAt(const std::string& s, size_t i) {
  // The second byte decides: after ED, A0 to BF means a surrogate, while 80 to 9F belongs to the
  // ordinary characters U+D000 to U+D7FF.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
         (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}

void writeString(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Those bytes are no UTF-8: the surrogate goes back as the escape it came
    // as, so the text stays UTF-8 and reads back as the same bytes.
    if (c == 0xED && surrogateAt(s, i)) {
      unsigned cp = 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
      // The loop's own step passes the third byte.
      i += 2;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// Only JsonError becomes an empty result; other exceptions, such as a failed allocation, pass
// through.
std::optional<Json> parseJson(std::string_view text) {
  try {
    return Parser(text).document(true);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Applies the same strict start as parseJson, but the caller gets the error with its offset.
Json parseJsonOrThrow(std::string_view text) { return Parser(text).document(true); }

// Also accepts a bare value such as 12 or "a", and white space in front.
std::optional<Json> parseJsonValue(std::string_view text) {
  try {
    return Parser(text).document(false);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Appends to out, so that nested values share one buffer. Members keep their stored order and
// duplicates. Number text is copied unchecked, so whoever calls ofNumber must pass a valid JSON
// number.
void writeJsonTo(std::string& out, const Json& v) {
  switch (v.kind) {
    case Json::Kind::Null: out += "null"; break;
    case Json::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Json::Kind::Number: out += v.text; break;
    case Json::Kind::String: writeString(out, v.text); break;
    case Json::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        writeJsonTo(out, v.items[i]);
      }
      out += ']';
      break;
    case Json::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        writeString(out, v.members[i].first);
        out += ':';
        writeJsonTo(out, v.members[i].second);
      }
      out += '}';
      break;
  }
}

std::string writeJson(const Json& value) {
  std::string out;
  writeJsonTo(out, value);
  return out;
}

}  // namespace brackwen
