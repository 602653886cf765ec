#pragma once
// Values that cross between the program and scripts: texts, tables built from
// the program's lists and JSON values, the Lua source that parse_table_string
// makes of a parameters text, and the session's item lookups.
//
// Texts cross as the same bytes (no locale is ever set). Every pusher leaves
// exactly one new value on the top of the stack.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <lua.hpp>

#include "util/json.hpp"
#include "zoz/util_types.hpp"

namespace brackwen::lua {

void pushText(lua_State* L, std::string_view text);

// The text at index when it is a string, or a number in Lua's string form (the
// number is converted in place, as lua_tolstring does); none for anything else
// or an index above the top.
std::optional<std::string> readText(lua_State* L, int index);

// A new table with the texts at the keys 1, 2, ... in list order.
void pushStringArray(lua_State* L, const std::vector<std::string>& texts);
// A new table with key name = value for each pair in order; a later pair with
// the same name replaces an earlier one.
void pushStringPairTable(lua_State* L, const std::vector<std::pair<std::string, std::string>>& pairs);
// null is nil, booleans and strings as they are, a number the nearest double,
// an array a table keyed 1, 2, ..., an object a table keyed by member name
// (later members replace earlier ones; a null leaves its key absent).
void pushJsonValue(lua_State* L, const Json& value);

// A Lua string literal in double quotes that the Lua loader reads back as the
// same bytes: printable ASCII stands for itself ("\"" and "\\" escaped), every
// other byte is a three-digit decimal escape, so no value can end the literal.
std::string luaStringLiteral(std::string_view text);

// The work of parse_table_string: the parameters text (a list of (text, text)
// pairs in the value text notation, read strictly) as the Lua source
// "return { [1] = { key = ..., value = ... }, ... }". A text that does not read
// prints "parse_table_string error: " and the quoted text, and gives "".
std::string parseTableString(std::string_view paramsText);

// ---- the session's item lookups ----

inline constexpr const char* kItemsFile = "cache/data/items";

using ItemRecord = std::vector<std::pair<std::string, std::string>>;

}  // namespace brackwen::lua

namespace brackwen {

// The item lookups of one session, over the text of the items file. Each of the
// two maps is built at its first lookup, once: a thread that needs a map while
// another builds it waits for that build, and the outcome (the map or its
// failure) is kept for the life of the session, so a failed build raises the
// same failure at every later lookup of that kind without reading again.
struct ItemData {
 public:
  explicit ItemData(std::string itemsText);
  ItemData(const ItemData&) = delete;
  ItemData& operator=(const ItemData&) = delete;

  // The record whose first "id" pair reads as this integer (the later record
  // wins a tie); none when no record has it.
  std::optional<lua::ItemRecord> byId(int64_t id) const;
  // The same for the record's first "name" pair, compared byte by byte.
  std::optional<lua::ItemRecord> byName(std::string_view name) const;

 private:
  using Record = std::shared_ptr<const lua::ItemRecord>;
  using Records = std::vector<Record>;
  using IdMap = std::map<int64_t, Record>;
  using NameMap = std::map<std::string, Record, std::less<>>;
  template <class T>
  using Outcome = std::optional<std::variant<T, std::exception_ptr>>;

  const Records& records() const;  // under mutex_
  const IdMap& idMap() const;      // under mutex_
  const NameMap& nameMap() const;  // under mutex_

  mutable std::mutex mutex_;
  mutable std::string text_;
  mutable Outcome<Records> records_;
  mutable Outcome<IdMap> byId_;
  mutable Outcome<NameMap> byName_;
};

namespace lua {

// The item lookups of the request's session. On first use the items file is
// read (a failure to read it stores nothing, so the next call tries again) and
// the lookups are stored in the session's itemdata cell; later calls in the
// session, from any thread, get the same lookups.
std::shared_ptr<const ItemData> getItemLookups(const RefType& ref);

// The whole file as bytes; an IOError "<path>: <reason>" when it cannot be read.
std::string readWholeFile(const std::string& path);

}  // namespace lua
}  // namespace brackwen
