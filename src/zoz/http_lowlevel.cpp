/*
 * Speaks HTTP/1.1 over blocking TCP sockets, both as a client of the game server and as a server
 * for the browser. SocketStream buffers each direction and turns timeouts, resets and a stream's
 * end into different exceptions, while the parsers above it return HttpResult values. A one-shot
 * fetch goes from connectTo through write and flush to readResponseHead and switchResponse; a
 * browser's request goes through RequestReader. Both sides share readChunks, with their
 * differences in ChunkRules. Written bytes stay in memory until flush, so each sender must end
 * with it.
 */
#include "zoz/http_lowlevel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

#include "util/output.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

// ---- descriptors and streams ------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// The argument must differ from the descriptor already held: that one is closed first, so passing
// it again would leave fd_ naming a closed descriptor. A negative fd_ means that none is held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

constexpr size_t kReadChunk = 32 * 1024;

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a text of its own instead of filling buf, so its return value is
  // what counts.
  return strerror_r(err, buf, sizeof buf);
}

void setSocketTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 s and 500000 us. All zeros tells the socket to wait without limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) throwErrno("setsockopt");
}

// Milliseconds from now to a moment, rounded up, at least 0.
int millisecondsUntil(std::chrono::steady_clock::time_point moment) {
  // Rounding up keeps a moment 0.4 ms away from reading as already passed.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(moment - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // The cap keeps a far-off moment, such as the time_point::max() that inTime uses for "no limit",
  // within poll's int argument.
  return static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
}

}  // namespace

SocketStream::SocketStream(UniqueFd fd, std::string peer) : fd_(std::move(fd)), peer_(std::move(peer)) {}

void SocketStream::setTimeout(std::chrono::milliseconds timeout) {
  // Zero and negative values both mean no idle limit. The limit covers each single receive or
  // send, not the whole exchange.
  timeout_ = timeout.count() > 0 ? timeout : std::chrono::milliseconds(0);
  setSocketTimeout(fd_.get(), SO_RCVTIMEO, timeout_);
  setSocketTimeout(fd_.get(), SO_SNDTIMEO, timeout_);
}

// Only the moment decides when reading stops; total is kept for the error text and is not added to
// it.
void SocketStream::setDeadline(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds total) {
  deadline_ = deadline;
  total_ = total;
}

void SocketStream::setWriteDeadline(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds total) {
  writeDeadline_ = deadline;
  writeTotal_ = total;
}

// Waits for one receive and appends what it brought; false means the stream has ended. It may
// shift rbuf_ and rpos_, so a caller that keeps an index into the buffer must correct it, as
// readLineUpTo does.
bool SocketStream::fill() {
  // Drop what was consumed, so a long-lived stream's buffer stays small.
  if (rpos_ == rbuf_.size() || rpos_ >= kReadChunk) {
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }
  char chunk[kReadChunk];
  for (;;) {
    if (deadline_) {
      // The idle limit is the socket's own, so a receive that it ends before
      // the deadline needs no wait of its own; only one that could outlast
      // the deadline waits for it first.
      int left = millisecondsUntil(*deadline_);
      // With an idle limit of 30 s and 60 s left, the receive's own timeout fires first and no
      // poll is needed. With 10 s left, poll waits at most those 10 s.
      bool idleFirst = timeout_.count() > 0 && timeout_.count() < left;
      if (!idleFirst) {
        pollfd p{fd_.get(), POLLIN, 0};
        int ready = left > 0 ? ::poll(&p, 1, left) : 0;
        // Going round again recomputes the time left, so signals cannot stretch the deadline.
        if (ready < 0 && errno == EINTR) continue;
        // Once the deadline has passed, poll is not even called and the read fails, although bytes
        // may be waiting in the socket.
        if (ready == 0)
          throw TimeoutError("the exchange with " + peer_ + " took longer than " + limits::durationText(total_) +
                             " in all");
      }
    }
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      rbuf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    int err = errno;
    if (err == EINTR) continue;
    // This is how an expired SO_RCVTIMEO shows itself on a blocking socket.
    if (err == EAGAIN || err == EWOULDBLOCK)
      throw TimeoutError("no answer from " + peer_ + " for " + limits::durationText(timeout_));
    if (err == ECONNRESET) throw ConnectionResetError("recv: " + errnoText(err));
    // A stream shut down by close() reads as ended.
    if (closed_.load()) return false;
    throwErrno("recv", err);
  }
}

// No line can reach npos bytes, so the optional always holds a value here.
std::string SocketStream::readLine() { return *readLineUpTo(std::string::npos); }

// maxBytes includes the line feed: with 10, nine bytes and the line feed pass, while ten bytes
// before it give none. A line that is too long stays unread. At the stream's end an unfinished
// last line is returned with a line feed added, and EndOfStreamError is raised when nothing is
// left.
std::optional<std::string> SocketStream::readLineUpTo(size_t maxBytes) {
  size_t scanned = rpos_;
  for (;;) {
    size_t nl = rbuf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl - rpos_ >= maxBytes) return std::nullopt;
      std::string line = rbuf_.substr(rpos_, nl - rpos_);
      rpos_ = nl + 1;
      line += '\n';
      return line;
    }
    // The next search starts behind what was already looked at, so a long line arriving in small
    // pieces is not scanned from its start each time.
    scanned = rbuf_.size();
    // Gives up as soon as the limit is reached, without waiting for a line feed, so an endless
    // line cannot fill the memory.
    if (scanned - rpos_ >= maxBytes) return std::nullopt;
    size_t keptFrom = rpos_;
    if (!fill()) {
      if (rpos_ == rbuf_.size()) throw EndOfStreamError();
      if (rbuf_.size() - rpos_ >= maxBytes) return std::nullopt;
      std::string line = rbuf_.substr(rpos_);
      rpos_ = rbuf_.size();
      line += '\n';
      return line;
    }
    // fill() may have compacted the buffer.
    if (keptFrom != rpos_) scanned -= keptFrom - rpos_;
  }
}

