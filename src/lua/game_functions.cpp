/*
 * Gives scripts their game data as Lua values. Some bodies parse a cache file anew on every call
 * and build a table from it; the others look up items, status or inventory for the request in ref.
 * gameFunction wraps each body in a log line and the raw guard, so a body fails by throwing, while
 * returning 0 gives the script no value at all. Bodies that can fail on a cache file parse it
 * before they create a table.
 */
#include "lua/game_functions.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "gamedata/spoilers.hpp"
#include "lua/values.hpp"
#include "zoz/text_logs.hpp"
#include "util/errors.hpp"
#include "zoz/api.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::lua {

namespace {

using Record = std::vector<std::pair<std::string, std::string>>;

// The one value the cache file holds, read strictly: a line feed after it, or
// an empty file, fails like any other text that is not that value.
template <class T>
T readCacheFile(const char* path, const char* what) {
  std::string text = readWholeFile(path);
  auto value = maybeRead<T>(text);
  if (!value) throw UserError(std::string(path) + " does not hold " + what);
  return std::move(*value);
}

// With duplicate keys the first one wins. The pointer leads into the record, so it is good only
// while the record lives unchanged; null means the name is absent.
const std::string* firstValue(const Record& record, std::string_view name) {
  for (const auto& [k, v] : record)
    if (k == name) return &v;
  return nullptr;
}

int faxbotMonsterlist(const RefType&, lua_State* L) {
  auto records = readCacheFile<std::vector<Record>>(kFaxbotMonsterlistFile, "a list of monster records");
  lua_createtable(L, static_cast<int>(records.size()), 0);
  int k = 1;
  for (const auto& r : records) {
    pushStringPairTable(L, r);
    // lua_rawseti pops the record's table, which leaves the list on top for the next round. Lua
    // lists start at 1, hence k.
    lua_rawseti(L, -2, k++);
  }
  return 1;
}

// The result is a list of tables with a label and an items set, in file order.
int pulverizeGroups(const RefType&, lua_State* L) {
  // The writer's own type: it leaves out every id that does not fit.
  auto groups = readCacheFile<std::vector<PulverizeGroup>>(kPulverizeGroupsFile, "a list of pulverize groups");
  lua_createtable(L, static_cast<int>(groups.size()), 0);
  int k = 1;
  for (const auto& [label, items] : groups) {
    lua_createtable(L, 0, 2);
    pushText(L, label);
    lua_setfield(L, -2, "label");
    // The ids become keys with the value true, so a script tests items[id] instead of searching:
    // ids 12 and 40 give {[12]=true, [40]=true}, and a repeated id collapses into one key.
    lua_createtable(L, 0, static_cast<int>(items.size()));
    for (CachedNumber id : items) {
      lua_pushnumber(L, static_cast<lua_Number>(id));
      lua_pushboolean(L, 1);
      lua_rawset(L, -3);
    }
    lua_setfield(L, -2, "items");
    lua_rawseti(L, -2, k++);
  }
  return 1;
}

// Both fields of a record are texts that are parsed a second time: number text "12" with a list
// text holding "a" and "b" ends up as [12] = {"a", "b"}.
int fallbackChoiceSpoilers(const RefType&, lua_State* L) {
  auto records = readCacheFile<std::vector<Record>>(kChoiceSpoilersFile, "a list of choice-spoiler records");
  // Every record is checked before the table is built: a bad one fails the
  // whole call, also after good ones.
  std::vector<std::pair<int64_t, std::vector<std::string>>> spoilers;
  spoilers.reserve(records.size());
  for (const auto& r : records) {
    const std::string* number = firstValue(r, "choice number");
    const std::string* list = firstValue(r, "spoilers");
    // Both pointers are dereferenced just below, so a record lacking either name has to stop here.
    if (!number || !list)
      throw UserError(std::string("a record in ") + kChoiceSpoilersFile + " lacks \"choice number\" or \"spoilers\"");
    auto n = maybeRead<CachedNumber>(*number);  // the writer skips a line whose number does not fit
    auto texts = maybeRead<std::vector<std::string>>(*list);
    if (!n) throw UserError(std::string(kChoiceSpoilersFile) + ": choice number " + vt::show(*number) + " is not an integer");
    if (!texts) throw UserError(std::string(kChoiceSpoilersFile) + ": spoilers " + vt::show(*list) + " are not a list of texts");
    spoilers.emplace_back(*n, std::move(*texts));
  }
  // The size is only a hint; repeated numbers make the table smaller.
  lua_createtable(L, 0, static_cast<int>(spoilers.size()));
  for (const auto& [n, texts] : spoilers) {
    lua_pushnumber(L, static_cast<lua_Number>(n));
    pushStringArray(L, texts);
    lua_rawset(L, -3);  // a later record with the same number replaces the earlier one
  }
  return 1;
}

int semirareEncounters(const RefType&, lua_State* L) {
  pushStringArray(L, readCacheFile<std::vector<std::string>>(kSemiraresFile, "a list of texts"));
  return 1;
}

int itemDataById(const RefType& ref, lua_State* L) {
  // lua_isnumber also accepts a text that converts to a number, so "42" works like 42. Anything
  // else, like an unknown id below, gives no value rather than an error.
  if (lua_gettop(L) < 1 || !lua_isnumber(L, 1)) return 0;
  auto id = static_cast<int64_t>(lua_tointeger(L, 1));
  auto record = getItemLookups(ref)->byId(id);
  if (!record) return 0;
  pushStringPairTable(L, *record);
  return 1;
}

int itemDataByName(const RefType& ref, lua_State* L) {
  auto name = readText(L, 1);
  // An argument that cannot be read as text is treated like an unknown name: no results, no error.
  if (!name) return 0;
  auto record = getItemLookups(ref)->byName(*name);
  if (!record) return 0;
  pushStringPairTable(L, *record);
  return 1;
}

int statusInfo(const RefType& ref, lua_State* L) {
  pushJsonValue(L, getStatusJson(ref));
  return 1;
}

// Keys and values are both pushed as numbers, so a script must index with 42, not "42". An empty
// inventory gives an empty table, not nil.
int inventoryCounts(const RefType& ref, lua_State* L) {
  auto counts = getInventoryCounts(ref);
  lua_createtable(L, 0, static_cast<int>(counts.size()));
  for (const auto& pair : counts) {
    auto [id, count] = pair.get();
    lua_pushnumber(L, static_cast<lua_Number>(id));
    lua_pushnumber(L, static_cast<lua_Number>(count));
    lua_rawset(L, -3);
  }
  return 1;
}

using Body = int (*)(const RefType&, lua_State*);

// The outer function runs once per state being set up, the inner one at each script call. The name
// is captured as a bare pointer, so it must outlive every state; the string literals passed below
// do. The same name labels the log line and the printed failure.
HostFunctionEntry gameFunction(const char* name, Body body) {
  return {name, [name, body](lua_State* L, const RefType& ref) {
            pushGuardedRawFunction(
                L,
                [name, body, &ref](lua_State* S) { return lua_log_line(ref, name, [&] { return body(ref, S); }); },
                name);
          }};
}

}  // namespace

// Each name here must match a slot of registrationOrder exactly, or building the registry throws.
std::vector<HostFunctionEntry> gameHostFunctions() {
  return {
      gameFunction("get_semirare_encounters", semirareEncounters),
      gameFunction("get_inventory_counts", inventoryCounts),
      gameFunction("get_status_info", statusInfo),
      gameFunction("get_item_data_by_id", itemDataById),
      gameFunction("get_item_data_by_name", itemDataByName),
      gameFunction("get_fallback_choicespoilers", fallbackChoiceSpoilers),
      gameFunction("get_pulverize_groups", pulverizeGroups),
      gameFunction("get_faxbot_monsterlist", faxbotMonsterlist),
  };
}

}  // namespace brackwen::lua
