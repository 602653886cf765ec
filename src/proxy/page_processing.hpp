#pragma once
// The one full page fetch of the system: every page the browser asks for on
// the default road and every page a script fetches goes through processPage,
// so each is run through process-page.lua and written to the page-load log.
#include <initializer_list>

#include "util/uri.hpp"
#include "util/waiting.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// Starts the raw fetch and a worker, and returns at once. The worker waits for
// the page, runs process-page.lua on it, starts the page-load log entry and,
// when the script succeeded, saves the state. Whatever fails, the waiting
// action gives a page result: a failed fetch gives the page
// "{ Brackwen page processing. }" with the red block at "/error", a failed
// script the page as fetched with the red block at its final URI.
util::Waiting<PageResult> processPage(const RefType& ref, const Uri& requested, const OptParams& params);

// The query pairs of each URI (none for a URI without a query), then the form
// pairs: the parameters the page scripts get.
Params scriptParams(std::initializer_list<const Uri*> uris, const OptParams& form);

}  // namespace brackwen