// Returns fewer than n bytes only when the stream ends first, so callers compare sizes to notice a
// cut. The text grows with what arrives; nothing is reserved for n, which may be a huge announced
// length.
std::string SocketStream::readUpTo(uint64_t n) {
  std::string out;
  while (out.size() < n) {
    if (rpos_ == rbuf_.size() && !fill()) break;
    size_t take = static_cast<size_t>(std::min<uint64_t>(n - out.size(), rbuf_.size() - rpos_));
    out.append(rbuf_, rpos_, take);
    rpos_ += take;
  }
  return out;
}

std::string SocketStream::readToEnd() {
  std::string out;
  for (;;) {
    out.append(rbuf_, rpos_, std::string::npos);
    // The buffer is emptied before each fill, so no byte is appended to the result twice.
    rbuf_.clear();
    rpos_ = 0;
    if (!fill()) return out;
  }
}

void SocketStream::write(std::string_view bytes) { wbuf_.append(bytes); }

// Sends the whole buffer or throws. A failure empties the buffer as well, so that a later flush
// cannot send the remainder behind a message that went out in part.
void SocketStream::flush() {
  size_t sent = 0;
  while (sent < wbuf_.size()) {
    // Without this flag, writing to a connection the peer has closed raises SIGPIPE, which ends
    // the process by default.
    int flags = MSG_NOSIGNAL;
    if (writeDeadline_) {
      // As in fill(): a send that the idle limit ends before the deadline
      // blocks as always; one that could outlast it waits for room first and
      // takes only what fits.
      int left = millisecondsUntil(*writeDeadline_);
      if (!(timeout_.count() > 0 && timeout_.count() < left)) {
        pollfd p{fd_.get(), POLLOUT, 0};
        int ready = left > 0 ? ::poll(&p, 1, left) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          wbuf_.clear();
          throw TimeoutError("the exchange with " + peer_ + " took longer than " + limits::durationText(writeTotal_) +
                             " in all");
        }
        flags |= MSG_DONTWAIT;
      }
    }
    ssize_t n = ::send(fd_.get(), wbuf_.data() + sent, wbuf_.size() - sent, flags);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // The room that poll saw can be gone again, so this only goes back to waiting under the
    // deadline. Without MSG_DONTWAIT the same error means that the idle limit has passed.
    if ((flags & MSG_DONTWAIT) && (err == EAGAIN || err == EWOULDBLOCK)) continue;
    wbuf_.clear();
    if (err == EAGAIN || err == EWOULDBLOCK)
      throw TimeoutError("could not write to " + peer_ + " for " + limits::durationText(timeout_));
    if (err == ECONNRESET) throw ConnectionResetError("send: " + errnoText(err));
    throwErrno("send", err);
  }
  wbuf_.clear();
}

