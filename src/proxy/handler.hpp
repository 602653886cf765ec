#pragma once
// The request handler of every browser request that is not a chat request,
// and the finishing of every page the proxy shows.
//
// The default road: intercept.lua gives the page (or the plain processed fetch
// when scripts are off or the state cannot be read), the state is saved and
// loaded again, automate.lua works on the page, and handlereq runs printer.lua
// and builds the answer. "run automation scripts" = "no" (exactly) in the
// character state switches intercept.lua and automate.lua off.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/uri.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/http_lowlevel.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// What a local page gets: the request, its parameters (the query's pairs, then
// the form body's) and the record with the state loaded where it could be.
struct LocalRequest {
  const Uri& uri;
  const OptParams& form;
  const Params& allparams;
  const RefType& ref;
};
using LocalRoad = std::function<HttpResponse(const LocalRequest&)>;

// One path the handler serves itself instead of the default road.
struct LocalRoadEntry {
  std::string path;              // compared whole and case-sensitively
  bool needsFormBody = false;    // without a form body the request takes the default road
  bool runsWithoutState = false; // past the state guard even when the state cannot be read
  LocalRoad road;
};

// The parts of the handler that come from elsewhere, so that the dispatch can
// be given them (and tests their stand-ins).
struct HandlerParts {
  // Matched in order, first match wins.
  std::vector<LocalRoadEntry> localRoads;
  // Stores the settings kept on the game server before a logout and gives the
  // text it stored; unset: nothing is stored.
  std::function<std::string(const RefType&)> storeSettingsOnServer;
  // The data-file update started with every request; one runs at a time.
  std::function<void()> dataUpdate;
  std::shared_ptr<std::atomic<bool>> updating = std::make_shared<std::atomic<bool>>(false);
};

// The program's parts: updateDataFiles, and the local pages as they come.
HandlerParts& programHandlerParts();

// The request handler that the request worker runs: (request URI, form body,
// the server's record). Exceptions escape (the browser gets the 500 page).
HttpResponse proxyHandler(const Uri& uri, const OptParams& form, const RefType& ref0);
HttpResponse proxyHandlerWith(const HandlerParts& parts, const Uri& uri, const OptParams& form, const RefType& ref0);

// Saves the state (when it can be read), runs printer.lua, saves again, and
// gives the 200 HTML answer with the extra headers in front. A failing
// printer.lua leaves the page as given with the red error block.
HttpResponse handlereq(const RefType& ref, const Uri& requestUri, const Uri& pageUri, Headers extraHeaders,
                       const OptParams& form, const std::string& pageText);

// Right before an answer is written (the request worker's last step): waits
// until every state write the request made has been committed. A write that
// failed is no success: an HTML answer gets the red block "state not saved: "
// + the reason, and the session's saved copy goes, so that the next load reads
// the tables. A request that wrote nothing costs one load.
void settleStateWrites(const RefType& ref, HttpResponse& response);

}  // namespace brackwen
