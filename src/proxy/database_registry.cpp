#include "proxy/database_registry.hpp"

#include <sqlite3.h>

#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/output.hpp"
#include "util/spawn.hpp"
#include "zoz/database.hpp"
#include "zoz/platform.hpp"
#include "zoz/util.hpp"

namespace brackwen {

DatabaseRegistry::DatabaseRegistry(std::string kind, std::string label, std::optional<std::string> createSql,
                                   int pageSize)
    : kind_(std::move(kind)), label_(std::move(label)), createSql_(std::move(createSql)), pageSize_(pageSize) {}

struct DatabaseRegistry::WriteRun {
  std::mutex mutex;
  std::vector<DbAction> writes;
  bool taken = false;  // its first action has run: a later write starts a new run
};

namespace {

constexpr size_t kBurstWrites = 16;
constexpr std::chrono::milliseconds kGiveBackInterval{1000};

void runReporting(const DbAction& action, sqlite3* db) {
  // A failing action neither stops the worker nor keeps a waiter waiting:
  // actions with results hand their failure over themselves.
  try {
    action(db);
  } catch (const std::exception& e) {
    printLine(std::string("database action failed: ") + e.what());
  } catch (...) {
    printLine("database action failed: unknown failure");
  }
}

}  // namespace

DatabaseRegistry::Queue& DatabaseRegistry::queueFor(const std::string& fileName) {
  auto it = queues_.find(fileName);
  if (it != queues_.end()) return it->second;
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
  auto chan = util::Channel<DbAction>::make();
  util::spawn([db, chan] {
    for (;;) runReporting(chan->read(), db);
  });
  return queues_.emplace(fileName, Queue{chan, nullptr}).first->second;
}

void DatabaseRegistry::queue(const std::string& fileName, DbAction action) {
  std::lock_guard lock(mutex_);
  Queue& q = queueFor(fileName);
  q.open = nullptr;
  q.chan->write(std::move(action));
}

void DatabaseRegistry::queueWrite(const std::string& fileName, DbAction write) {
  std::lock_guard lock(mutex_);
  Queue& q = queueFor(fileName);
  if (q.open) {
    std::lock_guard joining(q.open->mutex);
    // Its action is queued and has not run yet: it will do this write too.
    if (!q.open->taken) return q.open->writes.push_back(std::move(write));
  }
  auto run = std::make_shared<WriteRun>();
  run->writes.push_back(std::move(write));
  q.open = run;
  q.chan->write([run](sqlite3* db) {
    std::vector<DbAction> writes;
    {
      std::lock_guard taking(run->mutex);
      run->taken = true;
      writes.swap(run->writes);
    }
    if (writes.size() == 1) return writes.front()(db);
    try {
      dbExec(db, "BEGIN");
      for (const auto& w : writes) w(db);
      dbExec(db, "COMMIT");
    } catch (...) {
      // A failure may have undone the whole transaction: each write again on
      // its own, as it would have run alone.
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      for (const auto& w : writes) runReporting(w, db);
    }
    // A long run waited here: a burst of pages (scripts fetching in the
    // background), whose texts go now.
    size_t waited = writes.size();
    writes = {};
    if (waited >= kBurstWrites) giveBackFreeMemory(kGiveBackInterval);
  });
}

size_t DatabaseRegistry::openCount() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

bool DatabaseRegistry::flush(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<util::Channel<DbAction>>> chans;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, q] : queues_) {
      q.open = nullptr;
      chans.push_back(q.chan);
    }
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
    logDatabases->queueWrite(logDatabaseName(getApiInfo(ref)), std::move(action));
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
