#pragma once
// Loading and saving the five maps of a request. A load returns the session's
// saved copy while its key (character, ascension, day, session id) holds, and
// reads the character's state database only when there is no copy or the key
// has changed. Saving keeps a copy in memory; the rows are written by setState
// and unsetState as values change.
#include "zoz/api.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/util_types.hpp"

struct sqlite3;

namespace brackwen {

// The key of the request's state; fails with getApiInfo's failure, or when the
// request's cookie holds no session id.
StateKey getStateKey(const RefType& ref);

// The five maps of the request, carrying the key they were loaded under. Blocks
// while the state database reads; raises the failure and never returns partial
// state.
State loadSessionState(const RefType& ref);

// Keeps the request's current maps as the session's saved copy, under the key
// they were loaded with (maps without one: the status's key). Does nothing
// without a session id or loaded state; a ConnectionException is printed as
// "saveState exception: " + its text and swallowed.
void saveState(const RefType& ref);

// The session map made from the status: "character", "pwd", "ascension number", "day".
StateMap statusSessionMap(const ApiInfo& info);

// Creates the table when missing and reads its rows; a row that is not two
// present values is an error.
StateMap readStateTable(sqlite3* db, const std::string& table);

}  // namespace brackwen
