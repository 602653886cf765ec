/*
 * Tests HTTP/1.1 from both ends: building requests, reading answers, the one-shot exchange, and
 * reading a browser's request and answering it. The parsers run on one end of a socket pair while
 * the test writes exact bytes into the other, so framing, leftover bytes and early ends are under
 * its control. The exchange tests use a fake server on a real port instead, and compare the bytes
 * it received. Reading errors come back as values from the stream functions; the one-shot
 * functions print them and raise a UserError.
 */
#include "zoz/http_lowlevel.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/fake_game_server.hpp"
#include "util/output.hpp"
#include "zoz/http.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using testing::FakeAnswer;
using testing::FakeGameServer;

// A stream whose other end the test writes by hand.
struct StreamPair {
  std::shared_ptr<SocketStream> stream;
  UniqueFd peer;

  // Each descriptor gets an owner at once, fds[0] the stream and fds[1] the peer, so both are
  // closed with the pair. A failure throws, because a fatal gtest assertion cannot be used in a
  // constructor.
  StreamPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    stream = std::make_shared<SocketStream>(UniqueFd(fds[0]), "test peer");
    peer.reset(fds[1]);
  }
  // Writes everything before the test reads, so it suits texts that fit the socket's buffer; a
  // longer one would block here with nobody reading. A failed assertion leaves only this function,
  // not the test that called it.
  void send(std::string_view bytes) { ASSERT_EQ(::write(peer.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // The stream can still read what was sent before; after that it meets the end.
  void closePeer() { peer.reset(); }
  // Polls with a timeout of zero, so it takes what has already arrived and never waits. Call it
  // after the writing is done; bytes that come later are left for the next call.
  std::string received() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{peer.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return out;
      ssize_t n = ::read(peer.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, size_t(n));
    }
  }
};

// The request is never sent. It goes to switchResponse, for which the method matters: an answer to
// HEAD has no body, whatever its headers say.
PreparedRequest getRequest(std::string method = "GET") {
  auto [uri, req] = makeHttpRequest("ua", std::nullopt, mkuri("http://h/x"), std::nullopt);
  req.method = std::move(method);
  return req;
}

// Reads one answer, first its head and then the body that the head calls for. Calling it again on
// the same stream reads the next answer, which shows whether the last one ended at the right byte.
HttpResult<HttpResponse> readAnswer(SocketStream& s, const PreparedRequest& req = getRequest(),
                                    AnswerReading how = AnswerReading::Channel) {
  return switchResponse(s, readResponseHead(s), req, how);
}

// ---- building requests ----

TEST(MakeHttpRequest, GetAndPostHeadsAreExact) {
  // The fragment stays in the returned address but is not part of the request line, and the port
  // is kept in Host.
  auto [uri, get] = makeHttpRequest("brackwen/2.27b (Linux)", std::string("PHPSESSID=abc"),
                                    mkuri("http://game.example:8080/main.php?x=1#frag"), std::nullopt);
  EXPECT_EQ(uri.text(), "http://game.example:8080/main.php?x=1#frag");
  EXPECT_EQ(requestHeadText(get),
            "GET /main.php?x=1 HTTP/1.1\r\nHost: game.example:8080\r\nCookie: PHPSESSID=abc\r\n"
            "User-Agent: brackwen/2.27b (Linux)\r\n\r\n");
  EXPECT_EQ(get.body, "");

  // Parameters make the request a POST. The user and password of the address do not reach Host,
  // the missing path becomes a slash, and the length is that of the encoded body: a=x+y is 5
  // bytes, the ampersand 1 and b=%26 another 5, together 11.
  auto [uri2, post] =
      makeHttpRequest("ua", std::nullopt, mkuri("http://u:p@game.example"), Params{{"a", "x y"}, {"b", "&"}});
  EXPECT_EQ(requestHeadText(post),
            "POST / HTTP/1.1\r\nHost: game.example\r\nUser-Agent: ua\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\n");
  EXPECT_EQ(post.body, "a=x+y&b=%26");

  // An empty list still makes a POST, with a length of 0; only nullopt makes a GET.
  auto [uri3, empty] = makeHttpRequest("ua", std::nullopt, mkuri("http://h/p"), Params{});
  EXPECT_EQ(empty.method, "POST");
  EXPECT_EQ(findHeader(empty.headers, "Content-Length"), "0");
}

TEST(MakeHttpRequest, RefusesLineBreaksInBrowserValues) {
  // A line break inside a value would end its header line early and turn the rest into another
  // header. CR LF, a lone LF and a lone CR are each refused, in the cookie as well as in the user
  // agent.
  for (std::string bad : {"a\r\nX-Evil: 1", "a\nb", "a\rb"}) {
    EXPECT_THROW(makeHttpRequest("ua", bad, mkuri("http://h/"), std::nullopt), UserError) << bad;
    EXPECT_THROW(makeHttpRequest(bad, std::nullopt, mkuri("http://h/"), std::nullopt), UserError) << bad;
  }
  try {
    makeHttpRequest("ua", std::string("PHPSESSID=secret\r\n"), mkuri("http://h/"), std::nullopt);
  } catch (const UserError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "the cookie is never shown";
  }
}

TEST(FormEncode, Table) {
  struct Case {
    std::string in, body, query;
  };
  // The two encodings differ in one row only: # stays as it is in a body but becomes %23 in a
  // query, where a bare one would begin the fragment.
  const Case cases[] = {
      {"x y", "x+y", "x+y"},
      {"&=+%", "%26%3D%2B%25", "%26%3D%2B%25"},
      {"\xe9\x01\x7f", "%E9%01%7F", "%E9%01%7F"},
      {"aZ09@-._~:/?[]!$'()*,;", "aZ09@-._~:/?[]!$'()*,;", "aZ09@-._~:/?[]!$'()*,;"},
      {"#tag", "#tag", "%23tag"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formEncode({{c.in, c.in}}), c.body + "=" + c.body) << c.in;
    EXPECT_EQ(formEncodeQuery({{"k", c.in}}), "k=" + c.query) << c.in;
  }
  // A pair with empty name and value is not dropped but leaves a lone equals sign between the
  // separators.
  EXPECT_EQ(formEncode({{"a", "1"}, {"", ""}, {"b", "2"}}), "a=1&=&b=2");
}

TEST(Headers, KnownNamesTakeTheirStandardSpelling) {
  EXPECT_EQ(canonicalHeaderName("content-LENGTH"), "Content-Length");
  EXPECT_EQ(canonicalHeaderName("SET-COOKIE"), "Set-Cookie");
  EXPECT_EQ(canonicalHeaderName("www-authenticate"), "WWW-Authenticate");
  EXPECT_EQ(canonicalHeaderName("x-custom-Thing"), "x-custom-Thing");
  // Blanks around a value are cut off, and a line that starts with a blank or tab continues the
  // value before it, joined by a single blank.
  auto parsed = parseHeaderLines({"location:  /a \r\n", "X-Folded: one\r\n", "\t two\r\n"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value(), (Headers{{"Location", "/a"}, {"X-Folded", "one two"}}));
  EXPECT_FALSE(parseHeaderLines({"no colon here\r\n"}).ok());
}

// ---- reading answers ----

TEST(SwitchResponse, ChunkedBodies) {
  // "Chunked " with a blank counts; extensions after the size are ignored; trailers are dropped.
  StreamPair p;
  // Chunk sizes are hexadecimal: 1a is 26, the length of the alphabet, and the chunk of 3 makes 29
  // bytes in all. A second answer follows directly in the same bytes.
  p.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked \r\n\r\n"
         "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0;last\r\nX-Trailer: t\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto r = readAnswer(*p.stream);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().body, "abcdefghijklmnopqrstuvwxyz123");
  EXPECT_EQ(r.value().headers, (Headers{{"Transfer-Encoding", "Chunked"}}));
  auto next = readAnswer(*p.stream);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value().body, "ok") << "the stream stands right after the trailers";
}

TEST(SwitchResponse, ReadingErrors) {
  struct Case {
    const char* answer;
    const char* message;
  };
  // 67108864 is 2^26, and both 67108865 and the chunk size 4000001 in hexadecimal are one more.
  // The next chunk size has 19 hexadecimal digits, 76 bits, and fits no 64-bit number, so it gets
  // a message of its own. Where two lengths disagree, 3 and then 5, the error names the second.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "switchResponse Unknown Transfer-Encoding"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", "unrecognized content-length value 12abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "unrecognized content-length value -5"},
      // Digits only: no notation, whatever its nesting.
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", "unrecognized content-length value 0x10"},
      {"HTTP/1.1 200 OK\r\nContent-Length: (12)\r\n\r\n", "unrecognized content-length value (12)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "unrecognized content-length value 99999999999999999999"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX: y\r\nContent-Length: 5\r\n\r\nabcde",
       "unrecognized content-length value 5"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n",
       "switchResponse the answer's body is longer than 67108864 bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
       "switchResponse the answer's body is longer than 67108864 bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n",
       "switchResponse chunk size does not fit: fffffffffffffffffff"},
      {"HTTP/1.1 600 Odd\r\n\r\n", "Invalid response: Response code 600 not recognised"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "readResponseHead Invalid status line: HTTP/1.1 2x0 OK"},
      {"garbage\r\n\r\n", "readResponseHead Invalid status line: garbage"},
  };
  for (const auto& c : cases) {
    StreamPair p;
    // The peer stays open and sends nothing more, so each error has to come from these bytes
    // alone. For the bodies that are too long, the announced size must be enough.
    p.send(c.answer);
    auto r = readAnswer(*p.stream);
    ASSERT_FALSE(r.ok()) << c.answer;
    EXPECT_EQ(r.error(), ConnError::parse(c.message)) << c.answer;
    EXPECT_FALSE(p.stream->isClosed()) << "reading never closes the stream on an error";
  }
}

