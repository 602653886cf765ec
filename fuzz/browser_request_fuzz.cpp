// The browser's request as the local server reads it: head, body by
// Content-Length or by chunks, then what a connection does with it before the
// request is queued (form body, query, session id).
#include "fuzz_support.hpp"
#include "zoz/http_lowlevel.hpp"
#include "zoz/util.hpp"

using namespace brackwen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fed = fuzz::streamReading(fuzz::asText(data, size));
  HttpResult<ReceivedRequest> received = receiveHTTP(*fed.stream);
  if (!received.ok()) {
    (void)received.error().text();
    return 0;
  }
  const ReceivedRequest& request = received.value();
  (void)request.uri.text();
  (void)getQueryParams(request.uri);
  if (!request.body.empty()) (void)decodeForm(request.body);
  (void)getSessionId(findHeader(request.headers, "Cookie"));
  return 0;
}
