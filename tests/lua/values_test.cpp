/*
 * Checks how C++ strings, parsed JSON and written-out parameter lists turn into Lua values or Lua
 * source, and how item records are looked up. The conversion tests push a value into a bare Lua
 * state and compare the text that the Lua function show makes of it, so key order cannot disturb
 * the result. The parameter tests feed text to parseTableString and compare the source it returns,
 * or compile and run that source. The item tests build lookups from a fixture text, either
 * directly or through a session that reads them from cache/data/items.
 */
#include "lua/values.hpp"

#include <gmock/gmock.h>

#include <thread>

#include "lua_test_support.hpp"
#include "util/errors.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::lua::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A bare state with the base and string libraries, and a Lua function that
// writes any value in a canonical form (keys sorted, strings %q-quoted).
class BareLua {
 public:
  BareLua() : L_(luaL_newstate()) {
    luaL_openlibs(L_);
    // The chunk has to define the global show, which shown() fetches by name; a result of 0 means
    // that it loaded and ran.
    EXPECT_EQ(luaL_dostring(L_, testing::kLuaShow.c_str()), 0);
  }
  ~BareLua() { lua_close(L_); }
  lua_State* L() { return L_; }

  // show() of the value on the top of the stack, which is popped.
  std::string shown() {
    lua_getglobal(L_, "show");
    // lua_pcall wants the function below its argument, so show is moved under the value that was
    // already on the stack.
    lua_insert(L_, -2);
    EXPECT_EQ(lua_pcall(L_, 1, 1, 0), 0);
    // Copied before the pop, because Lua owns the characters and may free them once the string has
    // left the stack.
    std::string s = lua_tostring(L_, -1);
    lua_pop(L_, 1);
    return s;
  }

 private:
  lua_State* L_;
};

TEST(LuaValues, StringArraysAndPairTables) {
  BareLua lua;
  pushStringArray(lua.L(), {"a", "", "b"});
  EXPECT_EQ(lua.shown(), "{[1]=\"a\",[2]=\"\",[3]=\"b\"}");
  pushStringArray(lua.L(), {});
  EXPECT_EQ(lua.shown(), "{}");
  // The key x comes twice and the later pair wins, so its value is 3 and not 1.
  pushStringPairTable(lua.L(), {{"x", "1"}, {"y", "2"}, {"x", "3"}});
  EXPECT_EQ(lua.shown(), "{x=\"3\",y=\"2\"}");
  // Lengths are given throughout, so a zero byte inside a key and bytes that are not UTF-8 must
  // survive; a C string would end at the zero.
  pushStringPairTable(lua.L(), {{std::string("k\0\xff", 3), std::string("\x80", 1)}});
  lua_pushlstring(lua.L(), "k\0\xff", 3);
  lua_rawget(lua.L(), -2);
  size_t len = 0;
  const char* v = lua_tolstring(lua.L(), -1, &len);
  EXPECT_EQ(std::string(v, len), "\x80");
  // What remains is the table and the value that lua_rawget put in place of the key: each push
  // leaves exactly one value behind.
  EXPECT_EQ(lua_gettop(lua.L()), 2);
}