TEST(SwitchResponse, AnswersWithoutABody) {
  // 1xx before the answer is skipped; 204 and a HEAD answer read nothing more.
  StreamPair p;
  // The 204 names a length of 5 but has no body. A reader that believed it would take five bytes
  // of the next status line, and the later answers would no longer parse.
  p.send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
         "HTTP/1.1 304 Not Modified\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto r = readAnswer(*p.stream);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, 204);
  EXPECT_EQ(r.value().body, "");
  // The same kind of 200 answer with a length would have a body after a GET; here the 304 follows
  // at once.
  auto head = readAnswer(*p.stream, getRequest("HEAD"));
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value().status, 200);
  EXPECT_EQ(head.value().body, "");
  auto notModified = readAnswer(*p.stream);
  EXPECT_EQ(notModified.value().status, 304);
  EXPECT_EQ(readAnswer(*p.stream).value().body, "ok");
}

TEST(SwitchResponse, InterimAnswersAreBounded) {
  auto interim = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "HTTP/1.1 100 Continue\r\n\r\n";
    return text;
  };
  StreamPair p;
  // Equal lengths written twice are one length.
  p.send(interim(limits::kMaxInterimAnswers) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 02\r\n\r\nok");
  auto r = readAnswer(*p.stream);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().body, "ok");
  // One more than the 20 allowed fails. The 20 that went before the first answer are not added, as
  // the count starts anew with each answer.
  p.send(interim(limits::kMaxInterimAnswers + 1) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto over = readAnswer(*p.stream);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), ConnError::parse("switchResponse more than 20 interim answers"));
}

