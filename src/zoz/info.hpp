#pragma once
// The named page operations the rest of the system asks the game server through.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zoz/util_types.hpp"

namespace brackwen {

// The processed fetch (the ref's fullfetch) of a URL text; an error page comes back like a page.
std::pair<std::string, Uri> fetchPageFull(std::string_view url, const RefType& ref);
std::pair<std::string, Uri> postPageFull(std::string_view url, const Params& params, const RefType& ref);

// Plain fetches that insist the answer came from the path asked for.
std::string rawGetPage(std::string_view url, const RefType& ref);
std::string rawGetApiPage(std::string_view url, const RefType& ref);
std::string rawPostPage(std::string_view url, const Params& params, const RefType& ref);

// A player's id through the chat command "/whois ".
std::optional<int64_t> getPlayerId(std::string_view playerName, const RefType& ref);

}  // namespace brackwen