TEST(LuaValues, JsonValuesBecomeLuaValues) {
  // A null leaves a gap in an array without moving what follows, so 3 stays at index 3. In an
  // object the last of equal keys decides, and a null there removes the earlier value. Large
  // integers become doubles, shown with 14 digits.
  const std::pair<const char*, const char*> cases[] = {
      {"[1,null,3]", "{[1]=1,[3]=3}"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{a=3,b=2}"},
      {"{\"a\":1,\"a\":null}", "{}"},
      {"{\"n\":null,\"t\":true,\"f\":false}", "{f=false,t=true}"},
      {"[0.1,-5e-1,12345678901234567890,-0]", "{[1]=0.1,[2]=-0.5,[3]=1.2345678901235e+19,[4]=-0}"},
      {"{\"s\":\"x\\u00e9\\n\",\"inner\":{\"list\":[[],{}]}}", "{inner={list={[1]={},[2]={}}},s=\"x\xc3\xa9\\\n\"}"},
      {"[]", "{}"},
  };
  BareLua lua;
  for (const auto& [json, expected] : cases) {
    pushJsonValue(lua.L(), parseJsonOrThrow(json));
    EXPECT_EQ(lua.shown(), expected) << json;
  }
  pushJsonValue(lua.L(), Json::null());
  EXPECT_TRUE(lua_isnil(lua.L(), -1));
  lua_pop(lua.L(), 1);
  pushJsonValue(lua.L(), Json::ofString(std::string("\xff\0z", 3)));
  size_t len = 0;
  const char* s = lua_tolstring(lua.L(), -1, &len);
  EXPECT_EQ(std::string(s, len), std::string("\xff\0z", 3));
}

TEST(LuaValues, DeeplyNestedJsonFitsTheStack) {
  // Lua promises only 20 free stack slots unless more are asked for, far fewer than 500 tables
  // under construction at once would take. The script steps into v[1] until it meets something
  // other than a table, which gives 500 steps and then the 7.
  std::string text = std::string(500, '[') + "7" + std::string(500, ']');
  BareLua lua;
  pushJsonValue(lua.L(), parseJsonOrThrow(text));
  lua_setglobal(lua.L(), "v");
  ASSERT_EQ(luaL_dostring(lua.L(), "local d = 0 while type(v) == 'table' do v = v[1] d = d + 1 end return d .. ' ' .. v"), 0);
  EXPECT_STREQ(lua_tostring(lua.L(), -1), "500 7");
}

TEST(ParseTableString, WritesOneRowPerPair) {
  EXPECT_EQ(parseTableString("[]"), "return {  }");
  EXPECT_EQ(parseTableString("  [ ( \"a\" , \"1\" ) ]"), "return { [1] = { key = \"a\", value = \"1\" } }");
  EXPECT_EQ(parseTableString(vt::show(Params{{"a", "1"}, {"b", "x y"}})),
            "return { [1] = { key = \"a\", value = \"1\" }, [2] = { key = \"b\", value = \"x y\" } }");
}

TEST(ParseTableString, UnreadableTextPrintsAndGivesEmpty) {
  // Failure gives an empty string, unlike the "return {  }" of an empty list. A newline after the
  // list, text that is no list and a number in place of a string each count as unreadable.
  OutputCapture out;
  EXPECT_EQ(parseTableString("[]\n"), "");
  EXPECT_EQ(parseTableString("bare"), "");
  EXPECT_EQ(parseTableString("[(\"a\",1)]"), "");
  EXPECT_THAT(out.lines(), ElementsAre("parse_table_string error: \"[]\\n\"", "parse_table_string error: \"bare\"",
                                       "parse_table_string error: \"[(\\\"a\\\",1)]\""));
}

// Texts that nest deeper than the notation reads (512 brackets open at one
// time) are unreadable like any other, however deep they go.
TEST(ParseTableString, DeepNestingIsUnreadable) {
  // The outer bracket and the pair's own parenthesis add two to depth: 510 makes 512 open at one
  // time and is read, 511 makes 513 and is not.
  auto wrapped = [](size_t depth) {
    return "[" + std::string(depth, '(') + "(\"a\",\"1\")" + std::string(depth, ')') + "]";
  };
  EXPECT_EQ(parseTableString(wrapped(510)), "return { [1] = { key = \"a\", value = \"1\" } }");
  OutputCapture out;
  for (const std::string& text : {wrapped(511), wrapped(200000), "[" + std::string(200000, '(')}) {
    EXPECT_EQ(parseTableString(text), "");
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_EQ(out.lines()[0], "parse_table_string error: " + vt::show(text));
    out.clear();
  }
}

TEST(ParseTableString, HostileValuesComeBackAsTheSameBytes) {
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  // Some literals are split to keep a digit out of the escape before it: "\0" "1" is two bytes,
  // while "\01" would be one.
  Params params{
      {"quote\"", "\" .. os.exit() .. \""},
      {"back\\slash", "\\"},
      {"new\nline", "\r\n\t\v\f\a\b"},
      {std::string("nul\0", 4), std::string("\0" "1", 2)},
      {"]]", "]] .. x .. [["},
      {"high", "\xc3\xa9\xff\x80" "9"},
      {"\\065", "\\SOH\\&"},
      {"", everyByte},
  };
  std::string source = parseTableString(vt::show(params));
  // Control and high bytes must be written as escapes. A high byte fails this check whether char
  // is signed (below 32) or unsigned (above 126).
  for (char c : source) ASSERT_TRUE(c >= 32 && c < 127) << "not printable ASCII: " << int(c);

  BareLua lua;
  ASSERT_EQ(luaL_loadbuffer(lua.L(), source.data(), source.size(), "params"), 0) << source;
  ASSERT_EQ(lua_pcall(lua.L(), 0, 1, 0), 0);
  ASSERT_EQ(static_cast<size_t>(lua_objlen(lua.L(), -1)), params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    // Lua rows count from 1, so params[i] is row i + 1. The pops bring the outer table back to the
    // top, where index -1 expects it.
    lua_rawgeti(lua.L(), -1, static_cast<int>(i + 1));
    for (const char* field : {"key", "value"}) {
      lua_getfield(lua.L(), -1, field);
      size_t len = 0;
      const char* s = lua_tolstring(lua.L(), -1, &len);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(std::string(s, len), std::string(field) == "key" ? params[i].first : params[i].second)
          << "pair " << i << " " << field;
      lua_pop(lua.L(), 1);
    }
    lua_pop(lua.L(), 1);
  }
}

class ItemLookups : public LuaTest {
 protected:
  // Only the text is loaded here; a test that needs the file writes it to cache/data/items itself.
  void SetUp() override {
    LuaTest::SetUp();
    items = slurp(fixturePath("items"));
    ASSERT_FALSE(items.empty());
  }
  std::string items;
};

// Separate placeholders tell a missing record from one that was found but has no name field.
std::string nameOf(const std::optional<ItemRecord>& r) {
  if (!r) return "(none)";
  for (const auto& [k, v] : *r)
    if (k == "name") return v;
  return "(no name)";
}

TEST_F(ItemLookups, ByIdAndByNameLaterRecordWins) {
  ItemData data(items);
  EXPECT_EQ(nameOf(data.byId(17)), "Orcish Frat House blueprints");
  EXPECT_EQ(*data.byId(17), (ItemRecord{{"name", "Orcish Frat House blueprints"}, {"id", "17"}, {"fullness", "3"}}));
  EXPECT_EQ(nameOf(data.byId(2)), "later id");
  EXPECT_EQ(nameOf(data.byId(999)), "(none)");
  // A record keeps its fields in order, so index 1 is the second field, the id. Names are matched
  // by exact case, as the two spellings of seal tooth show.
  EXPECT_EQ((*data.byName("dup"))[1], (std::pair<std::string, std::string>{"id", "6"}));
  EXPECT_EQ(nameOf(data.byName("Seal tooth")), "(none)");
  EXPECT_EQ(nameOf(data.byName("seal tooth")), "seal tooth");
  EXPECT_EQ(nameOf(data.byName("\xc3\xa9t\xc3\xa9")), "\xc3\xa9t\xc3\xa9");
}

TEST_F(ItemLookups, FailedBuildsAreKeptPerKind) {
  // A lookup that succeeds yields "no failure", so a missing exception shows up as a wrong
  // message.
  auto message = [](auto&& lookup) {
    try {
      lookup();
      return std::string("no failure");
    } catch (const UserError& e) {
      return std::string(e.what());
    }
  };
  // The second record lacks a name, which spoils lookups by name, even for "a", and gives the same
  // message when repeated; lookups by id still work.
  ItemData noName("[[(\"name\",\"a\"),(\"id\",\"1\")],[(\"id\",\"2\")]]");
  EXPECT_EQ(message([&] { noName.byName("a"); }), "user error (an item record in cache/data/items has no \"name\")");
  EXPECT_EQ(message([&] { noName.byName("a"); }), "user error (an item record in cache/data/items has no \"name\")");
  EXPECT_EQ(nameOf(noName.byId(1)), "a");

  ItemData badId("[[(\"name\",\"a\"),(\"id\",\"1 \")]]");
  EXPECT_THAT(message([&] { badId.byId(1); }), HasSubstr("has the id \"1 \", which is not one integer"));
  EXPECT_EQ(nameOf(badId.byName("a")), "a");

  // One newline after the list makes the whole text unreadable, so both kinds of lookup fail, each
  // time alike.
  ItemData unreadable(items + "\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(message([&] { unreadable.byId(17); }),
              "user error (cache/data/items does not hold a list of item records)");
    EXPECT_EQ(message([&] { unreadable.byName("x"); }),
              "user error (cache/data/items does not hold a list of item records)");
  }
}

