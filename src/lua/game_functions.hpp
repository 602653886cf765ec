#pragma once
// The game data and status functions every script type gets: the cached data
// files (read afresh at each call, strictly: one value, nothing after it), the
// session's item lookups, and the character's status and inventory. All are
// raw functions under the failure guard, each timed into lua-log.txt under its
// own name when it succeeds.
#include <vector>

#include "lua/functions.hpp"

namespace brackwen::lua {

inline constexpr const char* kSemiraresFile = "cache/data/semirares";
inline constexpr const char* kChoiceSpoilersFile = "cache/data/choice-spoilers";
inline constexpr const char* kPulverizeGroupsFile = "cache/data/pulverize-groups";
inline constexpr const char* kFaxbotMonsterlistFile = "cache/data/faxbot-monsterlist";

// get_semirare_encounters, get_inventory_counts, get_status_info,
// get_item_data_by_id, get_item_data_by_name, get_fallback_choicespoilers,
// get_pulverize_groups, get_faxbot_monsterlist.
std::vector<HostFunctionEntry> gameHostFunctions();

}  // namespace brackwen::lua
