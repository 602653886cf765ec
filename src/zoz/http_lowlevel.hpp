#pragma once
// The HTTP/1.1 wire, both sides, over POSIX sockets.
//
// Written by hand: the game server and the browser see exact header order and
// spelling, lenient chunk lines, pipelined answers and the one-shot exchange,
// which no packaged HTTP library keeps byte for byte.
//
// Towards the game server: makeHttpRequest builds a request, simpleHttpLogged
// runs the one-shot exchange on a fresh connection, openTCPConnection opens the
// kept-alive stream of the connection channel, and readResponseHead +
// switchResponse read one answer from it.
//
// Towards the browser: receiveHTTP reads one request from an accepted
// connection (a malformed request is a result, never a raised failure) and
// writeHttpResponse writes the answer; ConnError::text() is what the local
// server prints after "recverror ".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/errors.hpp"
#include "util/uri.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/limits.hpp"

namespace brackwen {

// The answer of one exchange with the game server.
struct HttpAnswer {
  Uri uri;           // the request URI
  std::string body;  // one character per byte
  Headers headers;   // in response order
  int status = 0;
};

// ---- descriptors and streams ------------------------------------------------

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The stream ended where more was needed (what() is "end of file").
class EndOfStreamError : public IOError {
 public:
  EndOfStreamError() : IOError("end of file") {}
};
// The peer reset the connection.
class ConnectionResetError : public IOError {
 public:
  explicit ConnectionResetError(const std::string& text) : IOError(text) {}
};
// A read, write or connect made no progress within the stream's time limit,
// or the exchange ran past its deadline.
class TimeoutError : public IOError {
 public:
  explicit TimeoutError(const std::string& text) : IOError(text) {}
};
// An answer passed one of the size limits.
class TooLargeError : public IOError {
 public:
  explicit TooLargeError(const std::string& text) : IOError(text) {}
};

// A connected socket as a byte stream, one character per byte. Reads are
// buffered; writes collect until flush(). One thread may read while another
// writes. close() shuts the connection down at once (a blocked reader wakes up
// to the end of the stream); the descriptor itself is released when the stream
// is destroyed, so no thread ever uses a descriptor number that was reused.
class SocketStream {
 public:
  // peer names the other end in error texts ("host:port").
  explicit SocketStream(UniqueFd fd, std::string peer = "");
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // How long a read or write may go without progress before it fails with
  // TimeoutError; 0 waits for ever.
  void setTimeout(std::chrono::milliseconds timeout);
  void setTimeout(int seconds) { setTimeout(std::chrono::seconds(seconds)); }
  // A read after this moment fails with TimeoutError, however the bytes
  // trickle in; `total` names the limit in the error text.
  void setDeadline(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds total);
  // The same for writing (flush), kept apart: on a pipelined connection one
  // thread writes the next request while another reads an answer.
  void setWriteDeadline(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds total);

  // The bytes up to the next LF, without it, with "\n" appended (a last line
  // without LF counts as a line). At the end of the stream: EndOfStreamError.
  std::string readLine();
  // The same line when it is at most maxBytes long with its LF; none when it is
  // longer, and then nothing of it is consumed. Memory stays within maxBytes
  // and one read.
  std::optional<std::string> readLineUpTo(size_t maxBytes);
  // n bytes, fewer when the stream ends first. Memory grows with what arrives,
  // not with n.
  std::string readUpTo(uint64_t n);
  std::string readToEnd();

  void write(std::string_view bytes);
  void flush();

  void close();
  // The end of a browser connection: the sending side is shut down (what was
  // written goes out, then the end of the stream), then what the peer still
  // sends is read and dropped until it closes, `time` has passed or `maxBytes`
  // have come, and then the stream is closed. Closing with unread bytes would
  // reset the connection and cut the answer short.
  void closeLingering(std::chrono::milliseconds time = limits::kLingerTime,
                      size_t maxBytes = limits::kLingerBytes);
  bool isClosed() const { return closed_.load(); }
  int fd() const { return fd_.get(); }
  const std::string& peer() const { return peer_; }

  // For a kept-alive stream with nothing asked on it: whether the peer has
  // closed it, reset it or sent bytes nobody asked for. Never blocks.
  bool brokenWhileIdle() const;
  // Bytes received and not read yet; for the reader.
  bool hasUnreadBytes() const { return rpos_ < rbuf_.size(); }

 private:
  // Fills the read buffer; false at the end of the stream.
  bool fill();

