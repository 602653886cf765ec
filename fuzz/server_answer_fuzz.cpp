// An answer of the game server as the connection channel and the one-shot
// exchange read it: status line, headers, interim answers, the body by chunks,
// by Content-Length or to the end of the stream. The first byte chooses the
// reading and the request's method (its low bits: "0" to "7" in the seeds); the
// rest is what the server sent.
#include "fuzz_support.hpp"
#include "zoz/http_lowlevel.hpp"

using namespace brackwen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  PreparedRequest request;
  request.method = (choice & 2) ? "POST" : (choice & 4) ? "HEAD" : "GET";
  request.uri = *Uri::parse("/main.php?x=1");
  request.headers = {{"Host", "game.test"}, {"User-Agent", "fuzz"}};
  if (request.method == "POST") request.body = "a=1";
  const AnswerReading reading = (choice & 1) ? AnswerReading::OneShot : AnswerReading::Channel;

  auto fed = fuzz::streamReading(fuzz::asText(data + 1, size - 1));
  try {
    HttpResult<HttpResponse> answer = switchResponse(*fed.stream, readResponseHead(*fed.stream), request, reading);
    if (answer.ok()) {
      const HttpResponse& r = answer.value();
      FUZZ_CHECK(r.status >= 100 && r.status <= 999, std::to_string(r.status));
      FUZZ_CHECK(r.body.size() < size, "a body longer than what was sent");
      (void)headerPairs(r.headers);
    } else {
      (void)answer.error().text();
    }
  } catch (const std::exception&) {
    // The stream's own failures (its end, a reset, a write the peer did not
    // take) reach the caller as exceptions; the channel handles them.
  }
  return 0;
}