TEST(SwitchResponse, BodyEndedByTheStreamWarnsAndCloses) {
  StreamPair p;
  // With neither a length nor chunks the body runs to the end of the stream, and line breaks
  // inside it are kept.
  p.send("HTTP/1.1 200 OK\r\nX: y\r\n\r\nall of\r\nthis");
  // Without this the reader would go on waiting for the end of the body.
  p.closePeer();
  OutputCapture out;
  auto r = readAnswer(*p.stream);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().body, "all of\r\nthis");
  EXPECT_EQ(out.text(), "WARNING! No content-length header!\n");
  EXPECT_TRUE(p.stream->isClosed());
}

TEST(SwitchResponse, ShortBodyOnTheChannelIsWhatCame) {
  StreamPair p;
  // Ten bytes are promised and three come. In the Channel way of reading this is a success with
  // the short body, whereas the one-shot exchange reports ErrorClosed for a body cut short.
  p.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  p.closePeer();
  auto r = readAnswer(*p.stream);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().body, "abc");
}

// Leading zeros do not change the base, so 0012 is twelve. The largest length accepted is 2^63 -
// 1; the next number is refused although an unsigned 64-bit value could hold it. The last row
// nests 200000 parentheses, which must give nullopt like the other bad texts.
TEST(ReadContentLength, DigitsOnly) {
  EXPECT_EQ(readContentLength("0"), 0u);
  EXPECT_EQ(readContentLength("0012"), 12u);
  EXPECT_EQ(readContentLength("9223372036854775807"), 9223372036854775807u);
  for (const std::string& bad : std::vector<std::string>{"", "9223372036854775808", "+1", "-0", "1 2", "1.0", "0x1a", "0o7", "(1)", " 1",
                          std::string(200000, '(') + "1" + std::string(200000, ')')})
    EXPECT_EQ(readContentLength(bad), std::nullopt) << bad.substr(0, 20);
}

