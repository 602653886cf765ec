#pragma once
// The small value types that records, logs and scripts share.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen {

// (name, value) pairs in order: a query, a form body, the parameters of a script.
using Params = std::vector<std::pair<std::string, std::string>>;
// None is a GET; a list is a POST of those form fields.
using OptParams = std::optional<Params>;
// Header pairs in the order they came or go.
using Headers = std::vector<std::pair<std::string, std::string>>;

// std::string orders by unsigned byte values, which is the order the notation
// writes map keys in.
using StateMap = std::map<std::string, std::string>;

enum class Scope { Request = 0, Session, Character, Ascension, Day };

std::optional<Scope> scopeFromName(std::string_view name);
std::string_view scopeName(Scope s);

// Whose state and which run and day of it: (character, ascensions, days this
// run, session id). It names the tables of the four stored scopes.
struct StateKey {
  std::string charname;
  int64_t ascensions = 0;
  int64_t daysthisrun = 0;
  std::string sessionid;
  bool operator==(const StateKey&) const = default;
};

// The five state maps in scope order, and the key they were loaded under: a
// change goes to that key's tables, and the saved copy keeps the maps under it,
// even when the status has meanwhile moved on to a new day or ascension. Maps
// that no load gave (built by hand) have no key.
struct State {
  StateMap request, session, character, ascension, day;
  std::optional<StateKey> key;

  StateMap& at(Scope s);
  const StateMap& at(Scope s) const;
  bool operator==(const State&) const = default;
};

}  // namespace brackwen
