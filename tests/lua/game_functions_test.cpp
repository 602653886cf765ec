/*
 * Runs the Lua functions that hand cached game data and the character's status to scripts, and
 * compares what a script sees with exact text. A test puts a file under cache/data/ or replaces
 * t.status, runs a one-line script, and reads back either the canonical text of a table or the
 * caught error. The cached lists are read afresh at each call, while the item lookups stay with
 * the session once loaded. Since only successful calls leave a line in the Lua log, counting its
 * labels shows which calls completed.
 */
#include "lua/game_functions.hpp"

#include <gmock/gmock.h>

#include "gamedata/spoilers.hpp"
#include "lua_test_support.hpp"

namespace brackwen::lua::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;


// The helpers take Lua source as text and run it as a fresh script on the same request record t,
// so session state such as the loaded items carries over from one helper call to the next within a
// test.
class GameFunctions : public LuaTest {
 protected:
  void useFixture(const std::string& name) { writeFile("cache/data/" + name, slurp(fixturePath(name))); }
  std::string shown(const std::string& expr) { return text(run(kLuaShow + "return show(" + expr + ")")); }
  // "false <message>" of a protected call.
  std::string failure(const std::string& call) {
    // The text becomes pcall's argument list, so callers write the function without parentheses
    // and its arguments after a comma: "get_item_data_by_id, 1" runs as pcall(get_item_data_by_id,
    // 1).
    return text(run("local ok, e = pcall(" + call + ") return tostring(ok) .. ' ' .. tostring(e)"));
  }
  long count(const std::vector<std::string>& labels, const std::string& label) {
    return std::count(labels.begin(), labels.end(), label);
  }
};

TEST_F(GameFunctions, CacheFilesBecomeTables) {
  struct Case {
    const char* file;
    const char* call;
    const char* expected;
  };
  // A pulverize group's items form a set, with the item id as key and true as value, so a group
  // without items shows as items={} and a negative id such as -1 is an ordinary key.
  const Case cases[] = {
      {"semirares", "get_semirare_encounters()", "{[1]=\"All The Rave\",[2]=\"Lunchboxing\",[3]=\"a \\\"quoted\\\" one\"}"},
      // "007" is the number 7; the later record with 7 wins, and its first "spoilers" pair counts.
      {"choice-spoilers", "get_fallback_choicespoilers()", "{[7]={[1]=\"x\"},[12]={}}"},
      {"pulverize-groups", "get_pulverize_groups()",
       "{[1]={items={[1]=true,[2]=true},label=\"Worthless\"},[2]={items={},label=\"empty\"},"
       "[3]={items={[-1]=true,[25]=true},label=\"big\"}}"},
      {"faxbot-monsterlist", "get_faxbot_monsterlist()",
       "{[1]={category=\"Goblins\",command=\"kg\",description=\"a \\\"goblin\\\" &amp; co\",name=\"Knob Goblin\"},"
       "[2]={category=\"d\",command=\"c\",description=\"e\",name=\"y\"}}"},
  };
  for (const auto& c : cases) {
    useFixture(c.file);
    EXPECT_EQ(shown(c.call), c.expected) << c.call;
  }
  auto labels = luaLogLabels();
  for (const char* name : {"get_semirare_encounters", "get_fallback_choicespoilers", "get_pulverize_groups",
                           "get_faxbot_monsterlist"})
    EXPECT_EQ(count(labels, name), 1) << name;
}

// Takes each function through a missing file, four malformed ones and a good one. Nothing may be
// remembered between the calls, or the last read would not succeed.
TEST_F(GameFunctions, CacheFilesAreReadStrictlyAtEveryCall) {
  const std::pair<const char*, const char*> functions[] = {
      {"semirares", "get_semirare_encounters"},
      {"choice-spoilers", "get_fallback_choicespoilers"},
      {"pulverize-groups", "get_pulverize_groups"},
      {"faxbot-monsterlist", "get_faxbot_monsterlist"},
  };
  OutputCapture out;
  for (const auto& [file, fn] : functions) {
    const std::string path = std::string("cache/data/") + file;
    std::string missing = failure(fn);
    // A file that cannot be opened is reported with the bare system message, while malformed
    // content comes wrapped in "user error (...)".
    EXPECT_EQ(missing, "false " + path + ": No such file or directory") << fn;
    EXPECT_THAT(out.lines(), Contains("lua error in " + std::string(fn) + ": " + path + ": No such file or directory"));
    // Anything after the closing bracket is refused, even a single newline, whereas the whitespace
    // before the list further down is accepted. "[1]" is a well-formed list whose element has the
    // wrong type.
    for (const char* bad : {"", "[]\n", "[] x", "[1]"}) {
      writeFile(path, bad);
      EXPECT_THAT(failure(fn), ::testing::StartsWith("false user error (" + path + " does not hold")) << fn << bad;
    }
    writeFile(path, " \n []");
    EXPECT_EQ(shown(std::string(fn) + "()"), "{}") << fn;
  }
  // Failed calls write no Lua-log line; the four successful ones do.
  auto labels = luaLogLabels();
  // Each function was called six times, five of them failing, so one label is the exact count.
  for (const auto& [file, fn] : functions) EXPECT_EQ(count(labels, fn), 1) << fn;
}