  UniqueFd fd_;
  std::string peer_;
  std::atomic<bool> closed_{false};
  std::string rbuf_;
  size_t rpos_ = 0;
  std::string wbuf_;
  std::chrono::milliseconds timeout_{0};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds total_{0};
  std::optional<std::chrono::steady_clock::time_point> writeDeadline_;
  std::chrono::milliseconds writeTotal_{0};
};

// ---- messages ---------------------------------------------------------------

// A request for the game server: method ("GET" or "POST"), the origin-form URI
// (path and query), headers in wire order, body.
struct PreparedRequest {
  std::string method;
  Uri uri;
  Headers headers;
  std::string body;
};

// The request line target: path and query, with a "/" in front when the path
// does not begin with one.
std::string requestTarget(const Uri& uri);
// Request line, header lines, empty line, each ended by CR LF.
std::string requestHeadText(const PreparedRequest& request);

// Status (three digits), reason, headers (names written exactly as given, in
// order), body. The local server's answers and the game server's answers.
struct HttpResponse {
  int status = 200;
  std::string reason;
  Headers headers;
  std::string body;
};
// "HTTP/1.1", the three digits, the reason, the header lines, the empty line.
std::string responseHeadText(const HttpResponse& response);

struct ResponseHead {
  std::string version;
  int status = 0;
  std::string reason;
  Headers headers;
};

// The methods a browser request may carry; any other word is Custom (exact case).
struct HttpMethod {
  enum class Kind { Head, Put, Get, Post, Delete, Options, Trace, Connect, Custom };
  Kind kind = Kind::Get;
  std::string word;  // the received word
  static HttpMethod fromWord(std::string_view word);
  bool operator==(const HttpMethod&) const = default;
};

// A request read from the browser.
struct ReceivedRequest {
  HttpMethod method;
  Uri uri;  // a URI reference
  Headers headers;
  std::string body;
};

struct RequestHead {
  HttpMethod method;
  Uri uri;
  Headers headers;
};

// A reading error: the connection closed, or reset, or a parse error or another
// error with its message.
struct ConnError {
  enum class Kind { Closed, Reset, Parse, Misc };
  Kind kind = Kind::Closed;
  std::string message;
  // A browser request over one of the limits: the status of the answer it gets
  // (431 for the head, 413 for the body); 0 for every other error.
  int limitStatus = 0;

  static ConnError closed() { return {Kind::Closed, {}}; }
  static ConnError reset() { return {Kind::Reset, {}}; }
  static ConnError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
  static ConnError misc(std::string message) { return {Kind::Misc, std::move(message)}; }
  // A parse error "receiveHTTP <what>" of a request over a limit.
  static ConnError overLimit(int status, const std::string& what);