TEST(ReadResponseHead, OnlyCrLfEndsTheHead) {
  StreamPair p;
  // A lone LF follows the last header. It is not taken as the blank line that ends a head, so the
  // reader goes on looking and runs into the end of the stream.
  p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nhi");
  p.closePeer();
  EXPECT_THROW(readResponseHead(*p.stream), EndOfStreamError);

  StreamPair q;
  // Reading a single line is less strict than reading a head: a lone LF ends it. The last line has
  // no line break and gets one added; only the call after it meets the end.
  q.send("line one\nline two");
  q.closePeer();
  EXPECT_EQ(readHandleLine(*q.stream), "line one\n");
  EXPECT_EQ(readHandleLine(*q.stream), "line two\n");
  EXPECT_THROW(readHandleLine(*q.stream), EndOfStreamError);
}

// ---- the one-shot exchange ----

TEST(OneShot, WireBytesAndAnswer) {
  FakeGameServer server;
  server.route("/data.txt", FakeAnswer::ok("payload").with("Set-Cookie", "a=b"));
  auto answer = fetchUrlAnswer(mkuri(server.url("/data.txt?v=1")));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "payload");
  EXPECT_EQ(answer.headers, (Headers{{"Set-Cookie", "a=b"}, {"Content-Length", "7"}}));
  EXPECT_EQ(answer.uri.text(), server.url("/data.txt?v=1"));
  // The recorded bytes show that Connection: close is put in front of Host, before the headers
  // built by makeHttpRequest.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].raw, "GET /data.txt?v=1 HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" +
                             std::to_string(server.port()) + "\r\nUser-Agent: brackwen/2.27b\r\n\r\n");

  // A POST keeps its two headers and body behind "Connection: close".
  server.route("/login.php", [](const testing::FakeRequest& r) { return FakeAnswer::ok("got " + r.body); });
  // The empty password is still sent, as a name followed by the equals sign.
  auto posted = simpleHttpLogged(makeHttpRequest("ua", std::nullopt, mkuri(server.url("/login.php")),
                                                 Params{{"loginname", "me"}, {"password", ""}}));
  EXPECT_EQ(posted.body, "got loginname=me&password=");
  auto post = server.requests().at(1);
  EXPECT_EQ(post.headerNames(),
            (std::vector<std::string>{"Connection", "Host", "User-Agent", "Content-Type", "Content-Length"}));
}

TEST(OneShot, StatusIsNotLookedAtAndBodiesAreFramedEveryWay) {
  FakeGameServer server;
  // Sixteen bytes in chunks of 5 arrive as 5, 5, 5 and 1, each size line with an extension and the
  // last chunk followed by a trailer.
  FakeAnswer chunked = FakeAnswer::ok("0123456789abcdef");
  chunked.framing = FakeAnswer::Framing::Chunked;
  chunked.chunkSize = 5;
  chunked.chunkExtension = ";ext=1";
  chunked.trailers = {{"X-T", "1"}};
  server.route("/chunked", chunked);
  FakeAnswer toClose = FakeAnswer::ok("until the end");
  toClose.framing = FakeAnswer::Framing::ToClose;
  server.route("/toclose", toClose);
  FakeAnswer cont = FakeAnswer::ok("after continue");
  cont.continueFirst = true;
  server.route("/continue", cont);
  server.route("/redirect", FakeAnswer::redirect("/elsewhere"));

  OutputCapture out;
  // Nothing is routed at /missing, and the text of the 404 comes back like any other body; a
  // caller who cares has to look at the status.
  EXPECT_EQ(fetchUrlBody(mkuri(server.url("/missing"))), "not found: /missing");
  EXPECT_EQ(fetchUrlAnswer(mkuri(server.url("/missing"))).status, 404);
  EXPECT_EQ(fetchUrlBody(mkuri(server.url("/chunked"))), "0123456789abcdef");
  EXPECT_EQ(fetchUrlBody(mkuri(server.url("/toclose"))), "until the end");
  EXPECT_EQ(fetchUrlBody(mkuri(server.url("/continue"))), "after continue");
  EXPECT_EQ(fetchUrlBody(mkuri(server.url("/redirect"))), "redirecting") << "redirects are not followed";
  // A body that ends with the stream prints no warning here, unlike one read in the Channel way.
  EXPECT_EQ(out.text(), "");
}

