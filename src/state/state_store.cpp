#include "state/state_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "util/errors.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/database.hpp"
#include "zoz/failure_lines.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

UserError notLoaded(std::string_view op) { return UserError(std::string(op) + ": the state is not loaded"); }

Scope requireScope(std::string_view op, std::string_view scope) {
  auto s = scopeFromName(scope);
  if (!s) throw UserError(std::string(op) + ": unknown state scope " + vt::show(scope));
  return *s;
}

// One queued write or delete of a state row.
struct StateWrite {
  uint64_t id;
  std::string table;
  std::string create;
  std::string statement;
  DbParams params;
  // Told when the write fails: the request (its answer says so) and the
  // session, whose saved copy then goes, so that the next load reads the
  // tables and memory does not keep what the disk lacks.
  std::weak_ptr<AfterAnswer> request;
  std::shared_ptr<util::Cell<SavedState>> saved;
};

// Writes that stand next to each other in one state database's queue. Every
// setState queues its own action, but the first of a run's actions to run
// commits the whole run in one transaction; the later ones find theirs done.
// A read queued on the database closes the run, so that it sees exactly the
// writes queued before it; whichever session queued them, writes therefore
// land in queue order, and a page's many writes cost a few commits instead of
// one each. Once the run's writes are committed (or have failed) its
// `committed` is ready: the answers of the requests that made them wait for it.
struct WriteRun {
  std::vector<StateWrite> writes;
  bool taken = false;  // its first action has run: a later write starts a new run
  // A run dropped unrun breaks the promise, which its waiters count as failed.
  std::promise<void> done;
  util::Waiting<void> committed{done.get_future()};
};

struct DatabaseWrites {
  std::mutex lock;
  std::shared_ptr<WriteRun> open;  // the run a new write joins
  uint64_t nextId = 0;
  // The latest run that holds a queued write, and its place in the queue.
  std::shared_ptr<WriteRun> latest;
  uint64_t latestId = 0;
};

// Keyed by the character's name, which alone names its state database.
std::shared_ptr<DatabaseWrites> databaseWrites(const std::string& character) {
  static std::mutex lock;
  // Never destroyed: threads may still write state while the process ends.
  static auto& all = *new std::map<std::string, std::shared_ptr<DatabaseWrites>>;
  std::lock_guard guard(lock);
  auto& entry = all[character];
  if (!entry) entry = std::make_shared<DatabaseWrites>();
  return entry;
}

