/*
 * Moves values between the program and Lua, and answers item lookups from the text of one file.
 * The pushers build on pushText, and the JSON one calls itself for nested values. getItemLookups
 * gives a session one shared ItemData, which at first holds only raw text. A lookup takes the
 * mutex, builds the map it needs from the parsed records and copies out the record found. The
 * parse and both maps are kept as outcomes, each a value or an exception.
 */
#include "lua/values.hpp"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/platform.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::lua {

void pushText(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }

std::optional<std::string> readText(lua_State* L, int index) {
  // The top index is also the number of values, so with 2 values 1, 2, -1 and -2 pass while 3 and
  // -3 give none. Pseudo-indexes such as LUA_REGISTRYINDEX, being large negative numbers, fail the
  // next test.
  if (index > 0 && index > lua_gettop(L)) return std::nullopt;
  if (index < 0 && -index > lua_gettop(L)) return std::nullopt;
  if (!lua_isstring(L, index)) return std::nullopt;
  size_t len = 0;
  const char* s = lua_tolstring(L, index, &len);
  // Copied with its length, so zero bytes inside survive and the result outlives the Lua value.
  return std::string(s, len);
}

void pushStringArray(lua_State* L, const std::vector<std::string>& texts) {
  lua_createtable(L, static_cast<int>(texts.size()), 0);
  int k = 1;
  for (const auto& t : texts) {
    pushText(L, t);
    lua_rawseti(L, -2, k++);
  }
}

void pushStringPairTable(lua_State* L, const std::vector<std::pair<std::string, std::string>>& pairs) {
  lua_createtable(L, 0, static_cast<int>(pairs.size()));
  for (const auto& [name, value] : pairs) {
    pushText(L, name);
    pushText(L, value);
    lua_rawset(L, -3);
  }
}

void pushJsonValue(lua_State* L, const Json& value) {
  // A table being filled holds the table, a key and a value: make room for the
  // next level before pushing it, as JSON may nest hundreds of levels deep.
  if (!lua_checkstack(L, 3)) throw std::runtime_error("JSON value nested too deeply for the Lua stack");
  switch (value.kind) {
    case Json::Kind::Null:
      lua_pushnil(L);
      return;
    case Json::Kind::Bool:
      lua_pushboolean(L, value.boolean ? 1 : 0);
      return;
    case Json::Kind::Number:
      lua_pushnumber(L, static_cast<lua_Number>(value.asDouble()));
      return;
    case Json::Kind::String:
      pushText(L, value.text);
      return;
    case Json::Kind::Array: {
      lua_createtable(L, static_cast<int>(value.items.size()), 0);
      int k = 1;
      for (const auto& item : value.items) {
        // The call nets one value, so the table is at -2 for lua_rawseti, which pops that value;
        // [5, null, 7] fills keys 1 and 3.
        pushJsonValue(L, item);
        lua_rawseti(L, -2, k++);  // nil leaves a hole
      }
      return;
    }
    case Json::Kind::Object:
      lua_createtable(L, 0, static_cast<int>(value.members.size()));
      for (const auto& [name, member] : value.members) {
        pushText(L, name);
        pushJsonValue(L, member);
        lua_rawset(L, -3);  // a later member replaces an earlier one; nil removes it
      }
      return;
  }
}

std::string luaStringLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, a byte such as 233 would be negative and spoil the digits below; as
    // unsigned it gives 2, 3 and 3.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 32 && c < 127) {
      out += ch;
    } else {
      // Always three digits: Lua reads at most three, so a digit that follows
      // can never join the escape.
      out += '\\';
      out += static_cast<char>('0' + c / 100);
      out += static_cast<char>('0' + (c / 10) % 10);
      out += static_cast<char>('0' + c % 10);
    }
  }
  out += '"';
  return out;
}

std::string parseTableString(std::string_view paramsText) {
  auto pairs = maybeRead<std::vector<std::pair<std::string, std::string>>>(paramsText);
  if (!pairs) {
    printLine("parse_table_string error: " + vt::show(paramsText));
    return "";
  }
  std::string rows;
  int k = 1;
  // Rows are numbered, so pairs with the same name all stay, in order. k is also the separator
  // test, being 1 only before the first row. An empty list gives a table without rows, not the
  // empty text of a failed read.
  for (const auto& [name, value] : *pairs) {
    if (k > 1) rows += ", ";
    rows += "[" + std::to_string(k++) + "] = { key = " + luaStringLiteral(name) +
            ", value = " + luaStringLiteral(value) + " }";
  }
  return "return { " + rows + " }";
}

