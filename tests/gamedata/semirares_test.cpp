#include "gamedata/semirares.hpp"

#include <gtest/gtest.h>

#include "gamedata_support.hpp"
#include "util/output.hpp"

namespace brackwen {
namespace {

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

TEST(Semirares, WrittenOnlyWithTheTestEncounter) {
  gamedata_testing::TempDir dir;
  dir.write("semirares", "[\"old\"]");
  gamedata_testing::FakeSources fake;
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
