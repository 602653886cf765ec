#include "state/session_state.hpp"

#include <future>
#include <memory>

#include "state/state_store.hpp"
#include "zoz/text_logs.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/database.hpp"
#include "zoz/util.hpp"

namespace brackwen {

namespace {

StateKey keyOf(const ApiInfo& info, const RefType& ref) {
  auto sessionId = getSessionId(getConnection(ref).cookie);
  if (!sessionId) throw UserError("state key: the request's cookie holds no session id");
  return StateKey{info.name(), info.ascensions(), info.daysthisrun(), *sessionId};
}

struct Tables {
  std::string session, character, ascension, day;
};

State readFromDatabase(sqlite3* db, const Tables& tables, const ApiInfo& info) {
  State state;
  state.session = readStateTable(db, tables.session);
  if (!state.session.contains("character")) {
    printLines({"DB:Retrieving session data...", "DB:retrieved name=" + info.name()});
    // The rows read stay in the table; the session starts from the status.
    state.session = statusSessionMap(info);
  }
  state.character = readStateTable(db, tables.character);
  state.ascension = readStateTable(db, tables.ascension);
  state.day = readStateTable(db, tables.day);
  return state;
}

}  // namespace

StateKey getStateKey(const RefType& ref) { return keyOf(getApiInfo(ref), ref); }

StateMap statusSessionMap(const ApiInfo& info) {
  return StateMap{{"character", info.name()},
                  {"pwd", info.pwd()},
                  {"ascension number", std::to_string(info.ascensions())},
                  {"day", std::to_string(info.daysthisrun())}};
}

StateMap readStateTable(sqlite3* db, const std::string& table) {
  dbQuery(db, stateTableCreateSql(table));
  DbRows rows = dbQuery(db, stateTableReadSql(table));
  StateMap map;
  for (auto& row : rows) {
    if (row.size() != 2 || !row[0] || !row[1])
      throw UserError("state table " + vt::show(table) + " holds a row that is not a name and a value");
    map.insert_or_assign(std::move(*row[0]), std::move(*row[1]));
  }
  return map;
}

State loadSessionState(const RefType& ref) {
  // One status reading gives the key and the tables, so the maps always match their key.
  ApiInfo info = getApiInfo(ref);
  StateKey key = keyOf(info, ref);
  const auto& saved = getSessionData(ref).savedstate;
  if (SavedState copy = saved->get(); copy && copy->first == key) {
    awaitQueuedStateWrites(ref, info.name());
    copy->second.key = std::move(copy->first);
    return std::move(copy->second);
  }

  return logTimeInterval(ref, "read state from db", [&] {
    printLine("loading state from DB...");
    Tables tables{stateTableName(Scope::Session, info, key.sessionid),
                  stateTableName(Scope::Character, info, key.sessionid),
                  stateTableName(Scope::Ascension, info, key.sessionid),
                  stateTableName(Scope::Day, info, key.sessionid)};
    // An action dropped unrun breaks the promise, so the wait below always ends.
    auto result = std::make_shared<std::promise<State>>();
    std::future<State> done = result->get_future();
    queueStateRead(ref, info.name(), [result, tables = std::move(tables), info](sqlite3* db) {
      util::fulfil(*result, [&] { return readFromDatabase(db, tables, info); });
    });
    State state = done.get();
    state.key = key;
    saved->set(SavedState{std::in_place, key, state});
    return state;
  });
}

void saveState(const RefType& ref) {
  auto [sessionId, state] = getSessionIdAndState(ref);
  if (!sessionId || !state) return;
  try {
    // The key the maps were loaded under, not the status's: the page that
    // first shows a new day still belongs to the old day, and the next load,
    // finding the key changed, reads the new day's tables.
    StateKey key = state->key ? *state->key : getStateKey(ref);
    getSessionData(ref).savedstate->set(SavedState{std::in_place, std::move(key), std::move(*state)});
  } catch (const ConnectionException& e) {
    printLine(std::string("saveState exception: ") + e.what());
  }
}

}  // namespace brackwen
