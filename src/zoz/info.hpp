#pragma once
// The named page operations the rest of the system asks the game server through.
// A URL text is a path with an optional query ("/main.php", "/api.php?what=..."),
// made a URI with mkuri and resolved against the game server by the fetch.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zoz/http.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// The piped fetch (fetchPagePiped) under the name the request set-up calls it by.
util::Waiting<FetchResult> pipedFetch(const RefType& ref, const Uri& uri, const OptParams& params,
                                      const ConnectionValues& conn, std::function<void()> beforeQueued,
                                      std::function<void()> afterQueued);

// Prints "posting login!" and posts the form on a fresh connection without any
// cookie, following redirects. The headers are only the Set-Cookie and Location
// ones, in order. The ref is not used.
FetchResult login(const Uri& uri, const Params& params, const RefType& ref, const std::string& useragent,
                  const Uri& baseuri);

// The processed fetch (the ref's fullfetch) of a URL text; an error page comes back like a page.
std::pair<std::string, Uri> fetchPageFull(std::string_view url, const RefType& ref);
std::pair<std::string, Uri> postPageFull(std::string_view url, const Params& params, const RefType& ref);

// Plain fetches that insist the answer came from the path asked for. rawGetPage
// and rawGetApiPage raise NotLoggedInException for an answer from /login.php or
// /maint.php; any other path prints "got uri: ..." and raises UrlMismatchException.
std::string rawGetPage(std::string_view url, const RefType& ref);
// Through the ref's apifetch, with hooks that do nothing.
std::string rawGetApiPage(std::string_view url, const RefType& ref);
// The check both make of the page they got for the URL text: its text when it
// came from the path asked for.
std::string checkedGet(std::string_view url, const Uri& requested, const FetchResult& got);
// A processed POST (postPageFull); every other path is a mismatch.
std::string rawPostPage(std::string_view url, const Params& params, const RefType& ref);

// A player's id through the chat command "/whois ": the id when the answer links
// exactly one player, else none. The query is encoded as the scripts' page
// requests encode theirs, so any name can be asked for.
std::optional<int64_t> getPlayerId(std::string_view playerName, const RefType& ref);

// The word the game means by "wabbit", from the description of the effect
// (/desc_effect.php?whicheffect=<effect>): the one match of
// And by "wabbit" I mean "(...)."; fails like getMatchStr otherwise.
std::string getWabbitWord(int64_t effect, const RefType& ref);

// The game's challenge login: fetches "/", posts the challenge response
// (md5hex(passwordHash + ":" + challenge)) to /login.php without following the
// redirect, and gives the answer's first Set-Cookie value.
std::optional<std::string> loginWithChallenge(const ConnectionValues& conn, const std::string& loginname,
                                              const std::string& passwordHash);

}  // namespace brackwen
