/*
 * Runs the SQLite wrapper against real files in a temporary directory. The fixture points
 * BRACKWEN_DIRECTORY there and opens one database for each test; statements go through dbExec and
 * dbQuery with bound parameters, and rows come back as optional texts, where NULL is nullopt.
 * Failures are checked both as DbError and as printed lines.
 */
#include "zoz/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"

namespace brackwen {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestDatabase;

class Database : public ::testing::Test {
 protected:
  // Members are built in the order declared: the directory, then the variable that names it, then
  // the database opened below it. Another order would open the database somewhere else.
  TempDir tmp;
  ScopedEnv env{"BRACKWEN_DIRECTORY", tmp.path()};
  TestDatabase db{openDatabase("state", "test.sqlite3")};
};

TEST_F(Database, RowsComeBackAsOptionalTexts) {
  EXPECT_TRUE(testing_support::fileExists(tmp.path() + "/state/test.sqlite3"));
  DbRows rows = dbQuery(db, "SELECT 1, 'a', NULL, -12");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (DbRow{"1", "a", std::nullopt, "-12"}));
  EXPECT_EQ(dbQuery(db, "PRAGMA journal_mode")[0][0], "wal");
}

TEST_F(Database, ADirectoryRemovedMeanwhileIsMadeAgain) {
  { TestDatabase first{openDatabase("sqlite3 log", "a.sqlite3")}; }
  // The first database is closed by now, and its opening had made logs/raw. The second opening
  // must not rely on that directory still being there.
  std::filesystem::remove_all(tmp.path() + "/logs/raw");
  TestDatabase second{openDatabase("sqlite3 log", "b.sqlite3")};
  EXPECT_TRUE(testing_support::fileExists(tmp.path() + "/logs/raw/b.sqlite3"));
}

TEST_F(Database, ValuesAreBoundAndKeepEveryByte) {
  dbExec(db, "CREATE TABLE t (name TEXT NOT NULL, value TEXT, PRIMARY KEY(name))");
  // The length is given because the text holds a NUL: 24 characters, then the NUL and two bytes
  // that are not valid UTF-8, 27 in all.
  const std::string bytes("it's \"x\"; DROP TABLE t; \0\xe9\xff", 27);
  dbExec(db, "INSERT INTO t VALUES (?, ?)", {bytes, std::nullopt});
  dbExec(db, "INSERT INTO t VALUES (?, ?)", {"b", "2"});
  DbRows rows = dbQuery(db, "SELECT name, value FROM t ORDER BY name");
  ASSERT_EQ(rows.size(), 2u);
  // The name b sorts before the one starting with i, so the long name is in the second row.
  EXPECT_EQ(rows[1][0], bytes);
  EXPECT_EQ(rows[1][1], std::nullopt);
  EXPECT_EQ(dbQuery(db, "SELECT value FROM t WHERE name = ?", {"b"}), (DbRows{{"2"}}));
}

TEST_F(Database, AFailurePrintsTwoLinesAndLeavesTheHandleUsable) {
  dbExec(db, "CREATE TABLE t (name TEXT PRIMARY KEY)");
  dbExec(db, "INSERT INTO t VALUES ('a')");
  struct Case {
    std::string sql;
    DbParams params;
    std::string operation;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES ('a')", {}, "step"},         // a constraint
      {"SELECT ?", {"1", "2"}, "bind"},                    // more parameters than the statement has
      {"SELEKT 1", {}, "prepare"},
      {"SELECT 1.5", {}, "column read"},                    // REAL is not supported
  };
  for (const auto& c : cases) {
    OutputCapture out;
    EXPECT_THROW(dbExec(db, c.sql, c.params), DbError) << c.sql;
    auto lines = out.lines();
    ASSERT_EQ(lines.size(), 2u) << c.sql;
    EXPECT_EQ(lines[0].rfind("db exception: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.operation), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "  for query: " + c.sql);
  }
  // The one row from before the loop is still the only one, read through the same handle after
  // four failures.
  EXPECT_EQ(dbQuery(db, "SELECT count(*) FROM t"), (DbRows{{"1"}}));
}

TEST(SqlIdentifier, IsQuotedAndRefusesNul) {
  EXPECT_EQ(quoteSqlIdentifier("plain"), "\"plain\"");
  EXPECT_EQ(quoteSqlIdentifier("a \"b\" c"), "\"a \"\"b\"\" c\"");
  // With the length 3 the NUL is part of the name; without it the string would end after the a.
  EXPECT_THROW(quoteSqlIdentifier(std::string("a\0b", 3)), UserError);
}

}  // namespace
}  // namespace brackwen
