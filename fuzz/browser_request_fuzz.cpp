// The browser's request as the local server reads it: head, body by
// Content-Length or by chunks, then what a connection does with it before the
// request is queued (form body, query, session id). The limits are small, so
// that inputs of a few kilobytes reach them.
#include "fuzz_support.hpp"
#include "zoz/http_lowlevel.hpp"
#include "zoz/util.hpp"

using namespace brackwen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fed = fuzz::streamReading(fuzz::asText(data, size));
  const RequestLimits limits{512, 2048, 16, 4096};
  HttpResult<ReceivedRequest> received = receiveHTTP(*fed.stream, limits);
  if (!received.ok()) {
    const ConnError& error = received.error();
    (void)error.text();
    if (error.limitStatus != 0) {
      FUZZ_CHECK(error.limitStatus == 431 || error.limitStatus == 413, error.text());
      (void)error.limitAnswerText();
    }
    return 0;
  }
  const ReceivedRequest& request = received.value();
  // The reader may add one of its own (X-HTTP-Version).
  FUZZ_CHECK(request.headers.size() <= limits.maxHeaders + 1, "more headers than the limit");
  FUZZ_CHECK(request.body.size() <= limits.maxBody, "a body over the limit");
  (void)request.uri.text();
  (void)getQueryParams(request.uri);
  if (!request.body.empty()) (void)decodeForm(request.body);
  (void)getSessionId(findHeader(request.headers, "Cookie"));
  return 0;
}
