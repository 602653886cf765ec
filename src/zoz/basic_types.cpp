/*
 * Converts scopes to names and back, and picks the map holding a scope's state.
 */
#include "zoz/basic_types.hpp"

namespace brackwen {

namespace {
// Indexed by Scope's values, so both orders must match: "character" is at 2, like
// Scope::Character.
constexpr std::array<std::string_view, 5> kScopeNames{"request", "session", "character", "ascension", "day"};
}

std::optional<Scope> scopeFromName(std::string_view name) {
  for (size_t i = 0; i < kScopeNames.size(); ++i)
    if (kScopeNames[i] == name) return static_cast<Scope>(i);
  return std::nullopt;
}

std::string_view scopeName(Scope s) { return kScopeNames[static_cast<size_t>(s)]; }

StateMap& State::at(Scope s) {
  switch (s) {
    case Scope::Request: return request;
    case Scope::Session: return session;
    case Scope::Character: return character;
    case Scope::Ascension: return ascension;
    // Leaves the switch so that every path returns a map.
    case Scope::Day: break;
  }
  return day;
}

// The cast only reuses the lookup above, which changes nothing.
const StateMap& State::at(Scope s) const { return const_cast<State*>(this)->at(s); }

}  // namespace brackwen
