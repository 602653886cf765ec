// Where each unit that builds host functions contributes its entries. Adding a
// unit is one line here; the registry puts every entry at its place in the
// registration order (lua/functions.hpp).
#include "lua/functions.hpp"
#include "lua/game_functions.hpp"
#include "lua/state_functions.hpp"
#include "lua/version_functions.hpp"

namespace brackwen::lua {

namespace {
void append(std::vector<HostFunctionEntry>& all, std::vector<HostFunctionEntry> more) {
  for (auto& e : more) all.push_back(std::move(e));
}
}  // namespace

std::vector<HostFunctionEntry> allHostFunctionEntries() {
  std::vector<HostFunctionEntry> all;
  append(all, commonHostFunctions());
  append(all, gameHostFunctions());
  append(all, versionHostFunctions());
  append(all, stateHostFunctions());
  // Still to come from their own unit, as one line like those above: make_href,
  // submit_page, async_submit_page, get_api_itemid_info (page requests).
  return all;
}

}  // namespace brackwen::lua
