/*
 * Checks how semirare names are read from Java source text and when they are cached. A line scan
 * finds at most one name per line, and the parser collects the names in order. The scan is
 * compared with the regular expression it must agree with, over generated and hand-picked lines.
 * The caching step replaces its file only when a known encounter is among the names.
 */
#include "gamedata/semirares.hpp"

#include <gtest/gtest.h>

#include "gamedata_support.hpp"
#include "util/output.hpp"
#include "util/regex.hpp"

namespace brackwen {
namespace {

// Only spaces may pad an entry, and none before the comma. Escapes stay as written and duplicates
// are kept. The match is the longest on its line, so two entries on one line give a single name
// reaching from the first quote to the last fitting one.
TEST(Semirares, EntryPattern) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"{\"A\",SEMIRARE}", {"A"}},
      {"  x = {    \"A\",    SEMIRARE    }, // end", {"A"}},
      {"{ \"A\" , SEMIRARE }", {}},
      {"{\t\"A\", SEMIRARE }", {}},
      {"{ \"A\",\tSEMIRARE }", {}},
      {"{ \"A\", SEMIRARE\t}", {}},
      {"{ \"A\", semirare }", {}},
      {"{ \"A \\\"B\\\"\", SEMIRARE }", {"A \\\"B\\\""}},
      {"{ \"A\", SEMIRARE }, { \"B\", SEMIRARE }", {"A\", SEMIRARE }, { \"B"}},
      {"{ \"A\", SEMIRARE }\n{ \"A\", SEMIRARE }\r\n", {"A", "A"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseSemirares(text), want) << text;
}

// The scan gives what the pattern gives, on every text of up to six pieces
// and on lines made to mislead it.
TEST(Semirares, TheScanGivesWhatThePatternGives) {
  const Regex pattern("{ *\"(.*)\", *SEMIRARE *}");
  const std::vector<std::string> pieces = {"{", " ", "\"", ",", "SEMIRARE", "}", "x"};
  std::vector<std::string> lines{""};
  // Seven pieces over six rounds give 1 + 7 + 49 + ... + 117649 = 137257 lines, the empty one
  // included.
  for (size_t begin = 0, n = 0; n < 6; ++n) {
    size_t end = lines.size();
    for (size_t i = begin; i < end; ++i)
      for (const auto& p : pieces) lines.push_back(lines[i] + p);
    begin = end;
  }
  for (std::string awkward : {"{\"a\", SEMIRARE} {\"b\", SEMIRARE}", "{ x{ \"a\", SEMIRARE }", "{\"\", SEMIRARE}",
                              "{\", SEMIRARE}", "{ \"a\",SEMIRARESEMIRARE }", "{\"a\", SEMIRARE }\", SEMIRARE}",
                              "\", SEMIRARE} {\"a", "{{\"a\", SEMIRARE  }}", "{\"a\"\", SEMIRARE}"})
    lines.push_back(awkward);
  for (const auto& line : lines) {
    auto m = pattern.find(line);
    std::optional<std::string_view> want;
    // Here index 0 is the whole match and index 1 the name, both as offsets. An empty name is a
    // found empty view, which differs from no match.
    if (m) want = std::string_view(line).substr((*m)[1].first, (*m)[1].second - (*m)[1].first);
    ASSERT_EQ(findSemirareName(line), want) << vt::show(line);
  }
}

TEST(Semirares, WrittenOnlyWithTheTestEncounter) {
  gamedata_testing::TempDir dir;
  dir.write("semirares", "[\"old\"]");
  gamedata_testing::FakeSources fake;
  // The encounter is compared with its case, so this spelling does not count and the old file
  // stays.
  fake.serve(gamedata_testing::mirror("Quillmark.java"), "{ \"Other\", SEMIRARE }\n{ \"all the rave\", SEMIRARE }\n");
  {
    OutputCapture out;
    cacheSemirares(fake.sources(), dir.path());
    EXPECT_EQ(out.lines(), std::vector<std::string>{"Error parsing semirares!"});
    EXPECT_EQ(dir.read("semirares"), "[\"old\"]");
  }
  fake.serve(gamedata_testing::mirror("Quillmark.java"), "{ \"Other\", SEMIRARE }\n{ \"All The Rave\", SEMIRARE }\n");
  OutputCapture out;
  cacheSemirares(fake.sources(), dir.path());
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(dir.read("semirares"), "[\"Other\",\"All The Rave\"]");
}

}  // namespace
}  // namespace brackwen
