#pragma once
// The per-request set-up of a page request: the six processing functions of
// its record, tied to the session's status cache, and the loading of the
// session state into the request's state cell.
//
// The status cache is what lets every page load be logged with the status
// before and after it at no extra round trip: each raw page fetch installs a
// fresh, empty cache just before its request is queued and starts the status
// request right after, so that it travels behind the page on the same
// pipelined connection.
#include <functional>
#include <string>

#include "util/uri.hpp"
#include "util/waiting.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// The fetch over the session's connection channel, shared by the page and
// chat roads: beforeQueued runs just before each request over the channel is
// queued (redirects followed there included), afterQueued just after. Returns
// once the first request is queued; the waiting action gives the final page
// or raises the fetch's failure.
util::Waiting<FetchResult> connectionFetch(const RefType& ref, const Uri& uri, const OptParams& params,
                                           std::function<void()> beforeQueued, std::function<void()> afterQueued);

// Reads a status cache: its text, or, when it holds none, the status fetched
// now while every other reader of this cache waits. A failed fetch leaves the
// cache holding none and raises in this reader only.
std::string readStatusCache(const RefType& ref, const StatusCache& cache);

// The raw fetch of a page request: a download-log line, the fetch between a
// fresh status cache and the start of its status refresh, and an HTTP-log line
// once the page is there.
util::Waiting<FetchResult> pageRawFetch(const RefType& ref, const Uri& uri, const OptParams& params);

// The processing functions of a page request (fullfetch is processPage).
ProcessingRefStuff pageProcessingStuff();

// The server's record with the page request's processing functions, and the
// session state loaded into its state cell. A state that cannot be loaded is
// reported ("loadstate exception: ...") and leaves the cell as it was.
RefType loadState(const RefType& ref, const Uri& requestUri);

}  // namespace brackwen
