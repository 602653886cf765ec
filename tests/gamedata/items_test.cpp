/*
 * Checks how the split fields of data-file lines become item names, consumption amounts and
 * recipes, and how those lists are joined into the item table. The line rules return no value for
 * a line that is to be skipped. The step tests then run the caching functions on fake sources and
 * a temporary directory. The item step refuses to write unless a certain item name is present,
 * while the recipe step writes whatever it parsed.
 */
#include "gamedata/items.hpp"

#include <gtest/gtest.h>

#include "gamedata_support.hpp"
#include "util/output.hpp"

namespace brackwen {
namespace {

using Fields = std::vector<std::string>;

// The id is field 0 and the name is field 3. Fields after that are ignored, but fewer than four
// skip the line, even when the id is good.
TEST(ItemLineRules, ItemNamesAndConsumption) {
  using Name = std::optional<std::pair<int64_t, std::string>>;
  EXPECT_EQ(itemNameLine({"17", "d", "t", "Name", "more"}), Name({17, "Name"}));
  // The prefix selects the base, so 0x10 is read as 16. An empty name is still a name.
  EXPECT_EQ(itemNameLine({"0x10", "", "", ""}), Name({16, ""}));
  EXPECT_EQ(itemNameLine({"-3", "", "", "Neg"}), Name({-3, "Neg"}));
  EXPECT_EQ(itemNameLine({"17", "d", "t"}), Name());
  EXPECT_EQ(itemNameLine({"17 ", "d", "t", "Name"}), Name());  // nothing may follow the number
  EXPECT_EQ(itemNameLine({"1.5", "d", "t", "Name"}), Name());
  EXPECT_EQ(itemNameLine({"", "d", "t", "Name"}), Name());

  using Amount = std::optional<std::pair<std::string, int64_t>>;
  // The name is lowered here because the item table looks amounts up by lower-cased name.
  EXPECT_EQ(consumptionLine({"MiXeD Case", "4", "x"}), Amount({"mixed case", 4}));
  EXPECT_EQ(consumptionLine({"n\xc9", "1"}), Amount({"n\xc9", 1}));  // only ASCII letters are lowered
  EXPECT_EQ(consumptionLine({"name"}), Amount());
  // A carriage return left on the amount makes it no number, so the line is skipped.
  EXPECT_EQ(consumptionLine({"name", "4\r"}), Amount());
  EXPECT_EQ(consumptionLine({"name", "four"}), Amount());
}

// A cocktail takes any number of ingredients, none included, and numbers them from 1. A still
// takes exactly one, so a further field skips the line even when it is empty. The type word is
// matched with its case.
TEST(ItemLineRules, Recipes) {
  struct Case {
    Fields fields;
    std::string want;  // the shown recipe; empty: skipped
  };
  // Values are escaped twice in the expected text: once when the ingredient is stored as a quoted
  // string, and again when vt::show prints the record.
  const std::vector<Case> cases = {
      {{"P", "ACOCK", "a", "b"},
       R"(("P",[("type","cocktailcrafting"),("ingredients","[(1,\"a\"),(2,\"b\")]")]))"},
      {{"P", "SCOCK"}, R"(("P",[("type","cocktailcrafting"),("ingredients","[]")]))"},
      {{"P", "MIX", "a", ""}, R"(("P",[("type","cocktailcrafting"),("ingredients","[(1,\"a\"),(2,\"\")]")]))"},
      {{"P", "MSTILL", "g\"\\"}, R"(("P",[("type","still"),("ingredient","\"g\\\"\\\\\"")]))"},
      {{"P", "BSTILL", ""}, R"(("P",[("type","still"),("ingredient","\"\"")]))"},
      {{"P", "MSTILL", "g", ""}, ""},
      {{"P", "BSTILL"}, ""},
      {{"P", "acock", "a"}, ""},
      {{"P", "COOK", "a", "b"}, ""},
      {{"P"}, ""},
  };
  for (const auto& c : cases) {
    auto r = recipeLine(c.fields);
    EXPECT_EQ(r ? vt::show(*r) : "", c.want) << vt::show(c.fields);
  }
}

