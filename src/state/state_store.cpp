#include "state/state_store.hpp"

#include <utility>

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

// value present: write it; absent: delete the name.
void changeState(const RefType& ref, std::string_view op, Scope scope, std::string_view name,
                 std::optional<std::string_view> value) {
  if (!canReadState(ref)) throw notLoaded(op);
  if (scope != Scope::Request) {
    std::string table = stateTableName(ref, scope);
    std::string create = stateTableCreateSql(table);
    std::string statement = value ? stateTableWriteSql(table) : stateTableDeleteSql(table);
    DbParams params{std::string(name)};
    if (value) params.emplace_back(std::string(*value));
    getSessionData(ref).getstatedb(
        ref, [create = std::move(create), statement = std::move(statement), params = std::move(params)](sqlite3* db) {
          dbExec(db, create);
          dbExec(db, statement, params);
        });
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
  std::optional<State> state = getStateRef(ref)->get();
  if (!state) throw notLoaded("getState");
  const StateMap& map = state->at(scope);
  auto it = map.find(std::string(name));
  if (it == map.end()) return std::nullopt;
  return it->second;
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
