#pragma once
// Lua's own string pattern functions beside the program's bounded ones, on
// the same arguments: what each call gave (results or error message, with
// their types), for the tests and the fuzz target that hold them to be the
// same.
#include <lua.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lua/string_patterns.hpp"

namespace brackwen::testing_support {

struct PatternDifference {
  std::string call;  // which call, on which arguments
  std::string lua;   // what Lua's own gave
  std::string bounded;
};

class PatternComparer {
 public:
  PatternComparer() : L_(luaL_newstate()) {
    if (!L_) throw std::runtime_error("no Lua state");
    luaL_openlibs(L_);
    if (luaL_loadstring(L_, kComparer) != 0) throw std::runtime_error(lua_tostring(L_, -1));
    for (const char* name : {"find", "match", "gmatch", "gsub"}) pushStringFunction(name);
    lua::installBoundedPatterns(L_);
    for (const char* name : {"find", "match", "gmatch", "gsub"}) pushStringFunction(name);
    if (lua_pcall(L_, 8, 1, 0) != 0) throw std::runtime_error(lua_tostring(L_, -1));
    lua_setfield(L_, LUA_REGISTRYINDEX, "brackwen_compare_patterns");
  }
  ~PatternComparer() { lua_close(L_); }
  PatternComparer(const PatternComparer&) = delete;
  PatternComparer& operator=(const PatternComparer&) = delete;

  // Every function on the subject, pattern, replacement text and start: the
  // first call whose two results differ, if any.
  std::optional<PatternDifference> compare(std::string_view subject, std::string_view pattern,
                                           std::string_view replacement, lua_Integer init) {
    lua_getfield(L_, LUA_REGISTRYINDEX, "brackwen_compare_patterns");
    lua_pushlstring(L_, subject.data(), subject.size());
    lua_pushlstring(L_, pattern.data(), pattern.size());
    lua_pushlstring(L_, replacement.data(), replacement.size());
    lua_pushinteger(L_, init);
    if (lua_pcall(L_, 4, 3, 0) != 0) {
      std::string message = lua_tostring(L_, -1);
      lua_pop(L_, 1);
      return PatternDifference{"the comparison itself", message, ""};
    }
    std::optional<PatternDifference> d;
    if (!lua_isnil(L_, -3)) d = PatternDifference{text(-3), text(-2), text(-1)};
    lua_pop(L_, 3);
    return d;
  }

 private:
  void pushStringFunction(const char* name) {
    lua_getfield(L_, LUA_GLOBALSINDEX, "string");
    lua_getfield(L_, -1, name);
    lua_remove(L_, -2);
  }
  std::string text(int index) {
    size_t n = 0;
    const char* s = lua_tolstring(L_, index, &n);
    return s ? std::string(s, n) : std::string();
  }

  // Called with Lua's four and the bounded four; gives the comparing function.
  static constexpr const char* kComparer = R"lua(
local lfind, lmatch, lgmatch, lgsub, bfind, bmatch, bgmatch, bgsub = ...
local function show(...)
  local t = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    t[i] = type(v) .. ':' .. tostring(v)
  end
  return table.concat(t, ',')
end
local function iterate(gmatch, s, p)
  local ok, it = pcall(gmatch, s, p)
  if not ok then return show(ok, it) end
  local out = {}
  for _ = 1, 300 do
    local r = show(pcall(it))
    out[#out + 1] = r
    if r == 'boolean:true' or r:sub(1, 13) == 'boolean:false' then break end
  end
  return table.concat(out, ';')
end
local replacements = { a = 'A', b = false, ab = 7, [''] = 'E' }
local function replace(first, ...)
  if first == 'b' then return false end
  if first == 'x' then return {} end
  return '<' .. tostring(first) .. '|' .. select('#', ...) .. '>'
end
return function(s, p, r, init)
  local calls = {
    { 'find', function(find) return show(pcall(find, s, p, init)) end, lfind, bfind },
    { 'find plain', function(find) return show(pcall(find, s, p, init, true)) end, lfind, bfind },
    { 'match', function(match) return show(pcall(match, s, p, init)) end, lmatch, bmatch },
    { 'gmatch', function(gmatch) return iterate(gmatch, s, p) end, lgmatch, bgmatch },
    { 'gsub text', function(gsub) return show(pcall(gsub, s, p, r)) end, lgsub, bgsub },
    { 'gsub text, at most 2', function(gsub) return show(pcall(gsub, s, p, r, 2)) end, lgsub, bgsub },
    { 'gsub table', function(gsub) return show(pcall(gsub, s, p, replacements)) end, lgsub, bgsub },
    { 'gsub function', function(gsub) return show(pcall(gsub, s, p, replace)) end, lgsub, bgsub },
  }
  for _, c in ipairs(calls) do
    local a, b = c[2](c[3]), c[2](c[4])
    if a ~= b then
      return string.format('%s (%q, %q, %q, %d)', c[1], s, p, r, init), a, b
    end
  end
  return nil, nil, nil
end
)lua";

  lua_State* L_;
};

}  // namespace brackwen::testing_support