  // "ErrorClosed", "ErrorReset", "ErrorParse " or "ErrorMisc " + the message
  // as a quoted text.
  std::string text() const;
  // For a request over a limit, the body of its answer: "Error: <what>."
  std::string limitAnswerText() const;
  bool operator==(const ConnError&) const = default;
};

// A value or the reading error that stood in its way.
template <class T>
class HttpResult {
 public:
  HttpResult(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  HttpResult(ConnError error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const ConnError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ConnError> v_;
};

// ---- headers ----------------------------------------------------------------

// The standard spelling for the header names HTTP defines ("content-length" is
// "Content-Length"), the received text for any other name.
std::string canonicalHeaderName(std::string_view name);
// The received headers as (name, value) pairs, in order. Names are already in
// canonical form when parsed, so this is a copy.
Headers headerPairs(const Headers& headers);
// The value of the first header with exactly this name.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);
// Header lines (line ends allowed) as pairs; a line starting with a blank or a
// tab continues the one before; empty lines are skipped.
HttpResult<Headers> parseHeaderLines(const std::vector<std::string>& lines, size_t from = 0);

// ---- form encoding ----------------------------------------------------------

// application/x-www-form-urlencoded: letters, digits and @-._~:/?#[]!$'()*,;
// stay, a blank becomes "+", every other byte "%XX" (upper-case hex); pairs
// name=value joined by "&".
std::string formEncode(const Params& params);
// The same for a URL query, where "#" would end the query: it is written %23.
std::string formEncodeQuery(const Params& params);

// ---- game-server side -------------------------------------------------------

// (the request URI as given, the request): GET without parameters, else a POST
// of the form-encoded pairs. Headers: Host, Cookie (when given), User-Agent,
// and for a POST Content-Type and Content-Length. A cookie or user agent that
// holds CR or LF is refused with a UserError: it would put lines of the
// browser's choosing on the wire.
std::pair<Uri, PreparedRequest> makeHttpRequest(std::string_view useragent, const std::optional<std::string>& cookie,
                                                const Uri& uri, const OptParams& params);

// The one-shot exchange: a fresh connection to the Host header's host and port
// (80 by default), "Connection: close" in front, the answer read, the
// connection closed. A reading error prints "simpleHTTP: <error> while
// downloading <head without the Cookie line>" and raises the UserError
// "simpleHTTP [<error>]"; an answer that stops coming within the limits is
// such an error (ErrorMisc with the time-out's text), and so is one over the
// size limit. Lookup, connect and write failures pass through unprinted.
HttpAnswer simpleHttpLogged(const std::pair<Uri, PreparedRequest>& request,
                            const limits::ExchangeLimits& limits = limits::gameServerExchange());

// A kept-alive stream to the host and port (80 by default) of an absolute URL;
// its scheme is not looked at. Lookup failures raise the UserErrors
// "openTCPConnection: host lookup failure for <quoted host>" and
// "openTCPConnection: no addresses in host entry for <quoted host>". A timeout
// above 0 bounds the connect and then every read and write of the stream.
std::shared_ptr<SocketStream> openTCPConnection(std::string_view url, std::chrono::milliseconds timeout = {});

// A line as SocketStream::readLine gives it.
std::string readHandleLine(SocketStream& stream);
// Lines up to and including the first that is exactly "\r\n". A head longer
// than maxBytes in all raises TooLargeError.
std::vector<std::string> readHeaderLines(SocketStream& stream, size_t maxBytes = limits::kMaxAnswerHead);
// Status line and headers; a head that does not parse, or is longer than
// kMaxAnswerHead, is a reading error; the end of the stream raises
// EndOfStreamError.
HttpResult<ResponseHead> readResponseHead(SocketStream& stream);

// How an answer is read: on the kept-alive channel, or in the one-shot exchange,
// which writes the request again after a 417, prints no warning for a body
// that the closing ends, and counts a body cut short by the end of the stream
// as a closed connection.
enum class AnswerReading { Channel, OneShot };

// The rest of an answer after its head: interim 1xx answers skipped, the body
// read by chunks, by Content-Length (digits only) or to the end of the stream
// (then the stream is closed and "WARNING! No content-length header!"
// printed). A body longer than maxBody is a reading error, found before more
// than maxBody bytes of it are kept. Nothing is written except for a 417 in the
// one-shot exchange. The stream is never closed on an error.
HttpResult<HttpResponse> switchResponse(SocketStream& stream, HttpResult<ResponseHead> head,
                                        const PreparedRequest& request,
                                        AnswerReading reading = AnswerReading::Channel,
                                        uint64_t maxBody = limits::kMaxAnswerBody);

// A Content-Length value: decimal digits only, and a number that fits; none
// otherwise.
std::optional<uint64_t> readContentLength(std::string_view value);

// ---- browser side -----------------------------------------------------------

// A TCP socket over IPv4 with keep-alive on; the caller owns it.
UniqueFd newTcpSocket();

// What receiveHTTP reads at most (the defaults are the proxy's; tests make
// them small).
struct RequestLimits {
  size_t maxLine = limits::kMaxRequestLine;
  size_t maxHead = limits::kMaxRequestHead;
  size_t maxHeaders = limits::kMaxRequestHeaders;
  uint64_t maxBody = limits::kMaxRequestBody;
  // Time in all, however the bytes trickle in: the head from headStarted
  // (unset: when the reading begins), the body from the end of the head.
  // 0: no limit of that kind.
  std::chrono::milliseconds headTime = limits::kBrowserHeadTime;
  std::chrono::milliseconds bodyTime = limits::kBrowserBodyTime;
  std::optional<std::chrono::steady_clock::time_point> headStarted{};
};

// One request from an accepted connection: head, then the body by chunks or by
// Content-Length. A stream that ends first is ErrorClosed, a reset ErrorReset.
// A request over a limit is a parse error with its limitStatus; reading stops
// at the line or length that passed the limit. A head or body that takes
// longer than its time is ErrorMisc with a text that says which.
HttpResult<ReceivedRequest> receiveHTTP(SocketStream& stream, const RequestLimits& limits = {});
// The head lines (line ends allowed), the request line first. "[" and "]" of the
// target are percent-encoded before it is parsed.
HttpResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines);
// With words after the target whose first is not "HTTP/1.1": "X-HTTP-Version"
// with that word in front of the headers.
Headers addVersionHeader(const std::vector<std::string>& versionWords, Headers headers);
// The head text, then the body; the stream stays open.
void writeHttpResponse(SocketStream& stream, const HttpResponse& response);

}  // namespace brackwen
