#include "zoz/value_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace brackwen::vt {

namespace {

constexpr std::array<const char*, 32> kControlNames{
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",  "t",  "n",  "v",  "f",  "r",  "SO", "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};

// For each byte: 0 = stands for itself, 1 = needs an escape.
constexpr std::array<bool, 256> makePlain() {
  std::array<bool, 256> t{};
  for (int c = 32; c < 127; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = makePlain();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether all of the eight bytes at p stand for themselves (kPlain), tested
// at once: page texts are long runs of plain bytes.
bool eightPlain(const char* p) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t high = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if (x & high) return false;  // a byte of 128 or more
  // With every byte below 128 each test below is exact.
  if ((x - ones * 0x20) & ~x & high) return false;  // a byte below 32
  if ((x + ones) & high) return false;              // a byte of 127
  uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
  if (((quote - ones) & ~quote & high) || ((backslash - ones) & ~backslash & high)) return false;
  return true;
}

void appendCode(std::string& out, unsigned cp) {
  // Codes up to 255 are one byte each; larger ones (only reachable through a
  // written escape) become their UTF-8 bytes.
  if (cp < 0x100) {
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

}  // namespace

void writeText(std::string& out, std::string_view text) {
  // Room for a few escapes too: growing a long text's copy costs a copy.
  out.reserve(out.size() + text.size() + text.size() / 16 + 16);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (end - p >= 8 && eightPlain(p)) p += 8;
    while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    out += '\\';
    if (c == '"' || c == '\\') {
      out += static_cast<char>(c);
    } else if (c < 32) {
      out += kControlNames[c];
      if (c == 14 && p < end && *p == 'H') out += "\\&";
    } else if (c == 127) {
      out += "DEL";
    } else {
      char buf[4];
      int n = 0;
      buf[n++] = static_cast<char>('0' + c / 100);
      buf[n++] = static_cast<char>('0' + (c / 10) % 10);
      buf[n++] = static_cast<char>('0' + c % 10);
      out.append(buf, static_cast<size_t>(n));
      if (p < end && isDigit(*p)) out += "\\&";
    }
  }
  out += '"';
}

void writeInt(std::string& out, int64_t n) { out += std::to_string(n); }

// ---- Reader ----

namespace {
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 160;
}
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '\'';
}
int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}
}  // namespace

