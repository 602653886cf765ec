#pragma once
// The five-scope state store: the maps live in the request's state reference,
// and the four stored scopes are mirrored, one table per scope instance, in the
// character's state database.
//
// A change goes to the tables of the key the request's maps were loaded under
// (maps without a key: the status's), so the page that first shows a new day
// still counts in the old day's tables. It is checked (state loaded, scope
// known), its statements built and its database action queued before the
// in-memory map is touched, so a call that fails changes nothing. Database
// writes are queued through the session's getstatedb; the caller goes on at
// once, and writes next to each other in the database's queue are committed
// together, in queue order. The request's answer waits for the commits of its
// writes (its AfterAnswer keeps them), so what an answered page wrote
// survives a crash; a write that fails is printed (once a minute for the same
// database and reason), told to the request, whose answer says "state not
// saved", and drops the session's saved copy, so that the next load reads the
// tables again.
#include <optional>
#include <string>
#include <string_view>

#include "zoz/api.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// The value of name in the scope's in-memory map; never touches the database.
// Fails when the state is not loaded or the scope is not one of the five.
std::optional<std::string> getState(const RefType& ref, std::string_view scope, std::string_view name);
std::optional<std::string> getState(const RefType& ref, Scope scope, std::string_view name);

// Stores the value (an empty value stays an empty text) in memory and, for the
// four stored scopes, queues the create and the write of its row.
void setState(const RefType& ref, std::string_view scope, std::string_view name, std::string_view value);
void setState(const RefType& ref, Scope scope, std::string_view name, std::string_view value);

// Removes the name in memory and, for the stored scopes, queues the create and
// the delete of its row. A missing name is no error.
void unsetState(const RefType& ref, std::string_view scope, std::string_view name);
void unsetState(const RefType& ref, Scope scope, std::string_view name);

// Removes the in-memory day entries whose names begin with "fight.". The rows
// stay in the day table and come back when the day map is next read.
void dropFightStateEntries(const RefType& ref);

// Queues an action that reads the character's state database: the writes
// queued before it have landed when it runs, and none queued after it has.
void queueStateRead(const RefType& ref, const std::string& character, DbAction action);

// The request's answer also waits for the writes queued on the character's
// database so far: a saved copy it took may hold values that are not
// committed yet (a background page of an earlier request set them late).
void awaitQueuedStateWrites(const RefType& ref, const std::string& character);

// The table name of a stored scope from the session's current status:
// "character", "ascension_A", "day_A_D", "session_S_N_A_D". Fails for "request".
std::string stateTableName(const RefType& ref, Scope scope);
std::string stateTableName(const RefType& ref, std::string_view scope);
// The same from a status already read (sessionId is needed for "session" only).
std::string stateTableName(Scope scope, const ApiInfo& info, const std::optional<std::string>& sessionId);
// The same from a state key.
std::string stateTableName(Scope scope, const StateKey& key);

// The four statements on a state table. Each quotes the table name through
// quoteSqlIdentifier, which refuses a name holding NUL.
std::string stateTableCreateSql(std::string_view table);
std::string stateTableWriteSql(std::string_view table);   // parameters: name, value
std::string stateTableDeleteSql(std::string_view table);  // parameter: name
std::string stateTableReadSql(std::string_view table);

inline constexpr std::string_view kFightPrefix = "fight.";

}  // namespace brackwen