TEST(OneShot, ExpectationFailedSendsTheRequestAgain) {
  FakeGameServer server;
  // 417 is HTTP's Expectation Failed, the status that makes the exchange repeat its request.
  server.routeSequence("/p", {FakeAnswer::withStatus(417), FakeAnswer::ok("second time")});
  auto posted = simpleHttpLogged(makeHttpRequest("ua", std::nullopt, mkuri(server.url("/p")), Params{{"a", "1"}}));
  EXPECT_EQ(posted.body, "second time");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request must match the first byte for byte, body included, and use the same
  // connection even though it says Connection: close.
  EXPECT_EQ(reqs[0].raw, reqs[1].raw);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

TEST(OneShot, ReadingErrorsArePrintedWithoutTheCookieAndRaised) {
  struct Case {
    std::function<void(FakeGameServer&)> setup;
    std::string shown;
  };
  const Case cases[] = {
      {[](FakeGameServer& s) { s.dropAtRequest(1); }, "ErrorClosed"},
      {[](FakeGameServer& s) { s.dropAtRequest(1, true); }, "ErrorReset"},
      {[](FakeGameServer& s) { s.route("/x", FakeAnswer::rawBytes("HTTP/1.1 OK\r\n\r\n")); },
       "ErrorParse \"readResponseHead Invalid status line: HTTP/1.1 OK\""},
      {[](FakeGameServer& s) {
         s.route("/x", FakeAnswer::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", true));
       },
       "ErrorClosed"},
  };
  // Each case has its own server, because a drop is set for a request by its number and must not
  // touch the next case.
  for (const auto& c : cases) {
    FakeGameServer server;
    c.setup(server);
    // The cookie is set so that the printed text can be checked for its absence: the expected head
    // below has no Cookie line.
    auto req = makeHttpRequest("ua", std::string("PHPSESSID=secret"), mkuri(server.url("/x")), std::nullopt);
    OutputCapture out;
    try {
      simpleHttpLogged(req);
      ADD_FAILURE() << c.shown;
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(), "simpleHTTP [" + c.shown + "]");
    }
    EXPECT_EQ(out.text(), "simpleHTTP: " + c.shown + " while downloading GET /x HTTP/1.1\r\nConnection: close\r\nHost: " +
                              "127.0.0.1:" + std::to_string(server.port()) + "\r\nUser-Agent: ua\r\n\r\n\n");
  }
}

TEST(OneShot, ConnectFailuresPassThroughUnprinted) {
  OutputCapture out;
  // Nothing listens on this port, so connecting fails before a request exists to be printed. The
  // IOError arrives as it is, without the simpleHTTP text around it.
  Uri refused = mkuri("http://127.0.0.1:" + std::to_string(FakeGameServer::closedPort()) + "/");
  try {
    fetchUrlBody(refused);
    ADD_FAILURE();
  } catch (const UserError&) {
    ADD_FAILURE() << "a refused connection is no user error";
  } catch (const IOError& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
  EXPECT_EQ(out.text(), "");
}

// A total left out is zero milliseconds, and zero is not taken as a limit already passed: /silent
// below still fails by its idle time.
limits::ExchangeLimits quickLimits(std::chrono::milliseconds idle, std::chrono::milliseconds total = {},
                                   uint64_t maxBody = limits::kMaxAnswerBody) {
  return limits::ExchangeLimits{idle, total, maxBody};
}

TEST(OneShot, AnAnswerPastTheLimitsFailsWithTheExchangesTexts) {
  using namespace std::chrono_literals;
  // Each route breaks one limit. The trickle needs about 6 s, 200 bytes at 30 ms, so it never
  // idles for 10 s but cannot finish in 300 ms. The three bodies of 11 bytes are one over a limit
  // of 10 and differ only in framing: by length, in chunks of 4, 4 and 3, and to the close. The
  // long header value alone is as large as a whole head may be.
  FakeGameServer server;
  server.route("/silent", FakeAnswer::silent());
  // Two hundred bytes at one every 30 ms: making progress, never done in time.
  server.route("/trickle", FakeAnswer::trickled(std::string(200, 't'), 30ms));
  server.route("/big", FakeAnswer::ok(std::string(11, 'b')));
  FakeAnswer chunked = FakeAnswer::ok(std::string(11, 'c'));
  chunked.framing = FakeAnswer::Framing::Chunked;
  chunked.chunkSize = 4;
  server.route("/bigchunks", chunked);
  FakeAnswer toClose = FakeAnswer::ok(std::string(11, 'e'));
  toClose.framing = FakeAnswer::Framing::ToClose;
  server.route("/bigtoclose", toClose);
  server.route("/bighead", FakeAnswer::ok("x").with("X-Long", std::string(limits::kMaxAnswerHead, 'h')));
  const std::string peer = "127.0.0.1:" + std::to_string(server.port());
  const std::string tooBig = "ErrorParse \"switchResponse the answer's body is longer than 10 bytes\"";
  struct Case {
    std::string path;
    limits::ExchangeLimits limits;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"/silent", quickLimits(200ms), "ErrorMisc \"no answer from " + peer + " for 0.2 seconds\""},
      {"/trickle", quickLimits(10s, 300ms),
       "ErrorMisc \"the exchange with " + peer + " took longer than 0.3 seconds in all\""},
      {"/big", quickLimits(10s, {}, 10), tooBig},
      {"/bigchunks", quickLimits(10s, {}, 10), tooBig},
      {"/bigtoclose", quickLimits(10s, {}, 10), tooBig},
      {"/bighead", quickLimits(10s),
       "ErrorParse \"readResponseHead the answer's head is longer than 1048576 bytes\""},
  };
  for (const auto& c : cases) {
    OutputCapture out;
    try {
      fetchUrlBody(mkuri(server.url(c.path)), c.limits);
      ADD_FAILURE() << c.path;
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(), "simpleHTTP [" + c.shown + "]");
    }
    // Only the start is compared, since the rest of the request head follows it.
    EXPECT_TRUE(out.text().starts_with("simpleHTTP: " + c.shown + " while downloading GET " + c.path)) << out.text();
  }

  // Within the limits an answer arrives, however slowly.
  FakeAnswer late = FakeAnswer::ok("late");
  late.delay = 300ms;
  server.route("/late", late);
  EXPECT_EQ(fetchUrlBody(mkuri(server.url("/late")), quickLimits(10s, 60s)), "late");
  server.route("/slowly", FakeAnswer::trickled("slowly", 5ms, 7));
  // The body has six bytes and the limit is 6, so a body of exactly the limit passes.
  EXPECT_EQ(fetchUrlBody(mkuri(server.url("/slowly")), quickLimits(10s, 60s, 6)), "slowly");
}

