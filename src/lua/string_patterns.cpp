#include "lua/string_patterns.hpp"

#include <ctype.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lua/script_limits.hpp"

// The rules are Lua 5.1's to the byte, quirks included, since scripts were
// written against them: a pattern ends at its first zero byte (a plain find
// does not); the subject's terminating zero is read as the character after
// its end by %f and %b; in a set the first character is never its closing
// bracket; '^' anchors only in find, match and gsub; a replacement string
// ending in '%' adds a zero byte; "%x" in one adds "x".

namespace brackwen::lua {

namespace {

constexpr char kEsc = '%';
constexpr const char* kSpecials = "^$*+?.([%-";
constexpr ptrdiff_t kCapUnfinished = -1;
constexpr ptrdiff_t kCapPosition = -2;
// Steps between two looks at the clock: well under a millisecond of matching.
constexpr uint32_t kStepsPerCheck = 1u << 16;

// Nested pattern items on this thread, across nested matches (a gsub whose
// replacement function matches again).
thread_local int patternDepth = 0;

unsigned char uc(char c) { return static_cast<unsigned char>(c); }
// As isdigit in every locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Matcher {
 public:
  Matcher(lua_State* L, const char* subject, size_t length) : L_(L), init_(subject), end_(subject + length) {}

  const char* match(const char* s, const char* p) {
    DepthGuard depth(L_);
    for (;;) {
      step(1);
      switch (*p) {
        case '(':
          if (p[1] == ')') return startCapture(s, p + 2, kCapPosition);
          return startCapture(s, p + 1, kCapUnfinished);
        case ')':
          return endCapture(s, p + 1);
        case '\0':
          return s;
        case '$':
          if (p[1] == '\0') return s == end_ ? s : nullptr;
          break;
        case kEsc:
          if (p[1] == 'b') {
            s = matchBalance(s, p + 2);
            if (!s) return nullptr;
            p += 4;
            continue;
          }
          if (p[1] == 'f') {
            p += 2;
            if (*p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
            const char* ep = classEnd(p);
            char previous = s == init_ ? '\0' : s[-1];
            // *s at the end is the subject's terminating zero.
            if (matchSet(uc(previous), p, ep - 1) || !matchSet(uc(*s), p, ep - 1)) return nullptr;
            p = ep;
            continue;
          }
          if (isDigit(p[1])) {
            s = matchCapture(s, uc(p[1]));
            if (!s) return nullptr;
            p += 2;
            continue;
          }
          break;
        default:
          break;
      }
      // A single-character item, maybe with its repetition.
      const char* ep = classEnd(p);
      bool m = s < end_ && singleMatch(uc(*s), p, ep);
      switch (*ep) {
        case '?':
          if (m) {
            if (const char* res = match(s + 1, ep + 1)) return res;
          }
          p = ep + 1;
          continue;
        case '*':
          return maxExpand(s, p, ep);
        case '+':
          return m ? maxExpand(s + 1, p, ep) : nullptr;
        case '-':
          return minExpand(s, p, ep);
        default:
          if (!m) return nullptr;
          ++s;
          p = ep;
          continue;
      }
    }
  }

  // The captures of a match from s to e as results: all of them, or the
  // whole match when the pattern has none and s is given.
  int pushCaptures(const char* s, const char* e) {
    int n = (level_ == 0 && s) ? 1 : level_;
    luaL_checkstack(L_, n, "too many captures");
    for (int i = 0; i < n; ++i) pushCapture(i, s, e);
    return n;
  }

  void pushCapture(int i, const char* s, const char* e) {
    if (i >= level_) {
      if (i != 0) luaL_error(L_, "invalid capture index");
      lua_pushlstring(L_, s, static_cast<size_t>(e - s));
      return;
    }
    ptrdiff_t len = captures_[i].len;
    if (len == kCapUnfinished) luaL_error(L_, "unfinished capture");
    if (len == kCapPosition)
      lua_pushinteger(L_, captures_[i].init - init_ + 1);
    else
      lua_pushlstring(L_, captures_[i].init, static_cast<size_t>(len));
  }

  void reset() { level_ = 0; }
  const char* subjectEnd() const { return end_; }

  // The first place of needle in [s, s + n), by bytes; steps as compared.
  const char* plainFind(const char* s, size_t n, const char* needle, size_t m) {
    if (m == 0) return s;
    if (m > n) return nullptr;
    const char* last = s + (n - m);
    while (s <= last) {
      const void* hit = std::memchr(s, *needle, static_cast<size_t>(last - s) + 1);
      if (!hit) return nullptr;
      const char* at = static_cast<const char*>(hit);
      step(static_cast<uint32_t>(m < kStepsPerCheck ? m : kStepsPerCheck));
      if (std::memcmp(at + 1, needle + 1, m - 1) == 0) return at;
      s = at + 1;
    }
    return nullptr;
  }

 private:
  struct Capture {
    const char* init;
    ptrdiff_t len;
  };

  class DepthGuard {
   public:
    explicit DepthGuard(lua_State* L) {
      if (patternDepth >= kMaxPatternDepth) luaL_error(L, "pattern too complex");
      ++patternDepth;
    }
    ~DepthGuard() { --patternDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
  };

  void step(uint32_t n) {
    steps_ += n;
    if (steps_ >= kStepsPerCheck) {
      steps_ = 0;
      StateBudget::checkTime(L_);
    }
  }

  // Just past the single-character class at p.
  const char* classEnd(const char* p) {
    char c = *p++;
    if (c == kEsc) {
      if (*p == '\0') luaL_error(L_, "malformed pattern (ends with '%%')");
      return p + 1;
    }
    if (c == '[') {
      if (*p == '^') ++p;
      do {  // the first character is the set's even when it is ']'
        if (*p == '\0') luaL_error(L_, "malformed pattern (missing ']')");
        if (*p++ == kEsc && *p != '\0') ++p;
      } while (*p != ']');
      return p + 1;
    }
    return p;
  }

  // The class letters as Lua reads them (the program sets no locale, where
  // they are the ASCII letters); the test of the character through the
  // locale's own table, which is what isalpha and its kin read, without a
  // call for each character.
  static bool matchClass(int c, int cl) {
    unsigned short mask;
    switch (cl) {
      case 'a': case 'A': mask = _ISalpha; break;
      case 'c': case 'C': mask = _IScntrl; break;
      case 'd': case 'D': mask = _ISdigit; break;
      case 'l': case 'L': mask = _ISlower; break;
      case 'p': case 'P': mask = _ISpunct; break;
      case 's': case 'S': mask = _ISspace; break;
      case 'u': case 'U': mask = _ISupper; break;
      case 'w': case 'W': mask = _ISalnum; break;
      case 'x': case 'X': mask = _ISxdigit; break;
      case 'z': return c == 0;
      case 'Z': return c != 0;
      default: return cl == c;
    }
    bool res = ((*__ctype_b_loc())[c] & mask) != 0;
    return cl >= 'a' ? res : !res;
  }

  // p at the set's '[', ec at its closing ']'.
  static bool matchSet(int c, const char* p, const char* ec) {
    bool in = true;
    if (p[1] == '^') {
      in = false;
      ++p;
    }
    while (++p < ec) {
      if (*p == kEsc) {
        ++p;
        if (matchClass(c, uc(*p))) return in;
      } else if (p[1] == '-' && p + 2 < ec) {
        p += 2;
        if (uc(p[-2]) <= c && c <= uc(*p)) return in;
      } else if (uc(*p) == c) {
        return in;
      }
    }
    return !in;
  }

  static bool singleMatch(int c, const char* p, const char* ep) {
    switch (*p) {
      case '.': return true;
      case kEsc: return matchClass(c, uc(p[1]));
      case '[': return matchSet(c, p, ep - 1);
      default: return uc(*p) == c;
    }
  }

  const char* matchBalance(const char* s, const char* p) {
    if (p[0] == '\0' || p[1] == '\0') luaL_error(L_, "unbalanced pattern");
    if (*s != *p) return nullptr;  // at the end, the terminating zero
    char open = p[0], close = p[1];
    int depth = 1;
    while (++s < end_) {
      step(1);
      if (*s == close) {
        if (--depth == 0) return s + 1;
      } else if (*s == open) {
        ++depth;
      }
    }
    return nullptr;
  }

  const char* maxExpand(const char* s, const char* p, const char* ep) {
    ptrdiff_t i = 0;
    while (s + i < end_ && singleMatch(uc(s[i]), p, ep)) {
      step(1);
      ++i;
    }
    for (; i >= 0; --i)
      if (const char* res = match(s + i, ep + 1)) return res;
    return nullptr;
  }

  const char* minExpand(const char* s, const char* p, const char* ep) {
    for (;;) {
      if (const char* res = match(s, ep + 1)) return res;
      if (s < end_ && singleMatch(uc(*s), p, ep))
        ++s;
      else
        return nullptr;
    }
  }

  const char* startCapture(const char* s, const char* p, ptrdiff_t what) {
    if (level_ >= LUA_MAXCAPTURES) luaL_error(L_, "too many captures");
    captures_[level_] = {s, what};
    ++level_;
    const char* res = match(s, p);
    if (!res) --level_;
    return res;
  }

  const char* endCapture(const char* s, const char* p) {
    int l = captureToClose();
    captures_[l].len = s - captures_[l].init;
    const char* res = match(s, p);
    if (!res) captures_[l].len = kCapUnfinished;
    return res;
  }

  int captureToClose() {
    for (int level = level_ - 1; level >= 0; --level)
      if (captures_[level].len == kCapUnfinished) return level;
    return luaL_error(L_, "invalid pattern capture");
  }

  const char* matchCapture(const char* s, int digit) {
    int l = digit - '1';
    if (l < 0 || l >= level_ || captures_[l].len == kCapUnfinished) luaL_error(L_, "invalid capture index");
    ptrdiff_t len = captures_[l].len;
    // A position capture matches nothing, as its length read unsigned is too long.
    if (len < 0 || end_ - s < len) return nullptr;
    step(static_cast<uint32_t>(len < static_cast<ptrdiff_t>(kStepsPerCheck) ? len : kStepsPerCheck));
    return std::memcmp(captures_[l].init, s, static_cast<size_t>(len)) == 0 ? s + len : nullptr;
  }

  lua_State* L_;
  const char* init_;
  const char* end_;
  int level_ = 0;
  Capture captures_[LUA_MAXCAPTURES];
  uint32_t steps_ = 0;
};

// A position as Lua's string functions read it: negative from the end.
ptrdiff_t relativePosition(ptrdiff_t pos, size_t len) {
  if (pos < 0) pos += static_cast<ptrdiff_t>(len) + 1;
  return pos >= 0 ? pos : 0;
}

int findOrMatch(lua_State* L, bool find) {
  size_t ls, lp;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  ptrdiff_t init = relativePosition(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init < 0)
    init = 0;
  else if (static_cast<size_t>(init) > ls)
    init = static_cast<ptrdiff_t>(ls);
  Matcher m(L, s, ls);
  if (find && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
    if (const char* at = m.plainFind(s + init, ls - static_cast<size_t>(init), p, lp)) {
      lua_pushinteger(L, at - s + 1);
      lua_pushinteger(L, at - s + static_cast<ptrdiff_t>(lp));
      return 2;
    }
  } else {
    bool anchor = *p == '^';
    if (anchor) ++p;
    const char* from = s + init;
    do {
      m.reset();
      if (const char* e = m.match(from, p)) {
        if (find) {
          lua_pushinteger(L, from - s + 1);
          lua_pushinteger(L, e - s);
          return m.pushCaptures(nullptr, nullptr) + 2;
        }
        return m.pushCaptures(from, e);
      }
    } while (from++ < m.subjectEnd() && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int boundedFind(lua_State* L) { return findOrMatch(L, true); }
int boundedMatch(lua_State* L) { return findOrMatch(L, false); }

int gmatchNext(lua_State* L) {
  size_t ls;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tostring(L, lua_upvalueindex(2));
  Matcher m(L, s, ls);
  for (const char* from = s + static_cast<size_t>(lua_tointeger(L, lua_upvalueindex(3))); from <= m.subjectEnd();
       ++from) {
    m.reset();
    if (const char* e = m.match(from, p)) {
      lua_Integer next = e - s;
      if (e == from) ++next;  // an empty match moves on by one
      lua_pushinteger(L, next);
      lua_replace(L, lua_upvalueindex(3));
      return m.pushCaptures(from, e);
    }
  }
  return 0;
}

int boundedGmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, gmatchNext, 3);
  return 1;
}

// The replacement string at index 3 for the match from s to e.
void addReplacementText(Matcher& m, lua_State* L, luaL_Buffer* b, const char* s, const char* e) {
  size_t l;
  const char* text = lua_tolstring(L, 3, &l);
  for (size_t i = 0; i < l; ++i) {
    if (text[i] != kEsc) {
      luaL_addchar(b, text[i]);
      continue;
    }
    ++i;  // at the end, the terminating zero
    if (!isDigit(text[i])) {
      luaL_addchar(b, text[i]);
    } else if (text[i] == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else {
      m.pushCapture(text[i] - '1', s, e);
      luaL_addvalue(b);
    }
  }
}

void addReplacement(Matcher& m, lua_State* L, luaL_Buffer* b, const char* s, const char* e) {
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      addReplacementText(m, L, b, s, e);
      return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = m.pushCaptures(s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      m.pushCapture(0, s, e);
      lua_gettable(L, 3);
      break;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: the text stays
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int boundedGsub(lua_State* L) {
  size_t ls;
  const char* src = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checkstring(L, 2);
  int tr = lua_type(L, 3);
  int maxReplacements = luaL_optint(L, 4, static_cast<int>(ls + 1));
  bool anchor = *p == '^';
  if (anchor) ++p;
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                "string/function/table expected");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  Matcher m(L, src, ls);
  int n = 0;
  while (n < maxReplacements) {
    m.reset();
    const char* e = m.match(src, p);
    if (e) {
      ++n;
      addReplacement(m, L, &b, src, e);
    }
    if (e && e > src)
      src = e;
    else if (src < m.subjectEnd())
      luaL_addchar(&b, *src++);
    else
      break;
    if (anchor) break;
  }
  luaL_addlstring(&b, src, static_cast<size_t>(m.subjectEnd() - src));
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

void installBoundedPatterns(lua_State* L) {
  lua_getfield(L, LUA_GLOBALSINDEX, "string");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcfunction(L, boundedFind);
  lua_setfield(L, -2, "find");
  lua_pushcfunction(L, boundedMatch);
  lua_setfield(L, -2, "match");
  lua_pushcfunction(L, boundedGmatch);
  lua_setfield(L, -2, "gmatch");
  lua_pushcfunction(L, boundedGmatch);
  lua_setfield(L, -2, "gfind");
  lua_pushcfunction(L, boundedGsub);
  lua_setfield(L, -2, "gsub");
  lua_pop(L, 1);
}

}  // namespace brackwen::lua
