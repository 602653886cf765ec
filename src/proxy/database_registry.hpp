#pragma once
// The databases the server keeps open for the life of the process: the sessions
// database, and one state database per character and one page-load log
// database per character and ascension, each opened on first use with a worker
// thread of its own that alone uses its handle.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/channel.hpp"
#include "util/waiting.hpp"
#include "zoz/api.hpp"
#include "zoz/util_types.hpp"

struct sqlite3;

namespace brackwen {

inline constexpr const char* kSessionsTableSql =
    "CREATE TABLE IF NOT EXISTS sessions(sessionid TEXT, timestamp TEXT, serverurl TEXT, charactername TEXT, "
    "ascension INTEGER, PRIMARY KEY(sessionid));";

// One kind of database: a map from file name to the queue of its open database.
class DatabaseRegistry {
 public:
  // kind: the directory kind; label: the start of the line printed on opening
  // ("opening log db: "); createSql: run once right after opening, if any;
  // pageSize: of the databases it creates (0: SQLite's default).
  DatabaseRegistry(std::string kind, std::string label, std::optional<std::string> createSql, int pageSize = 0);

  // Finds or opens the database and queues the action; returns once it is queued.
  // An open failure goes to the caller and the next use tries again.
  void queue(const std::string& fileName, DbAction action);
  // queue for a write that may run again alone (a plain INSERT): writes that
  // stand next to each other in the database's queue are done in one
  // transaction by the first of them to run, and the later ones find theirs
  // done; any other action closes the run. A commit costs a database far more
  // than a row: one each would let a script's background pages outrun their
  // log, whose queue would then hold every page it had not written yet. When
  // the transaction fails, each of its writes runs again on its own, so that
  // each lands or fails as it would alone.
  void queueWrite(const std::string& fileName, DbAction write);

  // How many databases are open (for tests).
  size_t openCount() const;

  // Waits, at most until the deadline, for every action queued so far on every
  // open database to have run. False when the deadline came first.
  bool flush(std::chrono::steady_clock::time_point deadline);

 private:
  std::string kind_, label_;
  std::optional<std::string> createSql_;
  int pageSize_ = 0;
  struct WriteRun;
  struct Queue {
    std::shared_ptr<util::Channel<DbAction>> chan;
    std::shared_ptr<WriteRun> open;  // the run a new write joins
  };
  // With mutex_ held: the database's queue, opened when there is none.
  Queue& queueFor(const std::string& fileName);

  mutable std::mutex mutex_;
  std::map<std::string, Queue> queues_;
};

std::string logDatabaseName(const ApiInfo& info);    // name-<ascensions>.ascension-log.sqlite3
std::string stateDatabaseName(const ApiInfo& info);  // character-<name>.state.sqlite3

// The getlogdb / getstatedb of a session record: the character's database from
// the ref's status, then the action queued on it. A getlogdb action is a write
// (queueWrite): the page-load rows.
std::function<void(const RefType&, DbAction)> makeGetLogDb(std::shared_ptr<DatabaseRegistry> logDatabases);
std::function<void(const RefType&, DbAction)> makeGetStateDb(std::shared_ptr<DatabaseRegistry> stateDatabases);

// An action around fn whose result (or failure) the returned waiting action
// gives: the way a caller that needs rows waits for them.
template <class T>
std::pair<DbAction, util::Waiting<T>> actionWithResult(std::function<T(sqlite3*)> fn) {
  auto promise = std::make_shared<std::promise<T>>();
  util::Waiting<T> waiting(promise->get_future());
  DbAction action = [promise, fn = std::move(fn)](sqlite3* db) { util::fulfil(*promise, [&] { return fn(db); }); };
  return {std::move(action), waiting};
}

// Opens "sessions.sqlite3" under "state" and creates its table.
sqlite3* openSessionsDatabase();
// The registersession of every request: one INSERT into the sessions table, at once.
std::function<void(const std::string&, const Uri&, const std::string&, int64_t)> makeRegisterSession(sqlite3* db);

}  // namespace brackwen
