/*
 * Checks the way from downloaded faxbot XML to the cached monster table. Lines are first cut into
 * monsterdata elements, each element is reduced to a record of four tag values, and the records
 * are written as one cache file. The parsing steps are called directly on literal text, while the
 * last test runs the whole step on fake sources and a temporary directory. One test holds the tag
 * scan against a regular expression that defines its result.
 */
#include "gamedata/faxbot.hpp"

#include <gtest/gtest.h>

#include "gamedata_support.hpp"
#include "util/output.hpp"
#include "util/regex.hpp"

namespace brackwen {
namespace {

using Lines = std::vector<std::string>;

// Lines are joined without a separator, so "a" and "b" become "ab". Gathering also goes on outside
// an element: "between" vanishes only because the next open marker discards it, whereas "x" in the
// second case survives because a close marker follows it directly.
TEST(SplitMonsterData, CutsElementsAtExactMarkerLines) {
  struct Case {
    const char* what;
    Lines lines;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"two elements, text around them ignored",
       {"head", "<monsterdata>", "a", "b", "</monsterdata>", "between", "<monsterdata>", "c", "</monsterdata>", "tail"},
       {"<monsterdata>ab</monsterdata>", "<monsterdata>c</monsterdata>"}},
      {"a second close makes an element of the lines since the first",
       {"<monsterdata>", "a", "</monsterdata>", "x", "</monsterdata>"},
       {"<monsterdata>a</monsterdata>", "x</monsterdata>"}},
      {"an open marker drops what was gathered",
       {"<monsterdata>", "lost", "<monsterdata>", "kept", "</monsterdata>"},
       {"<monsterdata>kept</monsterdata>"}},
      {"an element never closed is dropped", {"<monsterdata>", "a", "</monsterdata>", "<monsterdata>", "b"},
       {"<monsterdata>a</monsterdata>"}},
      {"indented markers and carriage returns are ordinary lines",
       {" <monsterdata>", "a", "</monsterdata> ", "<monsterdata>\r", "b", "</monsterdata>\r", "<MONSTERDATA>"},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitMonsterData(c.lines, {}), c.want) << c.what;
  // The second argument holds lines gathered earlier. They come first, so "a" and "b" form one
  // element although no open marker was seen.
  EXPECT_EQ(splitMonsterData({"b", "</monsterdata>"}, {"a"}), Lines{"ab</monsterdata>"});
}

// The markers need lines of their own, since the splitter compares whole lines with them.
std::string element(const std::string& body) { return "<monsterdata>\n" + body + "\n</monsterdata>\n"; }

// The order of tags in the text does not matter. The record's "name" comes from actual_name and
// its "description" from name. Values are kept raw: the entity stays encoded, outer spaces stay,
// and an empty value is accepted.
TEST(FaxbotMonsterList, RecordsTakeTheFourTagsInKeyOrder) {
  auto table = parseFaxbotMonsterList(
      "<faxbot>\n" +
      element("<category>Cat</category><command>cmd</command>\n<name>De&lt;sc</name><actual_name>Real</actual_name>") +
      element("<actual_name></actual_name><command>c2</command><category>k</category><name> spaced </name>"));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0], (DataRecord{{"name", "Real"}, {"command", "cmd"}, {"category", "Cat"}, {"description", "De&lt;sc"}}));
  EXPECT_EQ(table[1], (DataRecord{{"name", ""}, {"command", "c2"}, {"category", "k"}, {"description", " spaced "}}));
}

// Each tag must match exactly once. The error quotes the record key and not the tag, so a doubled
// name tag is reported as "description" and a doubled actual_name as "name".
TEST(FaxbotMonsterList, AMissingOrRepeatedTagFailsNamingTheField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<actual_name>a</actual_name><category>k</category><name>n</name>", "\"command\""},
      {"<actual_name>a</actual_name><command>c</command><category>k</category><name>n</name><name>m</name>",
       "\"description\""},
      {"<actual_name>a</actual_name><actual_name>b</actual_name><command>c</command><category>k</category>",
       "\"name\""},
      // A value holding "<" does not match its pattern.
      {"<actual_name>a</actual_name><command>c<b</command><category>k</category><name>n</name>", "\"command\""},
  };
  for (const auto& [body, key] : cases) {
    try {
      parseFaxbotMonsterList(element(body));
      ADD_FAILURE() << body;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

// The scan gives what the pattern gives, on every text of up to six pieces
// and on texts made to mislead it.
TEST(FaxbotMonsterList, TheTagScanGivesWhatThePatternGives) {
  const Regex pattern("<name>([^<]*)</name>");
  const std::vector<std::string> pieces = {"<name>", "</name>", "<", "x", "<actual_name>", "</actual_"};
  std::vector<std::string> texts{""};
  // Each round extends just the texts of the round before, which lie in [begin, end). Six pieces
  // and six rounds give 1 + 6 + 36 + ... + 46656 = 55987 texts.
  for (size_t begin = 0, n = 0; n < 6; ++n) {
    // The end is fixed before the loop because push_back grows the vector being read.
    size_t end = texts.size();
    for (size_t i = begin; i < end; ++i)
      for (const auto& p : pieces) texts.push_back(texts[i] + p);
    begin = end;
  }
  for (std::string awkward : {"<name><name>a</name>", "<name>a</name></name>", "<name>a<</name>", "<name></name>",
                              "<nam<name>e>x</name>", "<name>a\n</name><name>b</name>", "</name><name>"})
    texts.push_back(awkward);
  for (const auto& text : texts) {
    std::vector<std::string> want;
    // A match is returned as its groups, so index 0 is the text between the tags, not the whole
    // match.
    for (auto& m : pattern.allMatches(text)) want.push_back(m[0]);
    auto got = tagValues(text, "name");
    ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()), want) << vt::show(text);
  }
}

TEST(FaxbotMonsterList, ATextWithoutCompleteElementsGivesAnEmptyTable) {
  EXPECT_TRUE(parseFaxbotMonsterList("<html>404 Not Found</html>").empty());
  // The lines are cut at the newline alone, so each marker keeps its carriage return and no longer
  // equals the exact marker.
  EXPECT_TRUE(parseFaxbotMonsterList("<monsterdata>\r\n<actual_name>a</actual_name>\r\n</monsterdata>\r\n").empty());
}

TEST(FaxbotMonsterList, AFailingStepKeepsThePreviousFile) {
  gamedata_testing::TempDir dir;
  dir.write("faxbot-monsterlist", "[old]");
  gamedata_testing::FakeSources fake;
  // The other three tags are missing, so parsing throws before anything is written.
  fake.serve(gamedata_testing::mirror("faxbot.xml"), element("<actual_name>a</actual_name>"));
  OutputCapture out;
  EXPECT_THROW(cacheFaxbotMonsterList(fake.sources(), dir.path()), std::exception);
  EXPECT_EQ(dir.read("faxbot-monsterlist"), "[old]");

  // Serving the same address again replaces the earlier answer. A page without elements is no
  // error here: it gives an empty table, which does overwrite the old file.
  fake.serve(gamedata_testing::mirror("faxbot.xml"), "<html>changed format</html>");
  cacheFaxbotMonsterList(fake.sources(), dir.path());
  EXPECT_EQ(dir.read("faxbot-monsterlist"), "[]");
}

}  // namespace
}  // namespace brackwen
