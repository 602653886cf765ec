#include "gamedata/spoilers.hpp"

#include <gtest/gtest.h>

#include "gamedata_support.hpp"
#include "util/output.hpp"

namespace brackwen {
namespace {

using Lines = std::vector<std::string>;

TEST(MarkedBlock, RunsFromTheStartLineToTheLineBeforeTheEnd) {
  const Regex start("BEGIN"), end("END");
  struct Case {
    Lines lines;
    Lines want;
  };
  const std::vector<Case> cases = {
      {{"x", "a BEGIN", "b", "END c", "d", "END"}, {"a BEGIN", "b"}},
      {{"BEGIN and END", "b", "END"}, {}},
      {{"x", "y"}, {}},
      {{"BEGIN", "b"}, {"BEGIN", "b"}},
      {{"BEGIN", "BEGIN", "END", "BEGIN", "z"}, {"BEGIN", "BEGIN"}},
      {{"begin", "b", "END"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(markedBlock(c.lines, start, end), c.want) << vt::show(c.lines);
}

std::vector<std::string> choiceNumbers(const std::vector<DataRecord>& table) {
  std::vector<std::string> out;
  for (const auto& r : table) out.push_back(r[0].second);
  return out;
}

TEST(ChoiceSpoilers, ReadsTheEntriesOfTheBlock) {
  auto table = parseChoiceSpoilers(
      "var advOptions = { 1:[\"One\",\"a\",\"b\"],\n"
      "  02:[\"Two\"],\n"
      "  3:[\"Three\",\"c\"], };\n"
      "  4:[\"Four\",\"d\"],\n");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0], (DataRecord{{"choice number", "1"}, {"spoilers", "[\"a\",\"b\"]"}}));
  EXPECT_EQ(table[1], (DataRecord{{"choice number", "02"}, {"spoilers", "[]"}}));
}

TEST(ChoiceSpoilers, SkipsLinesThatDoNotFit) {
  const std::vector<std::string> skipped = {
      "5:[],",                       // an empty list
      "6:['single','quoted'],",      // not the notation
      "7:[1,2],",                    // numbers
      "8:[\"trailing\",],",          // a comma before the bracket
      "9: [\"space\",\"x\"],",       // a space before the bracket
      "10:[\"no comma\",\"x\"]",     // no comma after it
      "11:[\"a\",\"b\"], 12:[\"c\",\"d\"],",  // the longest match spans both lists
      "no entry at all",
  };
  std::string text = "var advOptions = {\n";
  for (const auto& l : skipped) text += l + "\n";
  text += "13:[\"kept\",\"x\"],\n};\n";
  EXPECT_EQ(choiceNumbers(parseChoiceSpoilers(text)), std::vector<std::string>{"13"});
  EXPECT_TRUE(parseChoiceSpoilers("<html>no script here</html>").empty());
}

TEST(PulverizeGroups, GroupsCollectTheirEntriesAndWorthlessGetsTheWorthlessIds) {
  auto groups = parsePulverizeGroups(
      "var worthless = {1:1, 2:2, 3:10,\n"
      "4:1,\n"
      "5:1});\n"
      "var groupList = {10:[1], 11:[0,1], 12:[ 1], 13:[7],\n"
      "14:[1],\n"
      "15:[1]}); // the end line is not read\n"
      "var groupNames = [\"Zero\", \"Worthless\", \"worthless\"];\n");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(vt::show(groups), "[(\"Zero\",[11]),(\"Worthless\",[10,14,1,3,4]),(\"worthless\",[])]");
}

TEST(PulverizeGroups, DigitsRunAcrossJoinedLinesAndNumbersAreCanonical) {
  auto groups = parsePulverizeGroups(
      "var worthless = {12\n"
      "3:1, 000:1\n"
      "});\n"
      "var groupList = {0045:[0\n"
      "0], 99999999999999999999999:[000]\n"
      "});\n"
      "var groupNames = [\"G\", \"Worthless\"];\n");
  EXPECT_EQ(vt::show(groups), "[(\"G\",[45,99999999999999999999999]),(\"Worthless\",[123,0])]");
}

TEST(PulverizeGroups, MissingBlocksGiveEmptyLists) {
  EXPECT_EQ(vt::show(parsePulverizeGroups("var groupNames = [\"A\", \"Worthless\"];")),
            "[(\"A\",[]),(\"Worthless\",[])]");
  EXPECT_EQ(vt::show(parsePulverizeGroups("var groupNames = [];")), "[]");
}

TEST(PulverizeGroups, FailuresLeaveThePreviousFile) {
  const std::vector<std::string> bad = {
      "no names line",
      "var groupNames = [\"A\"];\nvar groupNames = [\"B\"];",
      "var groupList = {1:[,2],\n});\nvar groupNames = [\"A\"];",
  };
  gamedata_testing::TempDir dir;
  dir.write("pulverize-groups", "[old]");
  gamedata_testing::FakeSources fake;
  OutputCapture out;
  for (const auto& text : bad) {
    EXPECT_THROW(parsePulverizeGroups(text), UserError) << text;
    fake.serve(gamedata_testing::mirror("67792.user.js"), text);
    EXPECT_THROW(cachePulverizeGroups(fake.sources(), dir.path()), UserError);
    EXPECT_EQ(dir.read("pulverize-groups"), "[old]");
  }
}

}  // namespace
}  // namespace brackwen