// Shuts the connection down but keeps the descriptor until the stream is destroyed. A thread
// blocked in recv wakes up, and the number cannot be reused under it. The exchange makes repeated
// calls harmless.
void SocketStream::close() {
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

// Ends the sending side first, then reads and drops what the peer still sends until its end, the
// time or maxBytes. Closing a TCP socket with unread input can send a reset, which may destroy the
// last answer before the peer has read it.
void SocketStream::closeLingering(std::chrono::milliseconds time, size_t maxBytes) {
  if (closed_.load()) return;
  ::shutdown(fd_.get(), SHUT_WR);
  auto end = std::chrono::steady_clock::now() + time;
  char sink[16 * 1024];
  size_t dropped = 0;
  while (dropped < maxBytes) {
    int left = millisecondsUntil(end);
    if (left == 0) break;
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // The request shrinks to the bytes still allowed: with maxBytes 20000, a full first read of
    // 16384 leaves at most 3616 for the next.
    ssize_t n = ::recv(fd_.get(), sink, std::min(sizeof sink, maxBytes - dropped), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;  // the peer's end of the stream, or its reset
    dropped += static_cast<size_t>(n);
  }
  close();
}

// Between exchanges nothing should arrive, so unread bytes count as broken just as a hang-up does:
// they would be taken for the start of the next answer. The poll does not wait, and one
// interrupted by a signal counts as not broken.
bool SocketStream::brokenWhileIdle() const {
  if (closed_.load() || rpos_ < rbuf_.size()) return true;
  pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
  int n = ::poll(&p, 1, 0);
  if (n < 0) return errno != EINTR;
  return n > 0;  // readable, hung up or in error
}

// ---- messages ---------------------------------------------------------------

std::string requestTarget(const Uri& uri) {
  // An empty path becomes "/", and "a" becomes "/a". No "?" is added, so uri.query has to bring
  // its own.
  std::string target = uri.path;
  if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
  target += uri.query;
  return target;
}

namespace {
void appendHeaderLines(std::string& out, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // The empty line ends the head, so no header can be added after this call.
  out += "\r\n";
}
}  // namespace

std::string requestHeadText(const PreparedRequest& request) {
  std::string out;
  out.reserve(256);
  out += request.method;
  out += ' ';
  out += requestTarget(request.uri);
  out += " HTTP/1.1\r\n";
  appendHeaderLines(out, request.headers);
  return out;
}

std::string responseHeadText(const HttpResponse& response) {
  char status[16];
  // Pads to the three digits a status line needs: 7 is written as "007".
  std::snprintf(status, sizeof status, "%03d", response.status);
  std::string out = "HTTP/1.1 ";
  out += status;
  out += ' ';
  out += response.reason;
  out += "\r\n";
  appendHeaderLines(out, response.headers);
  return out;
}

// The comparison respects case, as HTTP methods do: "get" is a Custom method that keeps its own
// spelling.
HttpMethod HttpMethod::fromWord(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, Kind>, 8> table{{
      {"HEAD", Kind::Head},
      {"PUT", Kind::Put},
      {"GET", Kind::Get},
      {"POST", Kind::Post},
      {"DELETE", Kind::Delete},
      {"OPTIONS", Kind::Options},
      {"TRACE", Kind::Trace},
      {"CONNECT", Kind::Connect},
  }};
  for (const auto& [w, k] : table)
    if (w == word) return {k, std::string(word)};
  return {Kind::Custom, std::string(word)};
}

std::string ConnError::text() const {
  switch (kind) {
    case Kind::Closed: return "ErrorClosed";
    case Kind::Reset: return "ErrorReset";
    case Kind::Parse: return "ErrorParse " + vt::show(message);
    case Kind::Misc: return "ErrorMisc " + vt::show(message);
  }
  return "ErrorMisc";
}

// ---- headers ----------------------------------------------------------------

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The spellings that parsed header names are brought to. findHeader compares exactly, so a header
// looked up by name but absent here is found only if the peer wrote it in the same case.
constexpr std::array<std::string_view, 50> kKnownHeaders{
    "Cache-Control",     "Connection",          "Date",           "Pragma",           "Transfer-Encoding",
    "Upgrade",           "Via",                 "Accept",         "Accept-Charset",   "Accept-Encoding",
    "Accept-Language",   "Authorization",       "Cookie",         "Expect",           "From",
    "Host",              "If-Modified-Since",   "If-Match",       "If-None-Match",    "If-Range",
    "If-Unmodified-Since", "Max-Forwards",      "Proxy-Authorization", "Range",       "Referer",
    "User-Agent",        "Age",                 "Location",       "Proxy-Authenticate", "Public",
    "Retry-After",       "Server",              "Set-Cookie",     "TE",               "Trailer",
    "Vary",              "Warning",             "WWW-Authenticate", "Allow",          "Content-Base",
    "Content-Encoding",  "Content-Language",    "Content-Length", "Content-Location", "Content-MD5",
    "Content-Range",     "Content-Type",        "ETag",           "Expires",          "Last-Modified",
};

std::string_view stripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// A carriage return counts as a blank here, a line feed does not; stripLineEnd removes that at the
// end of a line.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

}  // namespace

// "content-length" becomes "Content-Length", while a name outside the table keeps its case.
std::string canonicalHeaderName(std::string_view name) {
  for (std::string_view known : kKnownHeaders)
    if (equalsIgnoreCase(known, name)) return std::string(known);
  return std::string(name);
}

Headers headerPairs(const Headers& headers) { return headers; }

// Exact comparison, first match only. A caller that cares about repeated headers has to loop
// itself, as switchResponse does for Content-Length.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

// Reads from index `from`, so callers skip the request or status line by passing 1. One bad line
// fails the whole list.
HttpResult<Headers> parseHeaderLines(const std::vector<std::string>& lines, size_t from) {
  Headers out;
  for (size_t i = from; i < lines.size(); ++i) {
    std::string_view line = stripLineEnd(lines[i]);
    if (trimBlanks(line).empty()) continue;
    // A line that begins with a blank continues the previous value: "X: a" followed by "  b" gives
    // "a b". As the very first header it has nothing to continue and is an error.
    if (line[0] == ' ' || line[0] == '\t') {
      if (out.empty()) return ConnError::parse("parseHeaders Unable to parse header: " + std::string(line));
      std::string& value = out.back().second;
      if (!value.empty()) value += ' ';
      value += trimBlanks(line);
      continue;
    }
    size_t colon = line.find(':');
    // A missing colon and an empty name both end as an empty name, so past the next check colon is
    // a real position. Splitting at the first colon keeps "a:80" whole in "Host: a:80".
    std::string_view name = colon == std::string_view::npos ? std::string_view{} : trimBlanks(line.substr(0, colon));
    if (name.empty()) return ConnError::parse("parseHeaders Unable to parse header: " + std::string(line));
    out.emplace_back(canonicalHeaderName(name), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return out;
}

// ---- form encoding ----------------------------------------------------------

namespace {

void encodeInto(std::string& out, std::string_view s, bool inQuery) {
  // "&", "=", "+" and "%" are left out because they have a meaning in the encoded text: "a&b"
  // becomes "a%26b". In a query "#" is escaped too, since it would start the fragment.
  static constexpr std::string_view kStay = "@-._~:/?#[]!$'()*,;";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // isalnum depends on the locale; the bound of 128 keeps bytes of multi-byte characters out of
    // this branch. The UTF-8 bytes C3 A9 become "%C3%A9".
    if (std::isalnum(c) && c < 128) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else if (kStay.find(ch) != std::string_view::npos && !(inQuery && ch == '#')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string encodePairs(const Params& params, bool inQuery) {
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += '&';
    encodeInto(out, params[i].first, inQuery);
    out += '=';
    encodeInto(out, params[i].second, inQuery);
  }
  return out;
}

}  // namespace

std::string formEncode(const Params& params) { return encodePairs(params, false); }
std::string formEncodeQuery(const Params& params) { return encodePairs(params, true); }

// ---- game-server side -------------------------------------------------------

namespace {

// Header text is written as it stands, so a line break in a value would end that header and start
// another.
void refuseLineBreaks(std::string_view headerName, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    throw UserError("refusing to send a " + std::string(headerName) +
                    " header that holds a line break to the game server");
}

std::string hostHeaderValue(const Uri& uri) {
  std::string host = uri.host;
  // An absent or empty port is left out, which portNumber later reads as 80.
  if (uri.port && !uri.port->empty()) host += ":" + *uri.port;
  return host;
}

}  // namespace

std::pair<Uri, PreparedRequest> makeHttpRequest(std::string_view useragent, const std::optional<std::string>& cookie,
                                                const Uri& uri, const OptParams& params) {
  if (cookie) refuseLineBreaks("Cookie", *cookie);
  refuseLineBreaks("User-Agent", useragent);
  PreparedRequest req;
  req.headers.reserve(5);
  req.headers.emplace_back("Host", hostHeaderValue(uri));
  if (cookie) req.headers.emplace_back("Cookie", *cookie);
  req.headers.emplace_back("User-Agent", std::string(useragent));
  // An empty parameter list still makes a POST, with Content-Length 0; only an absent one makes a
  // GET.
  if (params) {
    req.method = "POST";
    req.body = formEncode(*params);
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.headers.emplace_back("Content-Length", std::to_string(req.body.size()));
  } else {
    req.method = "GET";
  }
  // The request itself carries path and query alone. The authority is in the Host header, from
  // which simpleHttpLogged takes the address to connect to.
  req.uri.path = uri.path;
  req.uri.query = uri.query;
  return {uri, std::move(req)};
}

namespace {

// A connected socket to host:port, closed again if any step fails.
std::shared_ptr<SocketStream> connectTo(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  UniqueFd fd = newTcpSocket();
  in_addr addr{};
  // A dotted IPv4 address needs no lookup. Names are looked up for IPv4 only, and just the first
  // address found is tried.
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY || (rc == 0 && !found))
      throw UserError("openTCPConnection: no addresses in host entry for " + vt::show(host));
    if (rc != 0) throw UserError("openTCPConnection: host lookup failure for " + vt::show(host));
    addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  std::string peer = host + ":" + std::to_string(port);
  auto fail = [&](int err) { throwErrno("connect to " + peer, err); };
  if (timeout.count() > 0) {
    int flags = fcntl(fd.get(), F_GETFL);
    // Non-blocking for the connect alone, so that the wait happens in poll under this timeout and
    // not under the system's own.
    fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (errno != EINPROGRESS) fail(errno);
      pollfd p{fd.get(), POLLOUT, 0};
      int n;
      auto until = std::chrono::steady_clock::now() + timeout;
      // The time left is worked out anew after each signal, so interruptions do not lengthen the
      // wait. poll gets at least 1 ms.
      do n = ::poll(&p, 1, std::max(millisecondsUntil(until), 1));
      while (n < 0 && errno == EINTR);
      if (n == 0) throw TimeoutError("connect to " + peer + ": no answer for " + limits::durationText(timeout));
      int err = 0;
      socklen_t len = sizeof err;
      if (n < 0) fail(errno);
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) fail(err);
    }
    // Back to blocking mode: fill and flush rely on the socket's own timeouts, which a
    // non-blocking socket ignores.
    fcntl(fd.get(), F_SETFL, flags);
  } else {
    int rc;
    do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) fail(errno);
  }
  auto stream = std::make_shared<SocketStream>(std::move(fd), peer);
  // The connect timeout goes on as the idle limit until the caller sets another.
  if (timeout.count() > 0) stream->setTimeout(timeout);
  return stream;
}

uint16_t portNumber(const std::optional<std::string>& port, std::string_view what) {
  if (!port || port->empty()) return 80;
  // Borrowed as a strict decimal reader: "+80" and "80x" are refused, "0080" is 80. The range
  // check then drops 0 and 65536.
  auto n = readContentLength(*port);
  if (!n || *n < 1 || *n > 65535) throw UserError(std::string(what) + ": bad port " + vt::show(*port));
  return static_cast<uint16_t>(*n);
}

}  // namespace

