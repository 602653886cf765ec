#pragma once
// State files: one name/value map per file in the data directory's state/,
// written in the value text notation and a line feed, replaced whole through a
// temporary file and a rename so that a reader never sees half a file.
#include <string>
#include <string_view>

#include "zoz/basic_types.hpp"

namespace brackwen {

// The map of the named state file. A missing file prints
// "State file <name> does not already exist." and gives an empty map; content
// that is not one map (followed by at most one line feed) is an error.
StateMap readStateFile(std::string_view fileName);

// Replaces the named state file with the map.
void writeStateFile(std::string_view fileName, const StateMap& map);

// The chat state file of a character: "chat-" + name + ".state". A name that
// would leave the state directory is refused here, before any file is touched.
std::string chatStateFileName(std::string_view characterName);

}  // namespace brackwen
