#pragma once
// The chat road: the chat paths run on their own worker, fetched over the
// session's connection channel without state, status cache or page-load log;
// answers to /newchatmessages.php pass through chat.lua.
#include "util/uri.hpp"
#include "util/waiting.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/http_lowlevel.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// Starts the record's raw fetch and returns at once; run, the action gives the
// page's text and final URI, or raises the fetch's failure (never an error page).
util::Waiting<PageResult> chatFetch(const RefType& ref, const Uri& uri, const OptParams& params);

// The processing functions of a chat request: every status read is a new
// status request, and no fetch touches the session's status cache.
ProcessingRefStuff chatProcessingStuff();

// The answer to a chat-path request: the game server's text (through chat.lua
// for /newchatmessages.php) with no headers at all. A failed fetch raises.
HttpResponse chatHandler(const Uri& uri, const OptParams& params, const RefType& ref);

}  // namespace brackwen