std::string readWholeFile(const std::string& path) {
  std::optional<std::string> text = readWholeFileIfExists(path);
  if (!text) throwErrno(path, ENOENT);
  return std::move(*text);
}

std::shared_ptr<const ItemData> getItemLookups(const RefType& ref) {
  const auto& cell = getSessionData(ref).itemdata;
  if (!cell) throw std::logic_error("the session record has no item data cell");
  if (auto stored = cell->get()) return stored;
  // Only the text is read here; parsing waits for the first lookup, so a malformed file fails
  // there and not in this call.
  auto fresh = std::make_shared<const ItemData>(readWholeFile(kItemsFile));
  // Two first calls may race; the first store is the one every caller shares.
  return cell->modify([&](std::shared_ptr<const ItemData>& slot) {
    if (!slot) slot = fresh;
    return slot;
  });
}

}  // namespace brackwen::lua

namespace brackwen {

namespace {

template <class T>
const T& outcomeValue(const std::variant<T, std::exception_ptr>& outcome) {
  // A stored failure is raised again at each call; otherwise the reference points into the outcome
  // and is good only while that lives unchanged.
  if (auto* e = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*e);
  return std::get<T>(outcome);
}

template <class T, class F>
std::variant<T, std::exception_ptr> attempt(F&& build) {
  try {
    return build();
  } catch (const std::exception&) {
    return std::current_exception();
  }
}

// The value of the record's first pair with this name.
const std::string* firstValue(const lua::ItemRecord& record, std::string_view name) {
  for (const auto& [k, v] : record)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace

ItemData::ItemData(std::string itemsText) : text_(std::move(itemsText)) {}

const ItemData::Records& ItemData::records() const {
  if (!records_) {
    records_ = attempt<Records>([&] {
      auto parsed = maybeRead<std::vector<lua::ItemRecord>>(text_);
      if (!parsed) throw UserError(std::string(lua::kItemsFile) + " does not hold a list of item records");
      Records out;
      out.reserve(parsed->size());
      for (auto& r : *parsed) out.push_back(std::make_shared<const lua::ItemRecord>(std::move(r)));
      return out;
    });
    text_ = std::string();  // the records (or the failure) are all that is needed now
  }
  return outcomeValue(*records_);
}

const ItemData::IdMap& ItemData::idMap() const {
  if (!byId_) {
    byId_ = attempt<IdMap>([&] {
      IdMap map;
      // Called inside attempt, so a failed parse is stored as this map's failure too. One record
      // without a usable id fails the whole map, while lookups by name can still work from the
      // same records.
      for (const auto& r : records()) {
        const std::string* id = firstValue(*r, "id");
        if (!id) throw UserError(std::string("an item record in ") + lua::kItemsFile + " has no \"id\"");
        auto n = maybeRead<int64_t>(*id);
        if (!n)
          throw UserError(std::string("an item record in ") + lua::kItemsFile + " has the id " + vt::show(*id) +
                          ", which is not one integer");
        map[*n] = r;  // the later record wins
      }
      return map;
    });
  }
  return outcomeValue(*byId_);
}

const ItemData::NameMap& ItemData::nameMap() const {
  if (!byName_) {
    byName_ = attempt<NameMap>([&] {
      NameMap map;
      for (const auto& r : records()) {
        const std::string* name = firstValue(*r, "name");
        if (!name) throw UserError(std::string("an item record in ") + lua::kItemsFile + " has no \"name\"");
        map.insert_or_assign(*name, r);  // the later record wins
      }
      return map;
    });
  }
  return outcomeValue(*byName_);
}

std::optional<lua::ItemRecord> ItemData::byId(int64_t id) const {
  // Held through the build and the copy below, as the private builders fill mutable members
  // without locking. They must not lock themselves: idMap calls records, and this mutex is not
  // recursive.
  std::lock_guard lock(mutex_);
  const auto& map = idMap();
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return *it->second;
}

std::optional<lua::ItemRecord> ItemData::byName(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto& map = nameMap();
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return *it->second;
}

}  // namespace brackwen
