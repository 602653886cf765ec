/*
 * Compares the proxy's ready-made responses byte for byte with the text that goes to the browser.
 * The makers fill an HttpResponse, responseHeadText turns its status and headers into the head,
 * and the body follows unchanged.
 */
#include "proxy/responses.hpp"

#include <gtest/gtest.h>

#include "zoz/util.hpp"

namespace brackwen {
namespace {

// The head text already ends with the blank line, so the body is joined on without a separator.
std::string wire(const HttpResponse& r) { return responseHeadText(r) + r.body; }

TEST(Responses, HeadsAndHeaderOrderAreExact) {
  const Uri page = mkuri("/main.php");
  struct Case {
    const char* what;
    HttpResponse response;
    std::string expected;
  };
  // The reason is empty, but the space after the status code stays, as HTTP/1.1 requires. Given
  // headers come before the fixed Content-Type and Cache-Control; makeResponseWithHeaders adds
  // neither and keeps the spelling it was given.
  const std::vector<Case> cases = {
      {"html with an extra header", makeHtmlResponse("<p>hi</p>", page, {{"Set-Cookie", "a=b; path=/"}}),
       "HTTP/1.1 200 \r\nSet-Cookie: a=b; path=/\r\nContent-Type: text/html; charset=UTF-8\r\n"
       "Cache-Control: no-cache\r\n\r\n<p>hi</p>"},
      {"html without extras", makeHtmlResponse("", page, {}),
       "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"},
      {"exactly the given headers", makeResponseWithHeaders("x", page, {{"content-type", "a"}, {"X-B", "b"}}),
       "HTTP/1.1 200 \r\ncontent-type: a\r\nX-B: b\r\n\r\nx"},
      {"no headers at all", makeResponseWithHeaders("body", page, {}), "HTTP/1.1 200 \r\n\r\nbody"},
      {"redirect", makeRedirectResponse("", page, {{"Location", "game.php"}, {"Set-Cookie", "c=d"}}),
       "HTTP/1.1 302 \r\nLocation: game.php\r\nSet-Cookie: c=d\r\nContent-Type: text/html; charset=UTF-8\r\n"
       "Cache-Control: no-cache\r\n\r\n"},
      {"loading", makeTextResponse(503, kLoadingDataFilesText),
       "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
       "Error: Brackwen is still loading data files. Try again in a minute."},
      {"handler failure", makeHandlerFailureResponse("boom <&>\n"),
       "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
       "Error:\n\nboom <&>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.reason, "") << c.what;
    EXPECT_EQ(wire(c.response), c.expected) << c.what;
  }
}

TEST(Responses, BodiesGoOutAsTheyStand) {
  // The length is given because a plain literal would end at the zero byte. The six bytes also
  // include a line break and 0xff, which is not valid UTF-8, so conversion or trimming would show.
  std::string body("a\0b\r\n\xff", 6);
  EXPECT_EQ(makeHtmlResponse(body, mkuri("/"), {}).body, body);
  EXPECT_EQ(makeTextResponse(500, body).body, body);
}

}  // namespace
}  // namespace brackwen