std::shared_ptr<SocketStream> openTCPConnection(std::string_view url, std::chrono::milliseconds timeout) {
  auto uri = Uri::parseAbsolute(url);
  if (!uri || !uri->hasAuthority || uri->host.empty())
    throw UserError("openTCPConnection: no host in the game-server URL " + vt::show(url));
  return connectTo(uri->host, portNumber(uri->port, "openTCPConnection"), timeout);
}

std::string readHandleLine(SocketStream& stream) { return stream.readLine(); }

// maxBytes is one allowance for all lines together, line ends included. Only "\r\n" ends the head;
// a lone line feed does not. The blank line is part of the result, so the list is never empty and
// parseResponseHead may take its front.
std::vector<std::string> readHeaderLines(SocketStream& stream, size_t maxBytes) {
  std::vector<std::string> lines;
  size_t left = maxBytes;
  for (;;) {
    auto line = stream.readLineUpTo(left);
    if (!line) throw TooLargeError("the answer's head is longer than " + std::to_string(maxBytes) + " bytes");
    // Cannot wrap, since readLineUpTo returns at most `left` bytes. At 0 the next line is refused.
    left -= line->size();
    lines.push_back(std::move(*line));
    if (lines.back() == "\r\n") return lines;
  }
}

std::optional<uint64_t> readContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    // Tested before multiplying, so n never overflows: 9223372036854775807 is accepted,
    // 9223372036854775808 is not.
    if (n > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

namespace {

HttpResult<ResponseHead> parseResponseHead(const std::vector<std::string>& lines) {
  std::string_view status = stripLineEnd(lines.front());
  auto bad = [&] { return ConnError::parse("readResponseHead Invalid status line: " + std::string(status)); };
  size_t sp = status.find(' ');
  if (sp == std::string_view::npos || status.substr(0, 5) != "HTTP/") return bad();
  // In "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11 and the rest begins at 12. The
  // check on the rest refuses "HTTP/1.1 2000", while a missing reason is accepted.
  std::string_view code = status.substr(sp + 1, 3);
  if (code.size() != 3 || !std::isdigit(static_cast<unsigned char>(code[0])) ||
      !std::isdigit(static_cast<unsigned char>(code[1])) || !std::isdigit(static_cast<unsigned char>(code[2])))
    return bad();
  std::string_view rest = status.substr(sp + 4);
  if (!rest.empty() && rest[0] != ' ') return bad();
  ResponseHead head;
  head.version = std::string(status.substr(0, sp));
  head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  head.reason = std::string(trimBlanks(rest));
  auto headers = parseHeaderLines(lines, 1);
  if (!headers.ok()) return headers.error();
  head.headers = std::move(headers.value());
  return head;
}

// The leading hexadecimal digits of a chunk-size line; none gives 0.
std::optional<uint64_t> chunkSize(std::string_view line) {
  // Reading stops at the first character that is no hex digit, so "1a;x=y" gives 26 and the
  // extension is ignored.
  uint64_t size = 0;
  for (char ch : line) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else break;
    // A size of at most 2^59 - 1 before the multiplication gives at most 2^63 - 1 after it.
    if (size > (std::numeric_limits<uint64_t>::max() >> 4) >> 1) return std::nullopt;  // over 2^63
    size = size * 16 + static_cast<uint64_t>(d);
  }
  return size;
}

// What passed a limit while a chunked body was read.
enum class Over { Line, Head, Headers, Body };

// How a chunked body is read on each side, and what its limits are.
struct ChunkRules {
  const char* where = "";  // names the reading in error texts
  bool complete = false;   // a chunk cut short by the end of the stream is ErrorClosed
  Headers* trailersOut = nullptr;  // set: the trailers are parsed and kept, and a lone LF ends them too
  size_t maxLine = std::string::npos;  // a chunk-size or chunk-end line without its line end
  uint64_t maxBody = std::numeric_limits<uint64_t>::max();
  size_t maxTrailerBytes = std::string::npos;
  size_t maxTrailers = std::string::npos;
  bool overflowIsOverLimit = false;  // a size over 2^63 counts as over maxBody, not as a parse error
  // Must be set whenever a limit is finite or overflowIsOverLimit is true: readChunks calls it
  // without a test, and an empty function would throw.
  std::function<ConnError(Over)> overLimit;
};

// A line within rules.maxLine (its line end aside); none when it is longer.
std::optional<std::string> chunkLine(SocketStream& stream, size_t maxLine) {
  // Two more bytes leave room for "\r\n". With maxLine 100, a text of 101 bytes ending in a lone
  // line feed would fit as well, so the next line measures the text itself. npos is passed on as
  // it is because adding to it would wrap.
  auto line = stream.readLineUpTo(maxLine == std::string::npos ? maxLine : maxLine + 2);
  if (line && maxLine != std::string::npos && stripLineEnd(*line).size() > maxLine) return std::nullopt;
  return line;
}

// Chunks up to the zero chunk, then the trailer lines. Memory stays within
// the limits: a chunk larger than what is left of the body is refused before
// it is read.
HttpResult<std::string> readChunks(SocketStream& stream, const ChunkRules& rules) {
  std::string body;
  for (;;) {
    auto line = chunkLine(stream, rules.maxLine);
    if (!line) return rules.overLimit(Over::Line);
    auto size = chunkSize(*line);
    if (!size) {
      if (rules.overflowIsOverLimit) return rules.overLimit(Over::Body);
      return ConnError::parse(std::string(rules.where) + " chunk size does not fit: " + std::string(stripLineEnd(*line)));
    }
    if (*size == 0) break;
    // body.size() never exceeds maxBody, so the subtraction cannot wrap, as adding a huge size
    // could. With a limit of 10 and 6 bytes read, a chunk of 5 is refused.
    if (*size > rules.maxBody - body.size()) return rules.overLimit(Over::Body);
    std::string chunk = stream.readUpTo(*size);
    if (chunk.size() < *size && rules.complete) return ConnError::closed();
    body += chunk;
    // Takes the line end behind the chunk's data. Left unread, it would be read as the next size
    // line, and an empty line gives size 0, which would end the body early.
    if (!chunkLine(stream, rules.maxLine)) return rules.overLimit(Over::Line);
  }
  std::vector<std::string> trailers;
  size_t trailerBytes = 0;
  for (;;) {
    auto line = chunkLine(stream, rules.maxLine);
    if (!line) return rules.overLimit(Over::Line);
    trailerBytes += line->size();
    if (trailerBytes > rules.maxTrailerBytes) return rules.overLimit(Over::Head);
    // Tested before the count, so the closing blank line does not count as a trailer, though its
    // bytes count towards maxTrailerBytes.
    if (*line == "\r\n" || (rules.trailersOut && *line == "\n")) break;
    if (trailers.size() == rules.maxTrailers) return rules.overLimit(Over::Headers);
    trailers.push_back(std::move(*line));
  }
  if (rules.trailersOut) {
    auto parsed = parseHeaderLines(trailers);
    if (!parsed.ok()) return parsed.error();
    *rules.trailersOut = std::move(parsed.value());
  }
  return body;
}

// No body is read after these codes, even if the answer has a length header.
bool codeHasNoBody(int code) { return code == 101 || code == 204 || code == 205 || code == 304 || code == 305; }

// Keeps letters and digits only, in lower case: " Chunked" gives "chunked", while "gzip, chunked"
// gives "gzipchunked" and is refused by the caller.
std::string transferCodingWord(std::string_view value) {
  std::string out;
  for (char ch : value)
    if (std::isalnum(static_cast<unsigned char>(ch))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// Only a head that is too long becomes an error value here. A timeout, a reset or the stream's end
// passes through as an exception.
HttpResult<ResponseHead> readResponseHead(SocketStream& stream) {
  std::vector<std::string> lines;
  try {
    lines = readHeaderLines(stream);
  } catch (const TooLargeError& e) {
    return ConnError::parse(std::string("readResponseHead ") + e.what());
  }
  return parseResponseHead(lines);
}

namespace {
ConnError bodyTooLong(uint64_t maxBody) {
  return ConnError::parse("switchResponse the answer's body is longer than " + std::to_string(maxBody) + " bytes");
}
}  // namespace

// Turns a head already read into a complete answer, skipping interim ones. The body's end comes
// from chunks, then Content-Length, then the end of the stream, in that order. OneShot treats a
// body cut short as closed and answers a 417 by sending the request again.
HttpResult<HttpResponse> switchResponse(SocketStream& stream, HttpResult<ResponseHead> head,
                                        const PreparedRequest& request, AnswerReading reading, uint64_t maxBody) {
  bool oneShot = reading == AnswerReading::OneShot;
  for (int interim = 0;; ++interim) {
    if (!head.ok()) return head.error();
    // A reference into head, which becomes stale once head is assigned below; both of those
    // branches therefore continue at once.
    const ResponseHead& h = head.value();
    int code = h.status;
    HttpResponse resp{code, h.reason, h.headers, {}};
    bool again = (code >= 100 && code < 200 && code != 101) || (code == 417 && oneShot);
    // Bounds the loop for a peer that sends interim answers without end; repeated 417s count
    // towards the same limit.
    if (again && interim >= limits::kMaxInterimAnswers)
      return ConnError::parse("switchResponse more than " + std::to_string(limits::kMaxInterimAnswers) +
                              " interim answers");
    if (code >= 100 && code < 200 && code != 101) {
      head = readResponseHead(stream);
      continue;
    }
    if (code == 417 && oneShot) {
      stream.write(requestHeadText(request));
      stream.write(request.body);
      stream.flush();
      head = readResponseHead(stream);
      continue;
    }
    // Has to come before the range check, which would refuse 101.
    if (codeHasNoBody(code)) return resp;
    if (code < 200 || code > 599)
      return ConnError::parse("Invalid response: Response code " + std::to_string(code) + " not recognised");
    // Such an answer may announce a length without sending a body, and reading it would wait for
    // bytes that never come.
    if (request.method == "HEAD") return resp;

    if (auto te = findHeader(h.headers, "Transfer-Encoding")) {
      if (transferCodingWord(*te) != "chunked") return ConnError::parse("switchResponse Unknown Transfer-Encoding");
      ChunkRules rules;
      rules.where = "switchResponse";
      rules.complete = oneShot;
      rules.maxLine = limits::kMaxAnswerHead;
      rules.maxBody = maxBody;
      rules.maxTrailerBytes = limits::kMaxAnswerHead;
      rules.overLimit = [maxBody](Over over) {
        if (over == Over::Body) return bodyTooLong(maxBody);
        return ConnError::parse("switchResponse a chunk line or the trailers are longer than " +
                                std::to_string(limits::kMaxAnswerHead) + " bytes");
      };
      auto body = readChunks(stream, rules);
      if (!body.ok()) return body.error();
      resp.body = std::move(body.value());
      return resp;
    }
    if (auto cl = findHeader(h.headers, "Content-Length")) {
      auto n = readContentLength(*cl);
      if (!n) return ConnError::parse("unrecognized content-length value " + *cl);
      // Two lengths that differ leave the end of the answer, and the start of
      // the next one on the connection, in doubt.
      for (const auto& [name, value] : h.headers)
        if (name == "Content-Length" && readContentLength(value) != n)
          return ConnError::parse("unrecognized content-length value " + value);
      // Refused on the announced length, before a byte of the body is read.
      if (*n > maxBody) return bodyTooLong(maxBody);
      resp.body = stream.readUpTo(*n);
      if (oneShot && resp.body.size() < *n) return ConnError::closed();
      return resp;
    }
    if (!oneShot) printLine("WARNING! No content-length header!");
    // One byte more than allowed tells a body of exactly maxBody from a longer one. At the largest
    // value the addition would wrap to 0, so it is left out.
    resp.body = stream.readUpTo(maxBody == std::numeric_limits<uint64_t>::max() ? maxBody : maxBody + 1);
    if (resp.body.size() > maxBody) return bodyTooLong(maxBody);
    // The body ended with the stream, so this connection can carry no further answer.
    stream.close();
    return resp;
  }
}

namespace {

// What a stream failure while reading reads as. An answer that stops coming is
// a failed reading like any other: the caller sees the exchange's own texts.
ConnError readingErrorOf(const std::exception& e) {
  if (dynamic_cast<const EndOfStreamError*>(&e)) return ConnError::closed();
  if (dynamic_cast<const ConnectionResetError*>(&e)) return ConnError::reset();
  return ConnError::misc(e.what());
}

std::string headWithoutCookie(const PreparedRequest& request) {
  // Works on a copy, so the session cookie stays out of the printed text but remains in the
  // request.
  PreparedRequest shown = request;
  std::erase_if(shown.headers, [](const auto& h) { return h.first == "Cookie"; });
  return requestHeadText(shown);
}

}  // namespace

HttpAnswer simpleHttpLogged(const std::pair<Uri, PreparedRequest>& request, const limits::ExchangeLimits& limits) {
  const auto& [uri, prepared] = request;
  auto host = findHeader(prepared.headers, "Host");
  Uri hostUri;
  if (host) {
    // The leading "//" makes the parser read the value as host and port and not as a path.
    auto parsed = Uri::parse("//" + *host);
    if (parsed) hostUri = *parsed;
  }
  if (hostUri.host.empty()) throw UserError("simpleHTTP: no host to connect to for " + vt::show(uri));
  // Taken before connecting, so the total limit also covers the connect.
  auto started = std::chrono::steady_clock::now();
  std::chrono::milliseconds connectLimit = limits.idle;
  // The shorter of the two limits, where 0 means none: idle 30 s with total 10 s gives 10 s, idle
  // 0 with total 10 s gives 10 s, and total 0 leaves idle.
  if (limits.total.count() > 0 && (connectLimit.count() == 0 || limits.total < connectLimit)) connectLimit = limits.total;
  auto stream = connectTo(hostUri.host, portNumber(hostUri.port, "simpleHTTP"), connectLimit);
  // Replaces the timeout connectTo left on the stream, which may have been the total limit.
  stream->setTimeout(limits.idle);
  if (limits.total.count() > 0) {
    stream->setDeadline(started + limits.total, limits.total);
    stream->setWriteDeadline(started + limits.total, limits.total);
  }

  PreparedRequest sent = prepared;
  // Asks the server to end the connection after its answer, since this stream serves one request
  // only.
  sent.headers.insert(sent.headers.begin(), {"Connection", "close"});
  stream->write(requestHeadText(sent));
  stream->write(sent.body);
  // Up to here failures reach the caller as they were thrown; only those while reading the answer
  // become a ConnError and a printed line.
  stream->flush();

  std::optional<HttpResult<HttpResponse>> result;
  try {
    result = switchResponse(*stream, readResponseHead(*stream), sent, AnswerReading::OneShot, limits.maxBody);
  } catch (const std::exception& e) {
    result.emplace(readingErrorOf(e));
  }
  stream->close();
  if (!result->ok()) {
    std::string shown = result->error().text();
    printLine("simpleHTTP: " + shown + " while downloading " + headWithoutCookie(sent));
    throw UserError("simpleHTTP [" + shown + "]");
  }
  HttpResponse& resp = result->value();
  return HttpAnswer{uri, std::move(resp.body), headerPairs(resp.headers), resp.status};
}

// ---- browser side -----------------------------------------------------------

namespace {
int tcpProtocolNumber() {
  // Looked up once per process. The constant stands in where the system has no protocol list.
  static const int number = [] {
    protoent* p = getprotobyname("tcp");
    return p ? p->p_proto : IPPROTO_TCP;
  }();
  return number;
}

UniqueFd newKeepAliveSocket(int protocol) {
  // The descriptor is owned from the start, so the throws below close it. SOCK_CLOEXEC keeps
  // programs started by this process from inheriting it.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol));
  if (!fd) throwErrno("socket");
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) throwErrno("setsockopt SO_KEEPALIVE");
  return fd;
}
}  // namespace

UniqueFd newTcpSocket() { return newKeepAliveSocket(tcpProtocolNumber()); }

// A request line ending in "HTTP/1.0" gets "X-HTTP-Version: HTTP/1.0" as its first header.
// HTTP/1.1 or no version at all adds nothing.
Headers addVersionHeader(const std::vector<std::string>& versionWords, Headers headers) {
  if (!versionWords.empty() && versionWords.front() != "HTTP/1.1")
    headers.insert(headers.begin(), {"X-HTTP-Version", versionWords.front()});
  return headers;
}

HttpResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return ConnError::closed();
  std::string_view line = stripLineEnd(lines.front());
  if (line.empty()) return ConnError::closed();
  auto fail = [&] {
    return ConnError::parse("parseRequestHead Request command line parse failure: " + std::string(line));
  };
  std::vector<std::string> words = splitWords(line);
  // Method and target are required, the version is not; this also makes words.begin() + 2 below a
  // valid position.
  if (words.size() < 2) return fail();
  std::string target;
  // Brackets are not allowed bare in a URI's path or query, so "/a?x[]=1" is parsed as
  // "/a?x%5B%5D=1".
  for (char ch : words[1]) {
    if (ch == '[') target += "%5B";
    else if (ch == ']') target += "%5D";
    else target += ch;
  }
  auto uri = Uri::parse(target);
  if (!uri) return fail();
  auto headers = parseHeaderLines(lines, 1);
  if (!headers.ok()) return headers.error();
  RequestHead head;
  head.method = HttpMethod::fromWord(words[0]);
  head.uri = std::move(*uri);
  head.headers = addVersionHeader(std::vector<std::string>(words.begin() + 2, words.end()), std::move(headers.value()));
  return head;
}

namespace {

bool isEmptyLine(const std::string& line) { return line == "\r\n" || line == "\n"; }

// The integer at the start of a Content-Length value (the rest is ignored);
// none when the value does not begin with a digit. A number too large to
// count is the largest count, so it is over any limit.
std::optional<uint64_t> leadingLength(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  if (i == value.size() || !std::isdigit(static_cast<unsigned char>(value[i]))) return std::nullopt;
  uint64_t n = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    // Stops a little before the multiplication could overflow. The caller then sees a length over
    // its limit and not a wrapped, small one.
    if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::numeric_limits<uint64_t>::max();
    n = n * 10 + static_cast<uint64_t>(value[i] - '0');
  }
  return n;
}

// Raised inside the request reading when a limit is passed; receiveHTTP gives
// its error as the result.
struct RequestOverLimit {
  // Not derived from std::exception, so receiveHTTP can tell a passed limit from a failure of the
  // stream by its type.
  ConnError error;
};

// Reads one request within its limits.
class RequestReader {
 public:
  RequestReader(SocketStream& stream, const RequestLimits& limits) : stream_(stream), limits_(limits) {}

  HttpResult<ReceivedRequest> read() {
    // Without a given start, the head's time begins now; with one, time already spent before this
    // call counts too.
    auto headStarted = limits_.headStarted.value_or(std::chrono::steady_clock::now());
    auto head = inTime(headStarted, limits_.headTime, "head did not come within ", " of the connection",
                       [&] { return parseRequestHead(headLines()); });
    if (!head.ok()) return head.error();
    ReceivedRequest req{std::move(head.value().method), std::move(head.value().uri), std::move(head.value().headers), {}};
    // The body gets a clock of its own, which replaces the head's deadline on the stream.
    auto failed = inTime(std::chrono::steady_clock::now(), limits_.bodyTime, "body did not come within ",
                         " of its head", [&] { return readBody(req); });
    if (failed) return *failed;
    return req;
  }

 private:
  // Runs a part of the reading under its time: a read past the deadline
  // fails with a text that names the part and the limit.
  template <class Read>
  std::invoke_result_t<Read&> inTime(std::chrono::steady_clock::time_point started, std::chrono::milliseconds time,
                                     const char* what, const char* since, Read read) {
    auto deadline = time.count() > 0 ? started + time : std::chrono::steady_clock::time_point::max();
    stream_.setDeadline(deadline, time);
    try {
      return read();
    } catch (const TimeoutError&) {
      // An idle timeout and a passed deadline raise the same type, so the clock decides which it
      // was. Only the deadline gets the text naming the part.
      if (time.count() > 0 && std::chrono::steady_clock::now() >= deadline)
        throw TimeoutError(std::string("the request ") + what + limits::durationText(time) + since);
      throw;
    }
  }

  // Returns the request line and the headers without the closing blank line. Skipped blank lines
  // still add to headBytes_, so an endless run of them ends at maxHead. The request line is not
  // counted as a header, but a continuation line is.
  std::vector<std::string> headLines() {
    std::vector<std::string> lines;
    std::string line = headLine();
    while (isEmptyLine(line)) line = headLine();  // blank lines before a request are skipped
    for (;;) {
      lines.push_back(std::move(line));
      line = headLine();
      if (isEmptyLine(line)) break;
      countHeader();
    }
    return lines;
  }

  // The body into req; the reading error that stood in its way, if any.
  std::optional<ConnError> readBody(ReceivedRequest& req) {
    if (auto te = findHeader(req.headers, "Transfer-Encoding")) {
      std::string word(trimBlanks(*te));
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (word != "chunked") return ConnError::parse("receiveHTTP Unknown Transfer-Encoding");
      Headers trailers;
      ChunkRules rules;
      rules.where = "receiveHTTP";
      rules.complete = true;
      rules.trailersOut = &trailers;
      rules.maxLine = limits_.maxLine;
      rules.maxBody = limits_.maxBody;
      // Trailers may use only what the head left over. Neither subtraction wraps, because headLine
      // and countHeader raise as soon as their limit is passed.
      rules.maxTrailerBytes = limits_.maxHead - headBytes_;
      rules.maxTrailers = limits_.maxHeaders - headers_;
      rules.overflowIsOverLimit = true;
      rules.overLimit = [this](Over over) { return error(over); };
      auto body = readChunks(stream_, rules);
      if (!body.ok()) return body.error();
      req.body = std::move(body.value());
      // Appended behind the head's own headers, so findHeader still prefers a value from the head.
      req.headers.insert(req.headers.end(), trailers.begin(), trailers.end());
    } else if (auto cl = findHeader(req.headers, "Content-Length")) {
      auto n = leadingLength(*cl);
      if (!n) return ConnError::parse("unrecognized Content-Length value " + *cl);
      if (*n > limits_.maxBody) return error(Over::Body);
      req.body = stream_.readUpTo(*n);
      if (req.body.size() < *n) return ConnError::closed();
    }
    return std::nullopt;
  }

  // The number is the HTTP status to answer with: 431 when the head or its trailers are too large,
  // 413 when the body is.
  ConnError error(Over over) const {
    switch (over) {
      case Over::Line:
        return ConnError::overLimit(431, "a line of the request is longer than " + std::to_string(limits_.maxLine) +
                                             " bytes");
      case Over::Head:
        return ConnError::overLimit(431, "the request head is longer than " + std::to_string(limits_.maxHead) +
                                             " bytes");
      case Over::Headers:
        return ConnError::overLimit(431, "the request has more than " + std::to_string(limits_.maxHeaders) +
                                             " headers");
      case Over::Body:
        break;
    }
    return ConnError::overLimit(413, "the request body is longer than " + std::to_string(limits_.maxBody) + " bytes");
  }

  std::string headLine() {
    auto line = chunkLine(stream_, limits_.maxLine);
    if (!line) throw RequestOverLimit{error(Over::Line)};
    headBytes_ += line->size();
    if (headBytes_ > limits_.maxHead) throw RequestOverLimit{error(Over::Head)};
    return std::move(*line);
  }

  void countHeader() {
    if (++headers_ > limits_.maxHeaders) throw RequestOverLimit{error(Over::Headers)};
  }

  SocketStream& stream_;
  // A reference, so the limits must outlive the reader; receiveHTTP uses it only within one
  // expression.
  const RequestLimits& limits_;
  size_t headBytes_ = 0;
  size_t headers_ = 0;
};

}  // namespace

ConnError ConnError::overLimit(int status, const std::string& what) {
  ConnError e = parse("receiveHTTP " + what);
  e.limitStatus = status;
  return e;
}

std::string ConnError::limitAnswerText() const {
  std::string_view what = message;
  // Drops the 12 characters that overLimit put in front: "receiveHTTP the request has more than 5
  // headers" becomes "Error: the request has more than 5 headers."
  if (what.starts_with("receiveHTTP ")) what.remove_prefix(12);
  return "Error: " + std::string(what) + ".";
}

// Passed limits, timeouts, resets and a closed stream all come back as the result's error, so a
// caller has one place to check.
HttpResult<ReceivedRequest> receiveHTTP(SocketStream& stream, const RequestLimits& limits) {
  try {
    return RequestReader(stream, limits).read();
  } catch (const RequestOverLimit& over) {
    return over.error;
  } catch (const std::exception& e) {
    return readingErrorOf(e);
  }
}

// Head and body leave in one flush. No header is added here, so the response must already carry
// its length or coding.
void writeHttpResponse(SocketStream& stream, const HttpResponse& response) {
  stream.write(responseHeadText(response));
  stream.write(response.body);
  stream.flush();
}

}  // namespace brackwen
