#include "state/state_store.hpp"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "util/errors.hpp"
#include "zoz/database.hpp"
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
};

// The writes of one session to one character's database that are queued and
// not yet run. Every setState still queues its own action, but the first of
// them to run takes every write pending by then and commits them in one
// transaction; the later ones find theirs done. A write therefore lands no
// later than its own action, in call order, and a page's many writes cost a
// few commits instead of one each.
struct WriteBatch {
  std::mutex lock;
  std::vector<StateWrite> pending;
  uint64_t nextId = 0;
};

std::shared_ptr<WriteBatch> writeBatch(const RefType& ref, const std::string& character) {
  using SessionKey = std::weak_ptr<const void>;
  using Batches = std::map<SessionKey, std::map<std::string, std::shared_ptr<WriteBatch>>, std::owner_less<>>;
  static std::mutex lock;
  // Never destroyed: threads may still write state while the process ends.
  static Batches& batches = *new Batches;
  std::lock_guard guard(lock);
  SessionKey session = std::static_pointer_cast<const void>(getSessionData(ref).savedstate);
  auto it = batches.find(session);
  if (it == batches.end()) {
    std::erase_if(batches, [](const auto& entry) { return entry.first.expired(); });
    it = batches.emplace(session, std::map<std::string, std::shared_ptr<WriteBatch>>{}).first;
  }
  auto& batch = it->second[character];
  if (!batch) batch = std::make_shared<WriteBatch>();
  return batch;
}

void runWrite(sqlite3* db, const StateWrite& w) {
  dbExec(db, w.create);
  dbExec(db, w.statement, w.params);
}

void runPendingWrites(sqlite3* db, WriteBatch& batch) {
  std::vector<StateWrite> writes;
  {
    std::lock_guard guard(batch.lock);
    writes.swap(batch.pending);
  }
  if (writes.empty()) return;
  if (writes.size() == 1) return runWrite(db, writes.front());
  try {
    dbExec(db, "BEGIN");
    std::set<std::string_view> created;
    for (const auto& w : writes) {
      if (created.insert(w.table).second) dbExec(db, w.create);
      dbExec(db, w.statement, w.params);
    }
    dbExec(db, "COMMIT");
  } catch (...) {
    // A failure may have undone the whole transaction: run each write on its
    // own, so that each fails or lands as it would alone.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    for (const auto& w : writes) {
      try {
        runWrite(db, w);
      } catch (...) {
        // dbExec has printed it; the next write goes on.
      }
    }
  }
}

// value present: write it; absent: delete the name.
void changeState(const RefType& ref, std::string_view op, Scope scope, std::string_view name,
                 std::optional<std::string_view> value) {
  if (!canReadState(ref)) throw notLoaded(op);
  if (scope != Scope::Request) {
    ApiInfo info = getApiInfo(ref);
    std::optional<std::string> sessionId;
    if (scope == Scope::Session) sessionId = getSessionId(getConnection(ref).cookie);
    StateWrite write;
    write.table = stateTableName(scope, info, sessionId);
    write.create = stateTableCreateSql(write.table);
    write.statement = value ? stateTableWriteSql(write.table) : stateTableDeleteSql(write.table);
    write.params.emplace_back(std::string(name));
    if (value) write.params.emplace_back(std::string(*value));

    auto batch = writeBatch(ref, info.name());
    uint64_t id;
    {
      std::lock_guard guard(batch->lock);
      id = write.id = batch->nextId++;
      batch->pending.push_back(std::move(write));
    }
    try {
      getSessionData(ref).getstatedb(ref, [batch](sqlite3* db) { runPendingWrites(db, *batch); });
    } catch (...) {
      std::lock_guard guard(batch->lock);
      std::erase_if(batch->pending, [id](const StateWrite& w) { return w.id == id; });
      throw;
    }
  }
  getStateRef(ref)->modify([&](std::optional<State>& state) {
    // The reference never goes back to unloaded once filled; this only guards.
    if (!state) throw notLoaded(op);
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