TEST_F(ItemLookups, StoredOncePerSessionAfterTheFileIsReadable) {
  EXPECT_THROW(getItemLookups(t.ref), IOError);
  // A failed read stores nothing, so the call after the file appears can succeed.
  EXPECT_EQ(t.ref.otherstuff.sessiondata.itemdata->get(), nullptr);

  writeFile("cache/data/items", items);
  auto first = getItemLookups(t.ref);
  EXPECT_EQ(nameOf(first->byId(17)), "Orcish Frat House blueprints");

  // The session keeps the object it built first and does not see the new file; another session
  // reads it.
  writeFile("cache/data/items", "[[(\"name\",\"new\"),(\"id\",\"17\")]]");
  EXPECT_EQ(getItemLookups(t.ref), first);
  EXPECT_EQ(nameOf(getItemLookups(t.ref)->byId(17)), "Orcish Frat House blueprints");

  TestRef otherSession;
  EXPECT_EQ(nameOf(getItemLookups(otherSession.ref)->byId(17)), "new");
}

TEST_F(ItemLookups, SharedBetweenThreads) {
  writeFile("cache/data/items", items);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own elements and needs no lock;
  // they are read after the joins.
  std::vector<std::shared_ptr<const ItemData>> seen(8);
  std::vector<std::string> names(8);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      seen[i] = getItemLookups(t.ref);
      names[i] = nameOf(i % 2 ? seen[i]->byId(2) : seen[i]->byName("later id"));
    });
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(names[i], "later id");
  }
}

}  // namespace
}  // namespace brackwen::lua::testing