// Runs the statements of the writes in one transaction; a failure rolls all
// of them back and raises.
void commitWrites(sqlite3* db, const std::vector<StateWrite>& writes) {
  try {
    dbExecQuiet(db, "BEGIN");
    {
      std::set<std::string_view> created;
      // Prepared once per text: a page's writes mostly go to a table or two,
      // and preparing costs as much as the write.
      std::vector<std::pair<std::string_view, std::unique_ptr<DbStatement>>> prepared;
      for (const auto& w : writes) {
        if (created.insert(w.table).second) dbExecQuiet(db, w.create);
        auto it = std::find_if(prepared.begin(), prepared.end(), [&](const auto& p) { return p.first == w.statement; });
        if (it == prepared.end()) it = prepared.emplace(prepared.end(), w.statement, std::make_unique<DbStatement>(db, w.statement));
        it->second->run(w.params);
      }
    }
    dbExecQuiet(db, "COMMIT");
  } catch (...) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void writeFailed(sqlite3* db, const StateWrite& w, const std::exception& e) {
  printDatabaseFailure(db, e);
  if (w.saved) w.saved->set(std::nullopt);
  if (auto request = w.request.lock()) request->stateWriteFailed(e.what());
}

void runWrites(sqlite3* db, DatabaseWrites& database, WriteRun& run) {
  std::vector<StateWrite> writes;
  {
    std::lock_guard guard(database.lock);
    if (run.taken) return;
    run.taken = true;
    writes.swap(run.writes);
  }
  auto commitOrReport = [&](const std::vector<StateWrite>& some) {
    try {
      commitWrites(db, some);
      return true;
    } catch (const std::exception& e) {
      if (some.size() == 1) writeFailed(db, some.front(), e);
    } catch (...) {
      if (some.size() == 1) writeFailed(db, some.front(), std::runtime_error("unknown failure"));
    }
    return false;
  };
  // Undone together: then each write on its own, so that each fails or lands
  // as it would alone, and the requests of those that fail learn it.
  if (!writes.empty() && !commitOrReport(writes) && writes.size() > 1)
    for (const auto& w : writes) commitOrReport(std::vector<StateWrite>{w});
  run.done.set_value();
}

// Queues the write and gives its run (the answer of the request waits for it).
void queueWrite(const RefType& ref, const std::string& character, StateWrite write) {
  auto database = databaseWrites(character);
  const auto& later = ref.otherstuff.afteranswer;
  write.request = later;
  write.saved = getSessionData(ref).savedstate;
  std::shared_ptr<WriteRun> run;
  uint64_t id;
  {
    std::lock_guard guard(database->lock);
    if (!database->open || database->open->taken) database->open = std::make_shared<WriteRun>();
    run = database->open;
    id = write.id = database->nextId++;
    run->writes.push_back(std::move(write));
  }
  try {
    getSessionData(ref).getstatedb(ref, [database, run](sqlite3* db) { runWrites(db, *database, *run); });
  } catch (...) {
    std::lock_guard guard(database->lock);
    std::erase_if(run->writes, [id](const StateWrite& w) { return w.id == id; });
    throw;
  }
  {
    // Only a run with an action of its own in the queue: it is sure to run.
    std::lock_guard guard(database->lock);
    if (!database->latest || id > database->latestId) {
      database->latest = run;
      database->latestId = id;
    }
  }
  if (later) later->awaitCommit(run.get(), run->committed);
}

// value present: write it; absent: delete the name.
void changeState(const RefType& ref, std::string_view op, Scope scope, std::string_view name,
                 std::optional<std::string_view> value) {
  auto [loaded, loadedKey] = getStateRef(ref)->modify([](const std::optional<State>& state) {
    return std::pair(state.has_value(), state ? state->key : std::nullopt);
  });
  if (!loaded) throw notLoaded(op);
  std::string table;
  if (scope != Scope::Request) {
    // The database is the one getstatedb picks from the status; the table is
    // the loaded key's, whatever day the status shows by now.
    ApiInfo info = getApiInfo(ref);
    if (loadedKey) {
      table = stateTableName(scope, *loadedKey);
    } else {
      std::optional<std::string> sessionId;
      if (scope == Scope::Session) sessionId = getSessionId(getConnection(ref).cookie);
      table = stateTableName(scope, info, sessionId);
    }
    StateWrite write;
    write.table = table;
    write.create = stateTableCreateSql(table);
    write.statement = value ? stateTableWriteSql(table) : stateTableDeleteSql(table);
    write.params.emplace_back(std::string(name));
    if (value) write.params.emplace_back(std::string(*value));
    queueWrite(ref, info.name(), std::move(write));
  }
  // Named for the lambda: clang before 16 cannot capture a structured binding.
  getStateRef(ref)->modify([&, &key = loadedKey](std::optional<State>& state) {
    // The reference never goes back to unloaded once filled; this only guards.
    if (!state) throw notLoaded(op);
    // Reloaded meanwhile under another key: these maps are another table's,
    // and the change, written to its own table, is not theirs.
    if (scope != Scope::Request && state->key != key &&
        !(state->key && stateTableName(scope, *state->key) == table))
      return;
    StateMap& map = state->at(scope);
    if (value) {
      map.insert_or_assign(std::string(name), std::string(*value));
    } else if (auto it = map.find(std::string(name)); it != map.end()) {
      map.erase(it);
    }
  });
}

UserError noTable() { return UserError("stateTableName: the scope \"request\" has no table"); }

std::string withTable(std::string_view head, std::string_view table, std::string_view tail) {
  std::string sql(head);
  sql += quoteSqlIdentifier(table);
  sql += tail;
  return sql;
}

}  // namespace

void awaitQueuedStateWrites(const RefType& ref, const std::string& character) {
  const auto& later = ref.otherstuff.afteranswer;
  if (!later) return;
  auto database = databaseWrites(character);
  std::shared_ptr<WriteRun> latest;
  {
    std::lock_guard guard(database->lock);
    latest = database->latest;
  }
  if (latest && !latest->committed.ready()) later->awaitCommit(latest.get(), latest->committed);
}

