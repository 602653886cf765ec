// The sessions database at start-up: a file that cannot serve is named, with
// the reason, in the failure that ends the start.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "proxy/database_registry.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "util/output.hpp"
#include "zoz/database.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(SessionsDatabase, AFileThatCannotServeIsNamedWithTheReason) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> spoil;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"not a database", [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); },
       "file is not a database"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "unable to open database file"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ScopedEnv env("BRACKWEN_DIRECTORY", tmp.path());
    const std::string path = getFilePath("state", "sessions.sqlite3");
    c.spoil(path);
    OutputCapture out;  // the failing statement's own "db exception: " lines
    try {
      testing_support::TestDatabase db{openSessionsDatabase()};
      ADD_FAILURE() << c.name;
    } catch (const DbError& e) {
      std::string text = e.what();
      EXPECT_EQ(text.rfind("cannot use the sessions database " + path + ": ", 0), 0u) << c.name << ": " << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
    }
  }
}

}  // namespace
}  // namespace brackwen