TEST_F(GameFunctions, ChoiceSpoilerRecordsMustBeComplete) {
  // In the first text record 1 is complete and only record 2 lacks its spoilers, so one bad record
  // fails the whole file. The others lack the choice number, give one that is no number, and hold
  // a spoiler list whose element is not a string.
  const char* bad[] = {
      "[[(\"choice number\",\"1\"),(\"spoilers\",\"[]\")],[(\"choice number\",\"2\")]]",
      "[[(\"spoilers\",\"[]\")]]",
      "[[(\"choice number\",\"x\"),(\"spoilers\",\"[]\")]]",
      "[[(\"choice number\",\"1\"),(\"spoilers\",\"[1]\")]]",
  };
  OutputCapture out;
  for (const char* text : bad) {
    writeFile("cache/data/choice-spoilers", text);
    EXPECT_THAT(failure("get_fallback_choicespoilers"), ::testing::StartsWith("false user error (")) << text;
  }
}

TEST_F(GameFunctions, ItemLookupsByIdAndName) {
  useFixture("items");
  EXPECT_EQ(shown("get_item_data_by_id(17)"),
            "{fullness=\"3\",id=\"17\",name=\"Orcish Frat House blueprints\"}");
  // The id may be a number or its text, and a numeric name is looked up as text: 5 finds the item
  // named "5".
  EXPECT_EQ(shown("{get_item_data_by_id('25'), get_item_data_by_id(25), get_item_data_by_name(5)}"),
            "{[1]={id=\"25\",name=\"5\"},[2]={id=\"25\",name=\"5\"},[3]={id=\"25\",name=\"5\"}}");
  EXPECT_EQ(shown("type(get_item_data_by_id(2).id) .. get_item_data_by_id(2).name .. get_item_data_by_name('dup').id"),
            "\"stringlater id6\"");
  // select('#', ...) counts returned values, which tells returning nothing from returning nil. A
  // missing, unusable or unknown key gives 0 values and raises no error.
  EXPECT_EQ(shown("{select('#', get_item_data_by_name()), select('#', get_item_data_by_name(nil)),"
                  " select('#', get_item_data_by_id('abc')), select('#', get_item_data_by_id({})),"
                  " select('#', get_item_data_by_id(404)), select('#', get_item_data_by_name('nothing'))}"),
            "{[1]=0,[2]=0,[3]=0,[4]=0,[5]=0,[6]=0}");
  auto labels = luaLogLabels();
  // Lookups that find nothing are logged too: by id 1 + 2 + 2 + 3 = 8 calls, by name 1 + 1 + 3 =
  // 5.
  EXPECT_EQ(count(labels, "get_item_data_by_id"), 8);
  EXPECT_EQ(count(labels, "get_item_data_by_name"), 5);
}

TEST_F(GameFunctions, ItemFileMissingAtFirstUseIsTriedAgain) {
  OutputCapture out;
  // The failed load must not be kept as the session's item data, otherwise the lookup after
  // useFixture would fail as well.
  EXPECT_EQ(failure("get_item_data_by_name, 'dup'"), "false cache/data/items: No such file or directory");
  EXPECT_THAT(out.lines(), ElementsAre("lua error in get_item_data_by_name: cache/data/items: No such file or directory"));
  useFixture("items");
  EXPECT_EQ(shown("get_item_data_by_name('dup').id"), "\"6\"");
  // The session keeps its lookups: a new file does not reach it.
  writeFile("cache/data/items", "[]");
  EXPECT_EQ(shown("get_item_data_by_name('dup').id"), "\"6\"");
}

TEST_F(GameFunctions, BrokenItemRecordsFailOnlyTheirKindOfLookup) {
  // The id "one" breaks only lookups by id, and it does so although id 1 was asked for and not
  // this record. By name the same record is found, with its id left as text.
  writeFile("cache/data/items", "[[(\"name\",\"a\"),(\"id\",\"one\")]]");
  OutputCapture out;
  EXPECT_EQ(failure("get_item_data_by_id, 1"),
            "false user error (an item record in cache/data/items has the id \"one\", which is not one integer)");
  EXPECT_EQ(shown("get_item_data_by_name('a').id"), "\"one\"");
}

