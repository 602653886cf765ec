/*
 * Carries out the scripts' reads and writes of state. Stateset calls are checked, mapped to a
 * scope and passed to the state store, which works on maps in memory and queues row changes. Chat
 * state bypasses the store: it is a file per character, read afresh on each call.
 */
#include "state/script_state.hpp"

#include <optional>

#include "state/state_files.hpp"
#include "state/state_store.hpp"
#include "util/errors.hpp"
#include "zoz/api.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

UserError beforeState(std::string_view verb, std::string_view name) {
  return UserError("Error: Trying to " + std::string(verb) + " state \"" + std::string(name) +
                   "\" before state is available.");
}

}  // namespace

std::string getScriptState(const RefType& ref, std::string_view stateset, std::string_view name) {
  // Checked before the stateset, so a call made too early gets this message even if its stateset
  // is unknown.
  if (!canReadState(ref)) throw beforeState("get", name);
  std::optional<std::string> value;
  if (stateset == "fight") {
    value = getState(ref, Scope::Day, std::string(kFightPrefix) + std::string(name));
  } else if (stateset == "character" || stateset == "ascension" || stateset == "day" || stateset == "session") {
    value = getState(ref, stateset, name);
  } else {
    throw UserError("cannot read stateset " + vt::show(stateset));
  }
  return value.value_or("");
}

void setScriptState(const RefType& ref, std::string_view stateset, std::string_view name, std::string_view value) {
  if (!canReadState(ref)) throw beforeState("set", name);
  Scope scope;
  std::string entry(name);
  if (stateset == "fight") {
    scope = Scope::Day;
    // Setting "round" in "fight" writes the day entry "fight.round", which dropFightStateEntries
    // later finds by its prefix.
    entry = std::string(kFightPrefix) + entry;
  } else if (stateset == "ascension") {
    scope = Scope::Ascension;
  } else if (stateset == "day") {
    scope = Scope::Day;
  } else if (stateset == "session") {
    scope = Scope::Session;
  } else {
    throw UserError("cannot write to stateset " + vt::show(stateset));
  }
  // Scripts read a missing entry as the empty text, so removing it looks the same to them.
  if (value.empty()) {
    unsetState(ref, scope, entry);
  } else {
    setState(ref, scope, entry, value);
  }
}

std::string getChatState(const RefType& ref, std::string_view name) {
  StateMap map = readStateFile(chatStateFileName(getCharName(ref)));
  auto it = map.find(std::string(name));
  return it == map.end() ? std::string() : it->second;
}

void setChatState(const RefType& ref, std::string_view name, std::string_view value) {
  std::string file = chatStateFileName(getCharName(ref));
  // The file is replaced whole, so the other entries must be read first and carried over.
  StateMap map = readStateFile(file);
  map.insert_or_assign(std::string(name), std::string(value));
  writeStateFile(file, map);
}

}  // namespace brackwen