// The first amount for a name wins, so Pie gets 3 and not 9. Rows are neither merged by name nor
// by id: both Ale rows get drunkenness 2, and id 1 appears twice. An amount that is not listed
// leaves its key out of the record.
TEST(ItemTable, JoinsTheConsumptionListsByLowerCasedName) {
  ItemNameList names = {{1, "Pie"}, {2, "Ale"}, {3, "Pill"}, {4, "Ale"}, {1, "Other"}};
  ConsumptionList fullness = {{"pie", 3}, {"pie", 9}};
  ConsumptionList drunk = {{"ale", 2}, {"pill", 1}};
  ConsumptionList spleen = {{"pill", 4}};
  auto table = buildItemTable(names, fullness, drunk, spleen);
  EXPECT_EQ(vt::show(table),
            "[[(\"name\",\"Pie\"),(\"id\",\"1\"),(\"fullness\",\"3\")],"
            "[(\"name\",\"Ale\"),(\"id\",\"2\"),(\"drunkenness\",\"2\")],"
            "[(\"name\",\"Pill\"),(\"id\",\"3\"),(\"drunkenness\",\"1\"),(\"spleen\",\"4\")],"
            "[(\"name\",\"Ale\"),(\"id\",\"4\"),(\"drunkenness\",\"2\")],"
            "[(\"name\",\"Other\"),(\"id\",\"1\")]]");
}

// Each test gets a fresh directory and an empty source table, so an address it does not serve
// fails as unreachable.
class ItemStep : public ::testing::Test {
 protected:
  void serve(const std::string& file, const std::string& text) { fake.serve(gamedata_testing::mirror(file), text); }
  gamedata_testing::TempDir dir;
  gamedata_testing::FakeSources fake;
};

TEST_F(ItemStep, WithoutTheBlueprintsTheReportIsPrintedAndTheOldFileStays) {
  dir.write("items", "[old]");
  // One line that yields no amount is enough for a list to be accepted; a file with no lines fails
  // the step.
  serve("fullness.txt", "h\n");
  serve("inebriety.txt", "h\n");
  serve("spleenhit.txt", "h\n");
  OutputCapture out;
  // The list is not empty, yet this lower-case name does not satisfy the check, so the report
  // prints the one-row table.
  cacheItems(fake.sources(), dir.path(), {{5, "orcish frat house blueprints"}});
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             "  ---   ", "Error parsing item names!", "  ---   ", "  1 items, data:",
                             "      [[(\"name\",\"orcish frat house blueprints\"),(\"id\",\"5\")]]", "  ---   ",
                             "Error parsing item names!", "  ---   "}));
  EXPECT_EQ(dir.read("items"), "[old]");

  out.clear();
  cacheItems(fake.sources(), dir.path(), {});
  EXPECT_EQ(out.lines()[3], "  0 items, data:");
  EXPECT_EQ(out.lines()[4], "      []");
}

TEST_F(ItemStep, AConsumptionFileWithoutLinesFailsTheStep) {
  dir.write("items", "[old]");
  serve("fullness.txt", "h\n");
  serve("inebriety.txt", "");
  serve("spleenhit.txt", "h\n");
  OutputCapture out;
  try {
    // The required name is present, so the empty inebriety list is what stops the step.
    cacheItems(fake.sources(), dir.path(), {{1, std::string(kBlueprintsTestName)}});
    ADD_FAILURE() << "an empty file was taken for data";
  } catch (const UserError& e) {
    EXPECT_NE(std::string(e.what()).find("inebriety.txt"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dir.read("items"), "[old]");
  // It stopped there: the spleen file was never asked for.
  for (const auto& url : fake.requested()) EXPECT_EQ(url.find("spleenhit"), std::string::npos);
}

// Unlike the item step, no known entry is looked for: a page without recipes gives an empty list,
// and that is written.
TEST_F(ItemStep, RecipesAreWrittenWhateverTheyHold) {
  serve("concoctions.txt", "<html>an error page served with 200</html>");
  cacheRecipes(fake.sources(), dir.path());
  EXPECT_EQ(dir.read("recipes"), "[]");
}

}  // namespace
}  // namespace brackwen