TEST_F(GameFunctions, StatusIsTheStatusMemberAsATable) {
  t.status = [] {
    return std::string("{\"status\":{\"name\":\"Char\",\"level\":\"3\",\"hp\":41,\"flags\":[true,null,false]},"
                       "\"inventory\":{}}");
  };
  // The JSON null leaves a hole in flags: index 2 is absent and false keeps index 3. Numbers and
  // texts keep their types, so hp is 41 but level is "3".
  EXPECT_EQ(shown("get_status_info()"), "{flags={[1]=true,[3]=false},hp=41,level=\"3\",name=\"Char\"}");
  EXPECT_EQ(t.statusCalls, 1);
  EXPECT_EQ(count(luaLogLabels(), "get_status_info"), 1);
}

TEST_F(GameFunctions, StatusFailuresReachTheScript) {
  OutputCapture out;
  t.status = []() -> std::string { throw NotLoggedInException(); };
  EXPECT_EQ(failure("get_status_info"), "false Not logged in");
  EXPECT_EQ(failure("get_inventory_counts"), "false Not logged in");
  EXPECT_THAT(out.lines(), ElementsAre("lua error in get_status_info: Not logged in",
                                       "lua error in get_inventory_counts: Not logged in"));
  t.status = [] { return std::string("[1]"); };
  EXPECT_THAT(failure("get_status_info"), ::testing::StartsWith("false user error ("));
  // A count of true is neither a number nor the text of one, so the whole call fails instead of
  // skipping item 1.
  t.status = [] { return std::string("{\"inventory\":{\"1\":true}}"); };
  EXPECT_THAT(failure("get_inventory_counts"), ::testing::StartsWith("false user error ("));
  EXPECT_THAT(luaLogLabels(), Not(Contains("get_status_info")));
}

TEST_F(GameFunctions, InventoryCountsAreNumbers) {
  // 25 twice: its first count; "017" and "17" are one id: the later one's count.
  t.status = [] {
    return std::string("{\"status\":{},\"inventory\":{\"25\":\"3\",\"17\":2,\"25\":9,\"017\":5,\"-4\":\"-1\"}}");
  };
  // Five members come down to three entries. Counts given as text, such as "3" and "-1", become
  // numbers, and negative ids are kept.
  EXPECT_EQ(shown("get_inventory_counts()"), "{[-4]=-1,[17]=5,[25]=3}");
  t.status = [] { return std::string("{\"status\":{},\"inventory\":{}}"); };
  EXPECT_EQ(shown("get_inventory_counts()"), "{}");
}

// Downloaded numbers that do not fit in 64 bits never reach the cache files,
// so the readers keep working on what the writers wrote.
TEST_F(GameFunctions, CacheFilesWrittenFromHugeNumbersStillRead) {
  DataSources sources;
  sources.dataSite = "http://data.test";
  sources.userscriptSite = "http://scripts.test";
  // Stands in for both download sites: a path ending in 67792.user.js gets the pulverize script,
  // any other the choice script. 9223372036854775808 is 2^63, one above the largest signed 64-bit
  // number, and 18446744073709551616 is 2^64.
  sources.fetch = [](const Uri& uri) {
    HttpAnswer a;
    a.uri = uri;
    a.status = 200;
    if (uri.path.ends_with("67792.user.js"))
      a.body = "var worthless = {9223372036854775808:1, 3:1\n});\n"
               "var groupList = {18446744073709551616:[0], 5:[0], 6:[99999999999999999999]\n});\n"
               "var groupNames = [\"Worthless\"];\n";
    else
      a.body = "var advOptions = {\n99999999999999999999:[\"big\",\"x\"],\n7:[\"seven\",\"y\"],\n};\n";
    return a;
  };
  OutputCapture out;
  // The writers put their files in the same relative directory the Lua functions read, so they
  // have to run before the two calls below.
  cachePulverizeGroups(sources, "cache/data");
  cacheChoiceSpoilers(sources, "cache/data");
  // Item 3 comes from worthless and item 5 from groupList, both in the first group. The oversized
  // ids are dropped, and so is item 6, whose only group number does not fit.
  EXPECT_EQ(shown("get_pulverize_groups()"), "{[1]={items={[3]=true,[5]=true},label=\"Worthless\"}}");
  EXPECT_EQ(shown("get_fallback_choicespoilers()"), "{[7]={[1]=\"y\"}}");
}

TEST_F(GameFunctions, ArgumentsOfTheListFunctionsAreIgnored) {
  useFixture("semirares");
  EXPECT_EQ(shown("#get_semirare_encounters({}, 'x', nil)"), "3");
}

}  // namespace
}  // namespace brackwen::lua::testing
