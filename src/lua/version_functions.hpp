#pragma once
// The version functions scripts get: the running version and the latest release.
#include <vector>

#include "lua/functions.hpp"

namespace brackwen::lua {

std::vector<HostFunctionEntry> versionHostFunctions();

}  // namespace brackwen::lua