void Reader::skipWs() {
  while (pos_ < s_.size() && isSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
}

bool Reader::eat(char c) {
  if (pos_ < s_.size() && s_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

bool Reader::word(std::string_view w) {
  if (s_.substr(pos_, w.size()) != w) return false;
  size_t after = pos_ + w.size();
  if (after < s_.size() && isWordChar(s_[after])) return false;
  pos_ = after;
  return true;
}

bool Reader::integer(int64_t& out) {
  size_t start = pos_;
  bool negative = false;
  if (eat('-')) {
    negative = true;
    skipWs();
  }
  int base = 10;
  if (pos_ + 1 < s_.size() && s_[pos_] == '0' && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X') &&
      pos_ + 2 < s_.size() && digitValue(s_[pos_ + 2], 16) >= 0) {
    base = 16;
    pos_ += 2;
  } else if (pos_ + 1 < s_.size() && s_[pos_] == '0' && (s_[pos_ + 1] == 'o' || s_[pos_ + 1] == 'O') &&
             pos_ + 2 < s_.size() && digitValue(s_[pos_ + 2], 8) >= 0) {
    base = 8;
    pos_ += 2;
  }
  if (pos_ >= s_.size() || digitValue(s_[pos_], base) < 0) {
    pos_ = start;
    return false;
  }
  // Accumulate as a negative number so that the smallest value fits.
  int64_t v = 0;
  const int64_t lim = std::numeric_limits<int64_t>::min();
  while (pos_ < s_.size()) {
    int d = digitValue(s_[pos_], base);
    if (d < 0) break;
    if (v < (lim + d) / base) {
      pos_ = start;
      return false;
    }
    v = v * base - d;
    ++pos_;
  }
  // A fraction or an exponent makes it no integer.
  if (base == 10 && pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
    if (s_[pos_] == '.' && pos_ + 1 < s_.size() && isDigit(s_[pos_ + 1])) {
      pos_ = start;
      return false;
    }
    if (s_[pos_] != '.') {
      size_t q = pos_ + 1;
      if (q < s_.size() && (s_[q] == '-' || s_[q] == '+')) ++q;
      if (q < s_.size() && isDigit(s_[q])) {
        pos_ = start;
        return false;
      }
    }
  }
  if (!negative) {
    if (v == lim) {
      pos_ = start;
      return false;
    }
    v = -v;
  }
  out = v;
  return true;
}

namespace {

// The text whose opening quote is just before p: its characters appended to
// *out (when Keep), and the position after its closing quote; null when the
// text is not one. Shared by reading and by the scan ahead, so both agree on
// where a text ends.
template <bool Keep>
const char* scanText(const char* p, const char* end, std::string* out) {
  auto put = [&]([[maybe_unused]] char c) {
    if constexpr (Keep) *out += c;
  };
  for (;;) {
    const char* run = p;
    while (p < end && *p != '"' && *p != '\\') ++p;
    if constexpr (Keep) out->append(run, static_cast<size_t>(p - run));
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    ++p;  // the backslash
    if (p == end) return nullptr;
    char e = *p;
    switch (e) {
      case 'a': put('\a'); ++p; continue;
      case 'b': put('\b'); ++p; continue;
      case 'f': put('\f'); ++p; continue;
      case 'n': put('\n'); ++p; continue;
      case 'r': put('\r'); ++p; continue;
      case 't': put('\t'); ++p; continue;
      case 'v': put('\v'); ++p; continue;
      case '\\': put('\\'); ++p; continue;
      case '"': put('"'); ++p; continue;
      case '\'': put('\''); ++p; continue;
      case '&': ++p; continue;
      case '^': {
        ++p;
        if (p == end) return nullptr;
        char c = *p;
        if (c >= '@' && c <= '_') {
          put(static_cast<char>(c - '@'));
          ++p;
          continue;
        }
        return nullptr;
      }
      default: break;
    }
    if (isSpace(static_cast<unsigned char>(e))) {
      while (p < end && isSpace(static_cast<unsigned char>(*p))) ++p;
      if (p == end || *p != '\\') return nullptr;
      ++p;
      continue;
    }
    int base = 0;
    if (isDigit(e)) {
      base = 10;
    } else if (e == 'o' && p + 1 < end && digitValue(p[1], 8) >= 0) {
      base = 8;
      ++p;
    } else if (e == 'x' && p + 1 < end && digitValue(p[1], 16) >= 0) {
      base = 16;
      ++p;
    }
    if (base) {
      unsigned long cp = 0;
      while (p < end && digitValue(*p, base) >= 0) {
        cp = cp * static_cast<unsigned>(base) + static_cast<unsigned>(digitValue(*p, base));
        if (cp > 1114111) return nullptr;
        ++p;
      }
      if constexpr (Keep) appendCode(*out, static_cast<unsigned>(cp));
      continue;
    }
    // Control names, the longest that fits ("SOH" before "SO").
    int best = -1;
    size_t bestLen = 0;
    auto tryName = [&](const char* name, int code) {
      size_t n = std::strlen(name);
      if (n > bestLen && static_cast<size_t>(end - p) >= n && std::memcmp(p, name, n) == 0) {
        best = code;
        bestLen = n;
      }
    };
    for (int c = 0; c < 32; ++c)
      if (std::strlen(kControlNames[c]) > 1) tryName(kControlNames[c], c);
    tryName("SP", 32);
    tryName("DEL", 127);
    if (best < 0) return nullptr;
    put(static_cast<char>(best));
    p += bestLen;
  }
}

}  // namespace

bool Reader::text(std::string& out) {
  if (!eat('"')) return false;
  out.clear();
  const char* base = s_.data();
  const char* after = scanText<true>(base + pos_, base + s_.size(), &out);
  if (!after) return false;
  pos_ = static_cast<size_t>(after - base);
  return true;
}

std::optional<bool> Reader::wrapsOneValue() {
  // Parentheses around a tuple hold another "(" first; anything else after
  // them begins the tuple's first element.
  size_t q = pos_ + 1;
  while (q < s_.size() && isSpace(static_cast<unsigned char>(s_[q]))) ++q;
  if (q >= s_.size() || s_[q] != '(') return false;
  if (pos_ >= scanFrom_ && pos_ - scanFrom_ < scanned_.size() && scanned_[pos_ - scanFrom_] != kUnknown)
    return scanned_[pos_ - scanFrom_] == kWraps;
  return scanGroups(pos_);
}

// Scans from the "(" at `open` to its first comma at the top level (a tuple)
// or to its ")" (one value), and notes the same for every group that opens and
// closes on the way, so no part of the text is scanned twice. A text or a
// bracket that breaks the nesting means that nothing can read.
std::optional<bool> Reader::scanGroups(size_t open) {
  struct Group {
    size_t at;
    char close;
    bool comma;
  };
  std::vector<Group> open_groups;
  const char* base = s_.data();
  const char* end = base + s_.size();
  scanFrom_ = open;
  scanned_.clear();
  auto note = [&](size_t at, bool wraps) {
    if (scanned_.size() <= at - open) scanned_.resize(at - open + 1, kUnknown);
    scanned_[at - open] = wraps ? kWraps : kTuple;
  };
  size_t p = open;
  while (p < s_.size()) {
    char c = s_[p];
    if (c == '(' || c == '[') {
      if (open_groups.size() >= kMaxDepth) return std::nullopt;
      open_groups.push_back({p, c == '(' ? ')' : ']', false});
      ++p;
    } else if (c == ')' || c == ']') {
      if (c != open_groups.back().close) return std::nullopt;
      Group g = open_groups.back();
      open_groups.pop_back();
      if (c == ')') note(g.at, !g.comma);
      if (open_groups.empty()) return !g.comma;
      ++p;
    } else if (c == ',') {
      if (open_groups.size() == 1) {
        note(open, false);
        return false;
      }
      open_groups.back().comma = true;
      ++p;
    } else if (c == '"') {
      const char* after = scanText<false>(base + p + 1, end, nullptr);
      if (!after) return std::nullopt;
      p = static_cast<size_t>(after - base);
    } else {
      ++p;
    }
  }
  return std::nullopt;
}

}  // namespace brackwen::vt

namespace brackwen {

std::string readErrorMessage(const std::string& kindName, std::string_view text) {
  return "read_e error: for type " + kindName + ": " +
         vt::show(std::make_pair(std::string(text), vt::Raw{"Nothing"}));
}

}  // namespace brackwen
