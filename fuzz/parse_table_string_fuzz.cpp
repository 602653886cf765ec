// parse_table_string: a parameters text (pairs of texts in the value text
// notation) becomes Lua source. Whatever the texts hold, the source must load
// and give back exactly the pairs.
#include <lua.hpp>

#include "fuzz_support.hpp"
#include "lua/values.hpp"
#include "zoz/value_text.hpp"

using namespace brackwen;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string field(lua_State* L, int index, const char* name) {
  lua_getfield(L, index, name);
  size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);
  FUZZ_CHECK(s != nullptr && lua_type(L, -1) == LUA_TSTRING, name);
  std::string out(s, n);
  lua_pop(L, 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  std::string source = lua::parseTableString(text);
  auto pairs = maybeRead<Pairs>(text);
  FUZZ_CHECK(source.empty() == !pairs.has_value(), source);
  if (!pairs) return 0;

  lua_State* L = luaL_newstate();
  FUZZ_CHECK(luaL_loadbuffer(L, source.data(), source.size(), "parse_table_string") == 0, source);
  FUZZ_CHECK(lua_pcall(L, 0, 1, 0) == 0, source);
  FUZZ_CHECK(lua_istable(L, -1), source);
  FUZZ_CHECK(lua_objlen(L, -1) == pairs->size(), source);
  for (size_t i = 0; i < pairs->size(); ++i) {
    lua_rawgeti(L, -1, static_cast<int>(i + 1));
    FUZZ_CHECK(lua_istable(L, -1), source);
    FUZZ_CHECK(field(L, -1, "key") == (*pairs)[i].first, source);
    FUZZ_CHECK(field(L, -1, "value") == (*pairs)[i].second, source);
    lua_pop(L, 1);
  }
  lua_close(L);
  return 0;
}
