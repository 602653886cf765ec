#include "zoz/database.hpp"

#include <sqlite3.h>

#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/util.hpp"

namespace brackwen {

namespace {

[[noreturn]] void fail(sqlite3* db, const char* operation, int rc, const char* detail = nullptr) {
  std::string text = std::string("sqlite3 ") + operation + " failed (" + sqlite3_errstr(rc) + ", code " +
                     std::to_string(rc) + ")";
  if (detail) {
    text += ": " + std::string(detail);
  } else if (db) {
    const char* msg = sqlite3_errmsg(db);
    if (msg && *msg) text += ": " + std::string(msg);
  }
  throw DbError(text, rc);
}

}  // namespace

sqlite3* openDatabasePath(const std::string& path, int pageSize) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string text = std::string("sqlite3 open failed (") + sqlite3_errstr(rc) + ", code " + std::to_string(rc) +
                       "): " + (db ? sqlite3_errmsg(db) : "") + ": " + path;
    sqlite3_close(db);
    throw DbError(text, rc);
  }
  sqlite3_busy_timeout(db, 5000);
  try {
    // Before the switch to WAL, which writes the header of a new file.
    if (pageSize > 0) dbExec(db, "PRAGMA page_size=" + std::to_string(pageSize));
    // WAL with synchronous=NORMAL survives a crash of the program and costs far
    // less per write than the default journal.
    dbExec(db, "PRAGMA journal_mode=WAL");
    dbExec(db, "PRAGMA synchronous=NORMAL");
  } catch (...) {
    // A file that is no database opens and fails here: the handle goes with it.
    sqlite3_close(db);
    throw;
  }
  return db;
}

sqlite3* openDatabase(std::string_view kind, std::string_view fileName, int pageSize) {
  try {
    return openDatabasePath(getFilePath(kind, fileName), pageSize);
  } catch (const DbError& e) {
    if (e.code() != SQLITE_CANTOPEN) throw;
    // The directory may have gone since it was made: looked for again, once.
    forgetKnownDirectories();
    return openDatabasePath(getFilePath(kind, fileName), pageSize);
  }
}

DbStatement::DbStatement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    fail(db, "prepare", rc);
  }
}

DbStatement::~DbStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

DbRows DbStatement::run(const DbParams& params) {
  if (!stmt_) return {};  // an empty statement
  sqlite3* db = db_;
  sqlite3_stmt* stmt = stmt_;
  // Ready for the next run however this one ends; no bound text is kept.
  struct Reset {
    sqlite3_stmt* stmt;
    ~Reset() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  } reset{stmt};
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<int>(params.size()) > expected)
    fail(db, "bind", SQLITE_RANGE, "more parameters than the statement takes");
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    // The texts outlive the run, which resets the statement before it
    // returns: SQLite need not copy them (a page text is tens of KB).
    int rc = params[i] ? sqlite3_bind_text(stmt, idx, params[i]->data(), static_cast<int>(params[i]->size()),
                                           SQLITE_STATIC)
                       : sqlite3_bind_null(stmt, idx);
    if (rc != SQLITE_OK) fail(db, "bind", rc);
  }
  DbRows rows;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(db, "step", rc);
    int n = sqlite3_column_count(stmt);
    DbRow row;
    row.reserve(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL: row.emplace_back(std::nullopt); break;
        case SQLITE_INTEGER: row.emplace_back(std::to_string(sqlite3_column_int64(stmt, c))); break;
        case SQLITE_TEXT: {
          const unsigned char* t = sqlite3_column_text(stmt, c);
          int len = sqlite3_column_bytes(stmt, c);
          row.emplace_back(std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(len)));
          break;
        }
        default: fail(db, "column read", SQLITE_MISMATCH, "REAL and BLOB columns are not supported");
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

DbRows dbQueryQuiet(sqlite3* db, std::string_view sql, const DbParams& params) {
  return DbStatement(db, sql).run(params);
}

DbRows dbQuery(sqlite3* db, std::string_view sql, const DbParams& params) {
  try {
    return dbQueryQuiet(db, sql, params);
  } catch (const std::exception& e) {
    printLines({"db exception: " + std::string(e.what()), "  for query: " + std::string(sql)});
    throw;
  }
}

void dbExec(sqlite3* db, std::string_view sql, const DbParams& params) { dbQuery(db, sql, params); }
void dbExecQuiet(sqlite3* db, std::string_view sql, const DbParams& params) { dbQueryQuiet(db, sql, params); }

std::string quoteSqlIdentifier(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) throw UserError("refusing an SQL name that holds NUL");
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace brackwen
