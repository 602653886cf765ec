#pragma once
// All SQL goes through these helpers. Values cross as optional texts: bound as
// TEXT or NULL, read back as text (integers in decimal) or none.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brackwen {

using DbValue = std::optional<std::string>;
using DbParams = std::vector<DbValue>;
using DbRow = std::vector<DbValue>;
using DbRows = std::vector<DbRow>;

// Names the operation, the SQLite result code and SQLite's own message.
class DbError : public std::runtime_error {
 public:
  DbError(const std::string& text, int code) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Opens (creating when missing) getFilePath(kind, fileName), read-write, in WAL
// mode with synchronous=NORMAL. Handles stay open for the life of the process.
// pageSize, when not 0, is the page size a database created now gets (an
// existing one keeps its own).
sqlite3* openDatabase(std::string_view kind, std::string_view fileName, int pageSize = 0);
// The same for a path as it stands (tests, tools).
sqlite3* openDatabasePath(const std::string& path, int pageSize = 0);

// Runs one statement with its parameters bound in order and returns its rows.
// A failure prints "db exception: " + text and "  for query: " + sql, then is raised.
DbRows dbQuery(sqlite3* db, std::string_view sql, const DbParams& params = {});
void dbExec(sqlite3* db, std::string_view sql, const DbParams& params = {});
// The same without the two lines: for callers that report failures themselves
// (writes that fail alike again and again, on a full disk).
DbRows dbQueryQuiet(sqlite3* db, std::string_view sql, const DbParams& params = {});
void dbExecQuiet(sqlite3* db, std::string_view sql, const DbParams& params = {});

// A statement prepared once and run any number of times (the writes of one
// batch to one table); each run binds, steps to the end and resets. Failures
// raise as dbQueryQuiet's do. Used by one thread at a time, on its database's
// connection, and gone before the connection.
class DbStatement {
 public:
  DbStatement(sqlite3* db, std::string_view sql);
  ~DbStatement();
  DbStatement(const DbStatement&) = delete;
  DbStatement& operator=(const DbStatement&) = delete;
  DbRows run(const DbParams& params = {});

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The text as an SQL identifier: in double quotes, inner quotes doubled.
// Refuses a name holding NUL, which SQLite would cut.
std::string quoteSqlIdentifier(std::string_view name);

}  // namespace brackwen