TEST(OpenTcpConnection, AddressesAndPorts) {
  FakeGameServer server;
  auto byNumber = openTCPConnection(server.url());
  EXPECT_EQ(byNumber->peer(), "127.0.0.1:" + std::to_string(server.port()));
  auto byName = openTCPConnection("http://localhost:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(byName->peer(), "localhost:" + std::to_string(server.port()));

  // Without a port, port 80; the scheme is not looked at.
  try {
    // Port 80 of the machine running the test may be open or not, so both outcomes are accepted:
    // the peer's name after a connection, or the address in the error text.
    auto s = openTCPConnection("https://127.0.0.1/");
    EXPECT_EQ(s->peer(), "127.0.0.1:80");
  } catch (const IOError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:80"), std::string::npos) << e.what();
  }
  // An address without a host is the caller's mistake and a UserError; a connection that fails is
  // an IOError.
  EXPECT_THROW(openTCPConnection("/relative/only"), UserError);
  EXPECT_THROW(openTCPConnection("not a url"), UserError);
}

// ---- the browser side ----

HttpResult<ReceivedRequest> receive(std::string_view bytes, bool closeAfter = true) {
  StreamPair p;
  p.send(bytes);
  // Closing lets a reader that wants more bytes meet the end instead of waiting. With closeAfter
  // false the peer stays open until the function returns, so the reader has to stop by itself at
  // the end of the request.
  if (closeAfter) p.closePeer();
  return receiveHTTP(*p.stream);
}

TEST(ReceiveHttp, RequestLines) {
  // The square brackets of the query come back escaped, and the lower-case cookie header gets its
  // standard spelling.
  auto r = receive("GET /x?a[]=1 HTTP/1.1\r\nHost: h\r\ncookie: c=1\r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().method, (HttpMethod{HttpMethod::Kind::Get, "GET"}));
  EXPECT_EQ(r.value().uri.text(), "/x?a%5B%5D=1");
  EXPECT_EQ(r.value().headers, (Headers{{"Host", "h"}, {"Cookie", "c=1"}}));

  // Methods are compared with their case, so get is a custom method and not GET.
  auto custom = receive("get /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(custom.value().method, (HttpMethod{HttpMethod::Kind::Custom, "get"}));
  // Version 1.0 is recorded as an extra header in front of the others. A request line with no
  // version at all, below, is accepted and adds no such header.
  auto old = receive("GET /x HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_EQ(old.value().headers, (Headers{{"X-HTTP-Version", "HTTP/1.0"}, {"Host", "h"}}));
  auto bare = receive("GET /x\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bare.value().headers, (Headers{{"Host", "h"}}));

  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\n\r\n", "GET a\"b HTTP/1.1\r\n\r\n"}) {
    auto e = receive(bad);
    ASSERT_FALSE(e.ok()) << bad;
    // Takes the text up to the first CR, because the error repeats the request line without its
    // line break.
    std::string line(bad, std::string_view(bad).find('\r'));
    EXPECT_EQ(e.error().text(), "ErrorParse " + vt::show("parseRequestHead Request command line parse failure: " + line));
  }
}

TEST(ReceiveHttp, Bodies) {
  // Of 12abc the leading digits count here, so twelve bytes are read and "extra" is left in the
  // stream. Reading an answer refuses the same value.
  auto junk = receive("POST /p HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n0123456789ABextra", false);
  ASSERT_TRUE(junk.ok());
  EXPECT_EQ(junk.value().body, "0123456789AB");

  // The trailers of a request are added to its headers at the end, while those of an answer are
  // dropped.
  auto chunked = receive("POST /p HTTP/1.1\r\nTransfer-Encoding:  CHUNKED \r\n\r\n3;x=y\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ(chunked.value().body, "abc");
  EXPECT_EQ(chunked.value().headers.back(), (std::pair<std::string, std::string>{"X-Trailer", "t"}));

  EXPECT_EQ(receive("POST /p HTTP/1.1\r\nContent-Length: abc\r\n\r\n").error(),
            ConnError::parse("unrecognized Content-Length value abc"));
  EXPECT_EQ(receive("POST /p HTTP/1.1\r\nContent-Length: -3\r\n\r\n").error(),
            ConnError::parse("unrecognized Content-Length value -3"));
  EXPECT_EQ(receive("POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n").error(),
            ConnError::parse("receiveHTTP Unknown Transfer-Encoding"));
  EXPECT_EQ(receive("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc").error(), ConnError::closed())
      << "a body cut short is not passed on";
}

TEST(ReceiveHttp, RequestsOverALimitAreRefusedWithTheirAnswer) {
  // In order: the longest line, the whole head, the number of headers and the body. They are small
  // enough for each case to pass one limit while staying within those checked before it.
  const RequestLimits small{64, 256, 4, 100};
  const std::string line = "a line of the request is longer than 64 bytes";
  const std::string head = "the request head is longer than 256 bytes";
  const std::string headers = "the request has more than 4 headers";
  const std::string body = "the request body is longer than 100 bytes";
  // The line is valueLength + 3 bytes long without its line break, so 61 gives exactly the 64
  // allowed and 62 is one too many.
  auto header = [](size_t valueLength) { return "X: " + std::string(valueLength, 'v') + "\r\n"; };
  struct Case {
    std::string request;
    int status;  // 0: read as usual
    std::string what;
  };
  // The first path gives 5 + 50 + 9 = 64 bytes, the next 65. Chunk sizes are hexadecimal: 65 is
  // 101, and 32 followed by 33 is 50 + 51, again 101 against a limit of 100. In the last row the
  // head and its two trailers pass 256 bytes with only four headers, so the size is what refuses
  // it.
  const std::vector<Case> cases = {
      {"GET /" + std::string(50, 'p') + " HTTP/1.1\r\n\r\n", 0, ""},  // 64 bytes
      {"GET /" + std::string(51, 'p') + " HTTP/1.1\r\n\r\n", 431, line},
      {"GET / HTTP/1.1\r\n" + header(61) + "\r\n", 0, ""},
      {"GET / HTTP/1.1\r\n" + header(62) + "\r\n", 431, line},
      {"GET / HTTP/1.1\r\n" + header(62), 431, line},  // without waiting for the line's end
      {"GET / HTTP/1.1\r\n" + header(60) + header(60) + header(60) + header(60) + "\r\n", 431, head},
      {std::string(250, '\n') + "GET / HTTP/1.1\r\n\r\n", 431, head},  // blank lines before it count
      {"GET / HTTP/1.1\r\n" + header(1) + header(1) + header(1) + header(1) + "\r\n", 0, ""},
      {"GET / HTTP/1.1\r\n" + header(1) + header(1) + header(1) + header(1) + header(1) + "\r\n", 431, headers},
      {"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 0, ""},
      {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413, body},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413, body},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n", 413, body},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffffff\r\n", 413, body},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'b') + "\r\n33\r\n", 413,
       body},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(70, 'e') + "\r\n", 431, line},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(70, 't') + "\r\n", 431, line},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + header(1) + header(1) + "\r\n0\r\n" + header(1) +
           header(1) + "\r\n",
       431, headers},  // trailers count among the headers
      {"POST /" + std::string(45, 'p') + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + header(59) + "\r\n0\r\n" +
           header(59) + header(59) + "\r\n",
       431, head},
  };
  for (const auto& c : cases) {
    StreamPair p;
    p.stream->setTimeout(std::chrono::seconds(10));  // a reader that waited for more would fail, not hang
    p.send(c.request);
    // For a refused body the announced size must be enough, since the bytes themselves are never
    // sent.
    auto r = receiveHTTP(*p.stream, small);
    if (c.status == 0) {
      EXPECT_TRUE(r.ok()) << vt::show(c.request) << " " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << vt::show(c.request);
    // One error has three forms: the value with its status, the text with the function's name in
    // front, and the sentence meant for the answer to the browser.
    EXPECT_EQ(r.error(), ConnError::overLimit(c.status, c.what)) << vt::show(c.request) << " " << r.error().text();
    EXPECT_EQ(r.error().text(), "ErrorParse " + vt::show("receiveHTTP " + c.what));
    EXPECT_EQ(r.error().limitAnswerText(), "Error: " + c.what + ".");
  }
}

