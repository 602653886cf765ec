#pragma once
// A database handle that a test opened itself, closed when it goes. The program
// keeps its handles for the life of the process; a test must not, or the leak
// checker reports every handle it opened.
#include <sqlite3.h>

namespace brackwen::testing_support {

class TestDatabase {
 public:
  explicit TestDatabase(sqlite3* db) : db_(db) {}
  ~TestDatabase() { sqlite3_close(db_); }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  operator sqlite3*() const { return db_; }  // NOLINT: used where the helpers take a handle

 private:
  sqlite3* db_;
};

}  // namespace brackwen::testing_support
