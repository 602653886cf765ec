#include "proxy/database_registry.hpp"

#include <sqlite3.h>

#include <future>
#include <vector>

#include "util/output.hpp"
#include "util/spawn.hpp"
#include "zoz/database.hpp"
#include "zoz/util.hpp"

namespace brackwen {

DatabaseRegistry::DatabaseRegistry(std::string kind, std::string label, std::optional<std::string> createSql,
                                   int pageSize)
    : kind_(std::move(kind)), label_(std::move(label)), createSql_(std::move(createSql)), pageSize_(pageSize) {}

void DatabaseRegistry::queue(const std::string& fileName, DbAction action) {
  std::shared_ptr<util::Channel<DbAction>> chan;
  {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(fileName);
    if (it != queues_.end()) {
      chan = it->second;
    } else {
      // The name comes from the game server: refuse it before anything is printed or opened.
      checkFileName(fileName);
      printLine(label_ + fileName);
      sqlite3* db = openDatabase(kind_, fileName, pageSize_);
      if (createSql_) {
        try {
          dbExec(db, *createSql_);
        } catch (...) {
          // Not kept: the next use opens it afresh.
          sqlite3_close_v2(db);
          throw;
        }
      }
      chan = util::Channel<DbAction>::make();
      util::spawn([db, chan] {
        for (;;) {
          DbAction next = chan->read();
          // A failing action neither stops the worker nor keeps a waiter waiting:
          // actions with results hand their failure over themselves.
          try {
            next(db);
          } catch (const std::exception& e) {
            printLine(std::string("database action failed: ") + e.what());
          } catch (...) {
            printLine("database action failed: unknown failure");
          }
        }
      });
      queues_.emplace(fileName, chan);
    }
  }
  chan->write(std::move(action));
}

size_t DatabaseRegistry::openCount() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

bool DatabaseRegistry::flush(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<util::Channel<DbAction>>> chans;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, chan] : queues_) chans.push_back(chan);
  }
  std::vector<std::future<void>> done;
  for (const auto& chan : chans) {
    auto reached = std::make_shared<std::promise<void>>();
    done.push_back(reached->get_future());
    chan->write([reached](sqlite3*) { reached->set_value(); });
  }
  for (auto& f : done)
    if (f.wait_until(deadline) != std::future_status::ready) return false;
  return true;
}

std::string logDatabaseName(const ApiInfo& info) {
  return info.name() + "-" + std::to_string(info.ascensions()) + ".ascension-log.sqlite3";
}

std::string stateDatabaseName(const ApiInfo& info) { return "character-" + info.name() + ".state.sqlite3"; }

std::function<void(const RefType&, DbAction)> makeGetLogDb(std::shared_ptr<DatabaseRegistry> logDatabases) {
  return [logDatabases](const RefType& ref, DbAction action) {
    logDatabases->queue(logDatabaseName(getApiInfo(ref)), std::move(action));
  };
}

std::function<void(const RefType&, DbAction)> makeGetStateDb(std::shared_ptr<DatabaseRegistry> stateDatabases) {
  return [stateDatabases](const RefType& ref, DbAction action) {
    stateDatabases->queue(stateDatabaseName(getApiInfo(ref)), std::move(action));
  };
}

sqlite3* openSessionsDatabase() {
  // A directory that cannot be made is named by getDirectory's own failure.
  std::string path = getFilePath("state", "sessions.sqlite3");
  sqlite3* db = nullptr;
  try {
    db = openDatabase("state", "sessions.sqlite3");
    dbExec(db, kSessionsTableSql);
  } catch (const DbError& e) {
    // SQLite names neither the file nor, for a damaged one, that it is the
    // sessions database: start-up says both.
    if (db) sqlite3_close(db);
    throw DbError("cannot use the sessions database " + path + ": " + e.what(), e.code());
  }
  return db;
}

std::function<void(const std::string&, const Uri&, const std::string&, int64_t)> makeRegisterSession(sqlite3* db) {
  return [db](const std::string& sessionId, const Uri& base, const std::string& name, int64_t ascensions) {
    dbExec(db,
           "INSERT INTO sessions (sessionid, timestamp, serverurl, charactername, ascension) "
           "VALUES(?, datetime('now'), ?, ?, ?);",
           {sessionId, vt::show(base), name, std::to_string(ascensions)});
  };
}

}  // namespace brackwen