void queueStateRead(const RefType& ref, const std::string& character, DbAction action) {
  auto database = databaseWrites(character);
  {
    std::lock_guard guard(database->lock);
    database->open = nullptr;  // a write queued from now on runs after the read
  }
  getSessionData(ref).getstatedb(ref, std::move(action));
}

std::optional<std::string> getState(const RefType& ref, Scope scope, std::string_view name) {
  // Looked up in place: scripts read state often, and the maps can be large.
  return getStateRef(ref)->modify([&](const std::optional<State>& state) -> std::optional<std::string> {
    if (!state) throw notLoaded("getState");
    const StateMap& map = state->at(scope);
    auto it = map.find(std::string(name));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> getState(const RefType& ref, std::string_view scope, std::string_view name) {
  // The state check comes first, as for the changes.
  if (!canReadState(ref)) throw notLoaded("getState");
  return getState(ref, requireScope("getState", scope), name);
}

void setState(const RefType& ref, Scope scope, std::string_view name, std::string_view value) {
  changeState(ref, "setState", scope, name, value);
}

void setState(const RefType& ref, std::string_view scope, std::string_view name, std::string_view value) {
  if (!canReadState(ref)) throw notLoaded("setState");
  changeState(ref, "setState", requireScope("setState", scope), name, value);
}

void unsetState(const RefType& ref, Scope scope, std::string_view name) {
  changeState(ref, "unsetState", scope, name, std::nullopt);
}

void unsetState(const RefType& ref, std::string_view scope, std::string_view name) {
  if (!canReadState(ref)) throw notLoaded("unsetState");
  changeState(ref, "unsetState", requireScope("unsetState", scope), name, std::nullopt);
}

void dropFightStateEntries(const RefType& ref) {
  getStateRef(ref)->modify([](std::optional<State>& state) {
    if (!state) throw notLoaded("dropFightStateEntries");
    StateMap& day = state->day;
    // Names are ordered, so the fight entries form one run starting at the prefix.
    auto it = day.lower_bound(std::string(kFightPrefix));
    while (it != day.end() && it->first.starts_with(kFightPrefix)) it = day.erase(it);
  });
}

std::string stateTableName(Scope scope, const ApiInfo& info, const std::optional<std::string>& sessionId) {
  switch (scope) {
    case Scope::Character: return "character";
    case Scope::Ascension: return "ascension_" + std::to_string(info.ascensions());
    case Scope::Day: return "day_" + std::to_string(info.ascensions()) + "_" + std::to_string(info.daysthisrun());
    case Scope::Session: {
      if (!sessionId) throw UserError("stateTableName: the request has no session id");
      return "session_" + *sessionId + "_" + info.name() + "_" + std::to_string(info.ascensions()) + "_" +
             std::to_string(info.daysthisrun());
    }
    case Scope::Request: break;
  }
  throw noTable();
}

std::string stateTableName(Scope scope, const StateKey& key) {
  switch (scope) {
    case Scope::Character: return "character";
    case Scope::Ascension: return "ascension_" + std::to_string(key.ascensions);
    case Scope::Day: return "day_" + std::to_string(key.ascensions) + "_" + std::to_string(key.daysthisrun);
    case Scope::Session:
      return "session_" + key.sessionid + "_" + key.charname + "_" + std::to_string(key.ascensions) + "_" +
             std::to_string(key.daysthisrun);
    case Scope::Request: break;
  }
  throw noTable();
}

std::string stateTableName(const RefType& ref, Scope scope) {
  if (scope == Scope::Request) throw noTable();
  std::optional<std::string> sessionId;
  if (scope == Scope::Session) sessionId = getSessionId(getConnection(ref).cookie);
  return stateTableName(scope, getApiInfo(ref), sessionId);
}

std::string stateTableName(const RefType& ref, std::string_view scope) {
  return stateTableName(ref, requireScope("stateTableName", scope));
}

std::string stateTableCreateSql(std::string_view table) {
  return withTable("CREATE TABLE IF NOT EXISTS ", table,
                   "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name))");
}

std::string stateTableWriteSql(std::string_view table) {
  return withTable("INSERT OR REPLACE INTO ", table, "(name, value) VALUES(?, ?)");
}

std::string stateTableDeleteSql(std::string_view table) { return withTable("DELETE FROM ", table, " WHERE name = ?"); }

std::string stateTableReadSql(std::string_view table) { return withTable("SELECT name, value FROM ", table, ""); }

}  // namespace brackwen