TEST(ReceiveHttp, TheProxysOwnLimits) {
  // Gives the status a request is refused with, or 0. A request of many kilobytes may not fit the
  // socket's buffer, so another thread sends it while this one reads; it then shuts down its
  // sending side, which ends the stream for the reader.
  auto over = [](const std::string& request) {
    StreamPair p;
    std::thread sender([&] {
      p.send(request);
      ::shutdown(p.peer.get(), SHUT_WR);
    });
    auto r = receiveHTTP(*p.stream);
    sender.join();
    // An error that has nothing to do with a limit also gives 0, so 0 does not mean that the
    // request was read.
    return r.ok() ? 0 : r.error().limitStatus;
  };
  const std::string get = "GET / HTTP/1.1\r\n";
  // The three bytes of the name, colon and blank bring the line to exactly 16384; the next request
  // has one byte more.
  EXPECT_EQ(over(get + "X: " + std::string(16384 - 3, 'v') + "\r\n\r\n"), 0);
  EXPECT_EQ(over(get + "X: " + std::string(16384 - 2, 'v') + "\r\n\r\n"), 431);
  std::string many = get;
  for (int i = 0; i < 200; ++i) many += "H" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(over(many + "\r\n"), 0);
  EXPECT_EQ(over(many + "H: v\r\n\r\n"), 431);
  std::string wide = get;
  // Each line has 13203 bytes, below the limit for one line, and five headers are far fewer than
  // 200. Their sum of 66015 bytes is what refuses the request.
  for (int i = 0; i < 5; ++i) wide += "H: " + std::string(13200, 'w') + "\r\n";
  EXPECT_EQ(over(wide + "\r\n"), 431) << "65 KB of head";
  // 16777216 is 2^24, the largest body allowed; the length alone decides, as no body follows.
  EXPECT_EQ(over("POST / HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n"), 0) << "ends early: ErrorClosed";
  EXPECT_EQ(over("POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n"), 413);
  EXPECT_EQ(limits::kMaxRequestHeaders, 200u);
}

