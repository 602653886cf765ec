/*
 * Checks the readers of two userscript tables, choice spoilers and pulverize groups. Each reader
 * first cuts marked blocks out of the script's lines and then scans them for entries, skipping
 * those that do not fit and throwing on some malformed input. The tests go from the block cutter
 * through whole tables, number limits and the caching step. The last part compares each text scan
 * with the regular expression that defines its result.
 */
#include "gamedata/spoilers.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "gamedata_support.hpp"
#include "util/output.hpp"

namespace brackwen {
namespace {

using Lines = std::vector<std::string>;

// Only the first block is taken. The start line is itself tested for the end, so a line with both
// marks gives an empty block, and a block without an end runs to the last line.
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

// The choice number is the first pair of each record.
std::vector<std::string> choiceNumbers(const std::vector<DataRecord>& table) {
  std::vector<std::string> out;
  for (const auto& r : table) out.push_back(r[0].second);
  return out;
}

// Entry 1 shares the start line and is read, while entry 3 shares the end line and is not. The
// first string of each list is the title, which is dropped; the rest become the spoilers. The
// number stays text, so 02 keeps its zero.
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

// The first number is one above the largest signed 64-bit value and is skipped. The second is that
// largest value, and its leading zeros neither count against it nor get removed.
TEST(ChoiceSpoilers, ChoiceNumbersThatDoNotFitAreSkipped) {
  auto table = parseChoiceSpoilers(
      "var advOptions = {\n"
      "9223372036854775808:[\"big\",\"x\"],\n"
      "0009223372036854775807:[\"most\",\"y\"],\n"
      "};\n");
  EXPECT_EQ(choiceNumbers(table), std::vector<std::string>{"0009223372036854775807"});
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
  // Entry 13 comes last, which shows that the skipped lines did not end the block early.
  EXPECT_EQ(choiceNumbers(parseChoiceSpoilers(text)), std::vector<std::string>{"13"});
  EXPECT_TRUE(parseChoiceSpoilers("<html>no script here</html>").empty());
}

TEST(PulverizeGroups, GroupsCollectTheirEntriesAndWorthlessGetsTheWorthlessIds) {
  // The worthless ids are 1, 3 and 4: the scan looks for a number followed by ":1", so 3:10 counts
  // and 2:2 does not. In the group list the first number in the brackets is an index into the
  // names, so 11 goes to "Zero", and 10 and 14 to "Worthless". Index 7 has no name, and 12 has a
  // space where the digit must be. Only the exact spelling "Worthless" gets the extra ids, after
  // its own entries.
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
  // The lines of a block are joined without a separator, so "12" and "3:1" give id 123, and "[0"
  // and "0]" give group 00, which is 0. Numbers are written without leading zeros, hence 45 for
  // 0045.
  auto groups = parsePulverizeGroups(
      "var worthless = {12\n"
      "3:1, 000:1\n"
      "});\n"
      "var groupList = {0045:[0\n"
      "0], 9223372036854775807:[000]\n"
      "});\n"
      "var groupNames = [\"G\", \"Worthless\"];\n");
  EXPECT_EQ(vt::show(groups), "[(\"G\",[45,9223372036854775807]),(\"Worthless\",[123,0])]");
}

// The readers of the cache file take ids as 64-bit integers: an entry whose
// number does not fit is left out when the file is written.
TEST(PulverizeGroups, NumbersThatDoNotFitAreSkipped) {
  // Id 8 names group 18446744073709551616, which is 2 to the power 64. It must be skipped and not
  // wrap round to group 0. Entry 9 is kept, because only the first number in its brackets is read.
  auto groups = parsePulverizeGroups(
      "var worthless = {9223372036854775808:1, 5:1, 0009223372036854775807:1, 99999999999999999999\n"
      "9:1, 6:1\n"
      "});\n"
      "var groupList = {9223372036854775808:[0], 7:[0], 8:[18446744073709551616], 9:[0,99999999999999999999]\n"
      "});\n"
      "var groupNames = [\"G\", \"Worthless\"];\n");
  EXPECT_EQ(vt::show(groups), "[(\"G\",[7,9]),(\"Worthless\",[5,9223372036854775807,6])]");
  // An entry without a group number still fails, whatever its id.
  EXPECT_THROW(parsePulverizeGroups("var groupList = {99999999999999999999:[,1]\n});\nvar groupNames = [];"),
               UserError);
}

TEST(PulverizeGroups, TheTableIsBounded) {
  std::string worthless = "var worthless = {";
  // Each name "Worthless" receives a full copy of these 2048 ids, so the table grows by 2048 with
  // each name.
  for (int i = 0; i < 2048; ++i) worthless += std::to_string(i) + ":1,";
  std::string names = "var groupNames = [";
  for (size_t i = 0; i < kMaxPulverizeIds / 2048; ++i) names += "\"Worthless\",";
  // The copies may fill the table up to the limit, and one more name goes over it. The comma left
  // before the bracket does no harm, since only the quoted names are scanned for.
  EXPECT_EQ(parsePulverizeGroups(worthless + "\n});\n" + names + "];\n").size(), kMaxPulverizeIds / 2048);
  EXPECT_THROW(parsePulverizeGroups(worthless + "\n});\n" + names + "\"Worthless\"];\n"), UserError);
  // The worthless ids alone, before any name asks for them.
  std::string many = "var worthless = {";
  // The loop runs one past the limit. Repeated ids count each time, and the empty name list shows
  // that the error comes from gathering alone.
  for (size_t i = 0; i <= kMaxPulverizeIds; ++i) many += "1:1,";
  EXPECT_THROW(parsePulverizeGroups(many + "\n});\nvar groupNames = [];\n"), UserError);
}

// The names line alone is required. Even an empty list of names is valid and gives an empty table.
TEST(PulverizeGroups, MissingBlocksGiveEmptyLists) {
  EXPECT_EQ(vt::show(parsePulverizeGroups("var groupNames = [\"A\", \"Worthless\"];")),
            "[(\"A\",[]),(\"Worthless\",[])]");
  EXPECT_EQ(vt::show(parsePulverizeGroups("var groupNames = [];")), "[]");
}

// The names line must occur exactly once, and an entry must have a number right after its bracket.
// The same text is given to the parser and to the caching step, so the error is seen to reach the
// caller before the file is touched.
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

// ---- the scans against the patterns they replace ----

using Groups = std::vector<std::vector<std::string>>;

// Gives single views the shape of matches with one group, so both sides compare directly.
Groups viewsAsGroups(const std::vector<std::string_view>& views) {
  Groups out;
  for (auto v : views) out.push_back({std::string(v)});
  return out;
}

Groups pairAsGroups(const std::optional<std::pair<std::string_view, std::string_view>>& p) {
  // No pair means no match, which the pattern side shows as an empty list.
  if (!p) return {};
  return {{std::string(p->first), std::string(p->second)}};
}

// The first match of the pattern, as its groups.
Groups firstMatch(const Regex& pattern, std::string_view text) {
  auto all = pattern.allMatches(text);
  // An empty result is left alone; resizing it to 1 would invent a match without groups.
  if (all.size() > 1) all.resize(1);
  return all;
}

// Every text of up to `length` symbols, each symbol one of `symbols`.
std::vector<std::string> everyText(const std::vector<std::string>& symbols, size_t length) {
  // The symbols "a" and "b" with length 2 give "", a, b, aa, ab, ba, bb: each round extends only
  // the texts of the round before.
  std::vector<std::string> out{""};
  for (size_t begin = 0, n = 0; n < length; ++n) {
    size_t end = out.size();
    for (size_t i = begin; i < end; ++i)
      for (const auto& s : symbols) out.push_back(out[i] + s);
    begin = end;
  }
  return out;
}

// One scan and its pattern. The lambda turns the scan's own return type into groups, which lets a
// single loop check scans of different shapes.
struct ScanCheck {
  const char* pattern;
  std::function<Groups(std::string_view)> scan;
  bool allMatches;  // every match (else the first only)
  std::vector<std::string> symbols;
  std::vector<std::string> awkward;
};

TEST(DataFileScans, GiveWhatTheirPatternsGive) {
  // The short symbol sets make near misses frequent, and the awkward texts add what they lack,
  // such as newlines and several entries in a row. The text with a zero byte is built with its
  // length of 6, as a plain literal would end at that byte.
  const std::vector<ScanCheck> checks = {
      {"([0-9]+):(\\[.*\\]),",
       [](std::string_view t) { return pairAsGroups(findChoiceEntry(t)); },
       false,
       {"1", "2", ":", "[", "]", ",", "x"},
       {"12:[\"a\"],", "a1:[b],c", "1:[],", "1:[,", "1:[]],", "1:[x],2:[y],", "x1:2:[a],", "1:2:[a],", "12:[", "],1:[",
        "1:[a]1:[b],", "1:[\n],", "1:[\"a\",\"b\"], 12:[\"c\",\"d\"],", ":[1],", "0000:[],,", "1:[],]", "1:[]],1:",
        std::string("1:[\0],", 6)}},
      {"([0-9]+):1",
       [](std::string_view t) { return viewsAsGroups(worthlessIdDigits(t)); },
       true,
       {"1", "2", ":", "x"},
       {"12:1, 3:10, 4:2, 5:1", "5:123:1", "1:1:1:1", "12\n3:1", "123:", "3:11:1", ":1", "9:1x", "1:", "00:1"}},
      {"([0-9]+:\\[[0-9,]+\\])",
       [](std::string_view t) { return viewsAsGroups(groupEntryTexts(t)); },
       true,
       {"1", ":", "[", "]", ","},
       {"10:[1], 11:[0,1], 12:[ 1], 13:[7]", "1:[2:[3,4]", "1:[,]", "1:[]", "1:[1,1:[2]", "1:[1]]2:[3]", "1:[1][2]",
        "1:[1]1:[2]", "12:[0\n0]", ":[1]", "1:[1,2,]"}},
      {"([0-9]+):\\[([0-9]+)",
       [](std::string_view t) { return pairAsGroups(groupEntryParts(t)); },
       false,
       {"1", ":", "[", ",", "]"},
       {"1:[,2]", "12:[34,5]", "1:[,2:[3]", "1:[", "1:[x", "x12:[3"}},
      {"\"([^\"]+)\"",
       [](std::string_view t) { return viewsAsGroups(quotedNames(t)); },
       true,
       {"\"", "a", " ", ","},
       {"[\"A\", \"Worthless\", \"\"]", "\"\"a\"", "\"a\"\"b\"", "\"", "\"\"\"", "\"a", "x\"a\"x\"b"}},
  };
  for (const auto& c : checks) {
    const Regex pattern(c.pattern);
    std::vector<std::string> texts = everyText(c.symbols, 6);
    texts.insert(texts.end(), c.awkward.begin(), c.awkward.end());
    for (const auto& t : texts) {
      // A scan that stops at its first hit must be compared with the first match only, otherwise a
      // text with two entries would look like a difference.
      Groups want = c.allMatches ? pattern.allMatches(t) : firstMatch(pattern, t);
      ASSERT_EQ(c.scan(t), want) << c.pattern << " on " << vt::show(t);
    }
  }
}

}  // namespace
}  // namespace brackwen
