#pragma once
// The pages the proxy answers itself: the settings page (set or remove one
// state value), the store and load pages of the settings kept on the game
// server, the automation script page and the log viewer. The four that change
// something or run scripts need the character's pwd as the request's first
// "pwd" parameter; the log viewer is read-only.
//
// The handler serves them only while the request's state can be read; failures
// of what they call are not caught (the browser gets the 500 answer).
#include <optional>
#include <string>
#include <string_view>

#include "proxy/handler.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// Whether the first "pwd" of allparams equals the character's pwd (exactly).
// Without a "pwd" parameter it is false and the status is not asked.
bool checkPwdField(const RefType& ref, const Params& allparams);

HttpResponse customLoadSettingsPage(const LocalRequest& request);
HttpResponse customSettingsPage(const LocalRequest& request);
HttpResponse customStoreSettingsPage(const LocalRequest& request);
HttpResponse automationScriptPage(const LocalRequest& request);
// "/custom-logs": the list of logs, or the summary of the one "which" names.
HttpResponse customLogsRoad(const LocalRequest& request);

// The log name of a "/custom-logs" query (its raw text, with the "?"): the
// text after the one "which=" up to the first "." or the end, percent-decoded
// (%XX only; "+" stays). None when "which=" is missing or there more than once.
std::optional<std::string> whichLogOfQuery(std::string_view query);

}  // namespace brackwen