TEST(ReceiveHttp, ConnectionErrorsAndTheirTextForms) {
  // The end of the stream gives the same error before the first byte as in the middle of a header.
  EXPECT_EQ(receive("").error().text(), "ErrorClosed");
  EXPECT_EQ(receive("GET /x HTTP/1.1\r\nHost:").error().text(), "ErrorClosed");

  FakeGameServer server;
  server.dropAtRequest(1, true);
  auto conn = openTCPConnection(server.url());
  conn->write("GET /x HTTP/1.1\r\n\r\n");
  conn->flush();
  ASSERT_TRUE(server.waitForRequests(1));
  // The server has the request by now; the pause gives its reset time to arrive before the read
  // begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto viaTcp = receiveHTTP(*conn);
  EXPECT_EQ(viaTcp.error().text(), "ErrorReset");

  EXPECT_EQ(ConnError::misc("a \"b\"").text(), "ErrorMisc \"a \\\"b\\\"\"");
}

TEST(WriteHttpResponse, HeadThenBody) {
  StreamPair p;
  // The reason text is empty, but the blank after the status stays. No Content-Length is added and
  // the stream is left open, so showing the browser where the body ends is up to the caller.
  writeHttpResponse(*p.stream, HttpResponse{200, "", {{"Set-Cookie", "a=b"}, {"Content-Type", "text/html"}}, "<p>"});
  EXPECT_EQ(p.received(), "HTTP/1.1 200 \r\nSet-Cookie: a=b\r\nContent-Type: text/html\r\n\r\n<p>");
  writeHttpResponse(*p.stream, HttpResponse{503, "", {}, ""});
  EXPECT_EQ(p.received(), "HTTP/1.1 503 \r\n\r\n");
  EXPECT_FALSE(p.stream->isClosed());
}

}  // namespace
}  // namespace brackwen
