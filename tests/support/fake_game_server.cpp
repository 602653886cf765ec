/*
 * Answers HTTP over real sockets so that a client can be tested against scripted and awkward
 * server behaviour. An accept thread starts one thread per connection; each runs serve(), which
 * parses a request with readRequest(), logs it, finds its handler through answerFor() and writes
 * the result with writeAnswer() until one of these steps ends the connection. One mutex guards the
 * routes, the request log, the switches and the list of open descriptors, and handlers run outside
 * it so that they can lock it themselves. One condition variable announces new requests, closed
 * connections and shutdown, so waiting tests and delayed answers wake on the same signal.
 */
#include "support/fake_game_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brackwen::testing {

namespace {

// Compares without regard to case. The sizes are checked first because std::equal reads as many
// characters of b as a has.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
    // without it SIGPIPE would end the whole test process. A send may take only part of the bytes,
    // hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string hex(size_t n) {
  char buf[32];
  // Lower-case hexadecimal without a prefix, as chunk sizes are written: 26 gives "1a".
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// How a connection reads: the idle time after which it closes (0: never) and
// the pace of its reads.
struct ReadPace {
  std::chrono::milliseconds idleClose{0};
  std::chrono::milliseconds gap{0};
  size_t piece = 16384;
};

// Reads one request from fd into buf; none at the end of the stream, or when
// no request begins within idleClose (when above 0).
std::optional<FakeRequest> readRequest(int fd, std::string& buf, const ReadPace& pace) {
  const std::chrono::milliseconds idleClose = pace.idleClose;
  // Appends one read to buf; false means the stream ended, failed or stayed idle too long.
  auto more = [&] {
    char chunk[16384];
    if (pace.gap.count() > 0) std::this_thread::sleep_for(pace.gap);
    // The idle limit applies only while buf is empty, so a request that has begun may take as long
    // as it likes to arrive.
    if (idleClose.count() > 0 && buf.empty()) {
      pollfd p{fd, POLLIN, 0};
      int ready;
      do ready = ::poll(&p, 1, static_cast<int>(idleClose.count()));
      while (ready < 0 && errno == EINTR);
      if (ready == 0) return false;
    }
    for (;;) {
      ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, pace.piece), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
  };
  size_t headEnd, sepLen;
  for (;;) {
    // A head ends at an empty line. Bare line feeds are accepted too, and sepLen remembers which
    // form was found so that the body offset comes out right.
    headEnd = buf.find("\r\n\r\n");
    sepLen = 4;
    if (headEnd == std::string::npos) {
      headEnd = buf.find("\n\n");
      sepLen = 2;
    }
    if (headEnd != std::string::npos) break;
    if (!more()) return std::nullopt;
  }
  FakeRequest r;
  std::string head = buf.substr(0, headEnd);
  size_t lineEnd = head.find('\n');
  std::string requestLine = head.substr(0, lineEnd);
  if (!requestLine.empty() && requestLine.back() == '\r') requestLine.pop_back();
  size_t sp1 = requestLine.find(' ');
  // When there is no first space, npos is passed on as it is, since npos + 1 would wrap to 0.
  size_t sp2 = requestLine.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  r.method = requestLine.substr(0, sp1);
  // For "GET /main.php?a=1 HTTP/1.1" sp1 is 3 and sp2 is 17, so the target is the 13 characters
  // from index 4; the path is then "/main.php" and the query "a=1". Without a second space the
  // target runs to the end of the line.
  if (sp1 != std::string::npos) r.target = requestLine.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 1;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // Lines without a colon are left out of headers but still stand in raw. Spaces before the
    // value are dropped, those after it are kept.
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    pos = end + 1;
  }
  // Only Content-Length gives the body a length; without it the body is empty.
  size_t length = 0;
  if (auto cl = r.header("Content-Length")) {
    try {
      length = std::stoul(*cl);
    } catch (const std::exception&) {
      length = 0;  // a client under test may send anything
    }
  }
  // A head of 50 bytes, a separator of 4 and a length of 10 make 64 bytes in all. If the stream
  // ends before that, the request is still returned, with the shorter body.
  size_t total = headEnd + sepLen + length;
  while (buf.size() < total)
    if (!more()) break;
  total = std::min(total, buf.size());
  r.raw = buf.substr(0, total);
  r.body = r.raw.substr(headEnd + sepLen);
  // Removes just this request, leaving whatever was pipelined behind it.
  buf.erase(0, total);
  return r;
}

// Lingering switched on with a time of 0 makes the later close() send an RST and discard unsent
// data. This only prepares the socket, so it has to come before the close.
void resetConnection(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

// ---- requests and answers ---------------------------------------------------

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameText(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> FakeRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// Splits the body at "&" and each field at its first "=", then decodes both halves. A field
// without "=" gets an empty value, and repeated names are all kept.
HeaderList FakeRequest::formFields() const {
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        // "a%20b+c" becomes "a b c". A "%" not followed by two hex digits is copied as it stands.
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  HeaderList fields;
  std::string_view rest = body;
  while (!rest.empty()) {
    std::string_view field = rest.substr(0, rest.find('&'));
    // Drops the field and its "&". The last field has no "&" behind it, so the count is capped:
    // for "a=1&b" first 4 characters go, then 1 rather than 2.
    rest.remove_prefix(std::min(rest.size(), field.size() + 1));
    auto eq = field.find('=');
    fields.emplace_back(decode(field.substr(0, eq)), eq == std::string_view::npos ? "" : decode(field.substr(eq + 1)));
  }
  return fields;
}

FakeAnswer FakeAnswer::ok(std::string body) {
  FakeAnswer a;
  a.body = std::move(body);
  return a;
}

FakeAnswer FakeAnswer::withStatus(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.reason = status == 200 ? "OK" : "Status";
  a.body = std::move(body);
  // These statuses carry no body in HTTP, so a body passed in is kept in the answer but not
  // written.
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) a.framing = Framing::NoBody;
  return a;
}

FakeAnswer FakeAnswer::redirect(std::string location, int status) {
  FakeAnswer a;
  a.status = status;
  a.reason = "Found";
  a.headers.emplace_back("Location", std::move(location));
  a.body = "redirecting";
  return a;
}

FakeAnswer FakeAnswer::rawBytes(std::string bytes, bool closeAfter) {
  FakeAnswer a;
  a.raw = std::move(bytes);
  a.closeAfter = closeAfter;
  return a;
}

FakeAnswer FakeAnswer::silent() {
  FakeAnswer a;
  a.never = true;
  return a;
}

FakeAnswer FakeAnswer::trickled(std::string body, std::chrono::milliseconds gap, size_t piece) {
  FakeAnswer a = ok(std::move(body));
  a.trickleGap = gap;
  // A piece of 0 would make no progress in sendAnswerBytes(), which would then loop until the
  // server stops.
  a.tricklePiece = std::max<size_t>(piece, 1);
  return a;
}

// Callable only on a temporary or moved answer, so calls can be chained on the factories without
// copying the body.
FakeAnswer FakeAnswer::closing() && {
  headers.insert(headers.begin(), {"Connection", "close"});
  closeAfter = true;
  return std::move(*this);
}

FakeAnswer FakeAnswer::with(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// The name and pwd are put between quotes unescaped, so a quote or backslash in them must already
// be escaped for JSON.
std::string FakeCharacter::statusJson() const {
  if (statusText) return *statusText;
  return "{\"status\":{\"name\":\"" + name + "\",\"turnsplayed\":" + turnsplayed + ",\"ascensions\":" + ascensions +
         ",\"daysthisrun\":" + daysthisrun + ",\"pwd\":\"" + pwd + "\"},\"inventory\":" + inventory + "}";
}

// ---- the server ---------------------------------------------------------------

FakeGameServer::FakeGameServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("fake server: socket");
  int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays 0, which lets the system choose a free one; getsockname() below reads back
  // which.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 128) != 0)
    throw std::runtime_error("fake server: bind/listen");
  socklen_t len = sizeof sa;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, because the thread uses the listening socket at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeGameServer::~FakeGameServer() { stop(); }

std::string FakeGameServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string FakeGameServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeGameServer::route(const std::string& path, FakeAnswer answer) {
  route(path, [answer = std::move(answer)](const FakeRequest&) { return answer; });
}

void FakeGameServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void FakeGameServer::routeSequence(const std::string& path, std::vector<FakeAnswer> answers) {
  // answerFor() copies the handler for each request, so the counter is shared by pointer; a
  // counter held by value would start again in every copy. With three answers the indexes run 0,
  // 1, 2, 2 and so on. The list must not be empty.
  auto count = std::make_shared<size_t>(0);
  route(path, [answers = std::move(answers), count](const FakeRequest&) {
    size_t i = std::min((*count)++, answers.size() - 1);
    return answers[i];
  });
}

void FakeGameServer::holdAnswersUntil(int requests) {
  std::lock_guard lock(mutex_);
  holdUntil_ = requests;
}

// serve() copies this setting before each request it reads, so a connection already waiting for
// one keeps the old value until the next.
void FakeGameServer::closeIdleAfter(std::chrono::milliseconds idle) {
  std::lock_guard lock(mutex_);
  idleClose_ = idle;
}

void FakeGameServer::readSlowly(std::chrono::milliseconds gap, size_t piece) {
  std::lock_guard lock(mutex_);
  readGap_ = gap;
  // A recv() of 0 bytes returns 0, which would look like the end of the stream, so at least 1 byte
  // is asked for.
  readPiece_ = std::max<size_t>(piece, 1);
}

void FakeGameServer::dropAtRequest(int k, bool reset) {
  std::lock_guard lock(mutex_);
  drops_[k] = reset;
}

// Replaces all characters set before. The lock is released before addCharacter() and route(),
// which take the same non-recursive mutex.
void FakeGameServer::setCharacter(FakeCharacter character, std::string sessionCookie) {
  {
    std::lock_guard lock(mutex_);
    characters_.clear();
  }
  addCharacter(std::move(character), std::move(sessionCookie));
  route("/login.php", FakeAnswer::ok("<html>login page</html>"));
}

void FakeGameServer::addCharacter(FakeCharacter character, std::string sessionCookie) {
  {
    std::lock_guard lock(mutex_);
    characters_.emplace_back(std::move(sessionCookie), std::move(character));
  }
  // The handler looks the characters up at request time, so registering it again for another
  // character changes nothing for the earlier ones.
  route("/api.php", [this](const FakeRequest& r) {
    auto cookie = r.header("Cookie");
    std::optional<FakeCharacter> known;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [session, c] : characters_)
        if (cookie && cookie->find(session) != std::string::npos) {
          known = c;
          break;
        }
    }
    if (!known) return FakeAnswer::redirect("/login.php");
    // A query without "what=item" gets the status, even an empty one.
    FakeAnswer a = FakeAnswer::ok(r.query.find("what=item") != std::string::npos
                                      ? std::string("{\"id\":\"1\",\"name\":\"seal-clubbing club\"}")
                                      : known->statusJson());
    a.headers.emplace_back("Content-Type", "application/json");
    return a;
  });
}

void FakeGameServer::setLogin(FakeLogin login) {
  route("/login.php", [login](const FakeRequest& r) {
    const std::string form =
        "<form name=Login method=post action=\"login.php\">"
        "<input name=loginname><input type=password name=password>"
        "<input type=hidden name=response><input type=hidden name=secure value=1>"
        "<input type=submit name=loggingin value=\"Log In\"></form>"
        "<script>window.addEventListener('load', function () {"
        "  var f = document.forms.Login;"
        "  f.loginname.value = '" + login.loginname + "';"
        "  f.response.value = '" + login.response + "';"
        "  f.password.value = '';"
        "  f.submit(); });</script>";
    if (r.method != "POST") return FakeAnswer::ok("<html><body><p>login page</p>" + form + "</body></html>");
    HeaderList fields = r.formFields();
    auto field = [&fields](std::string_view name) -> std::optional<std::string> {
      for (const auto& [n, v] : fields)
        if (n == name) return v;
      return std::nullopt;
    };
    // A missing field is an empty optional, which does not equal "", so the password field has to
    // be sent and be empty.
    if (field("password") == "" && field("loginname") == login.loginname && field("response") == login.response)
      return FakeAnswer::redirect(login.location).with("Set-Cookie", login.setCookie);
    return FakeAnswer::ok("<html><body><p>Login failed.</p></body></html>");
  });
}

void FakeGameServer::setActionBar(std::string objectText) {
  {
    std::lock_guard lock(mutex_);
    actionBar_ = std::move(objectText);
  }
  route("/actionbar.php", [this](const FakeRequest& r) {
    // Held for the whole handler, so a fetch cannot see a half-done replacement. This works
    // because answerFor() has released the mutex before calling.
    std::lock_guard lock(mutex_);
    if (r.method == "GET" && r.query.find("action=fetch") != std::string::npos) return FakeAnswer::ok(actionBar_);
    HeaderList form = r.formFields();
    auto field = [&form](std::string_view name) -> std::optional<std::string> {
      for (const auto& [n, v] : form)
        if (n == name) return v;
      return std::nullopt;
    };
    // An empty "bar" is accepted and clears the object; only a missing one is refused.
    if (r.method == "POST" && field("action") == "set" && field("bar")) {
      actionBar_ = *field("bar");
      return FakeAnswer::ok(actionBar_);
    }
    return FakeAnswer::withStatus(400, "bad action-bar request");
  });
}

std::string FakeGameServer::actionBar() const {
  std::lock_guard lock(mutex_);
  return actionBar_;
}

std::vector<FakeRequest> FakeGameServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts requests as they are logged, which happens before they are answered, so a true result
// does not mean the answers have been sent.
bool FakeGameServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<std::string> FakeGameServer::targetsOn(int connection) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_)
    if (r.connection == connection) out.push_back(r.target);
  return out;
}

// A connection counts until its thread has finished the closing steps in serve(), not just until
// its last answer.
int FakeGameServer::openConnections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(openFds_.size());
}

bool FakeGameServer::waitForOpenConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return static_cast<int>(openFds_.size()) <= n; });
}

void FakeGameServer::stopListening() {
  std::lock_guard lock(mutex_);
  if (listenClosed_) return;
  // Set before the shutdown, so that the accept thread, woken with an error, finds the reason and
  // ends.
  listenClosed_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);  // closed in stop(), once the accept thread has ended
}

int FakeGameServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// Further calls return at once, so the destructor may follow an explicit stop. Not to be called
// from a handler, which runs in one of the threads joined here.
void FakeGameServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (!listenClosed_) ::shutdown(listenFd_, SHUT_RDWR);
    // Only shut down, not closed: this wakes threads blocked in recv() or send(), while each
    // serve() stays the one that closes its descriptor.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // The accept thread is joined first, so that no connection thread can be added once the list is
  // taken.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(mutex_);
    // Joined outside the lock, since the connection threads need the mutex to finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

uint16_t FakeGameServer::closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("closedPort: no port to bind");
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Bound and never listening, and kept so for the life of the process:
  // connects are refused, and no other program can take the port meanwhile.
  return ntohs(sa.sin_port);
}

void FakeGameServer::acceptLoop() {
  for (;;) {
    // Waits without the mutex; holding it here would block the rest of the server until a client
    // connects.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (fd < 0) {
      if (stopping_ || listenClosed_) return;
      // An interrupted call or a client that gave up before being accepted does not end the loop;
      // other errors do.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // A connection accepted just as stop() ran was not in the list stop() went through, so it is
    // closed here and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Descriptor and thread are recorded under one lock, so stop() sees both or neither. The new
    // thread waits for the mutex before it reads.
    int number = ++connections_;
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

FakeAnswer FakeGameServer::answerFor(const FakeRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(request.path);
    // The handler is copied so that it can run unlocked, and so that a route replaced meanwhile
    // does not pull it away.
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) return FakeAnswer::withStatus(404, "not found: " + request.path);
  return handler(request);
}

bool FakeGameServer::writeAnswer(int fd, const FakeAnswer& a) {
  // Waits on the condition variable instead of sleeping, so that stop() can end the wait early;
  // other notifications fail the predicate and the wait goes on.
  if (a.delay.count() > 0 || a.never) {
    std::unique_lock lock(mutex_);
    if (a.never) changed_.wait(lock, [&] { return stopping_; });
    else changed_.wait_for(lock, a.delay, [&] { return stopping_; });
    if (stopping_) return false;
  }
  if (a.raw) return sendAnswerBytes(fd, *a.raw, a) && !a.closeAfter;
  std::string out;
  if (a.continueFirst) out += "HTTP/1.1 100 Continue\r\n\r\n";
  out += "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
  for (const auto& [n, v] : a.headers) out += n + ": " + v + "\r\n";
  switch (a.framing) {
    case FakeAnswer::Framing::Length:
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      break;
    case FakeAnswer::Framing::Chunked: {
      out += "Transfer-Encoding: " + a.transferEncoding + "\r\n\r\n";
      // The step is at least 1. With an empty body the loop writes nothing and only the closing 0
      // chunk follows. "hello" with chunkSize 2 goes out as chunks of 2, 2 and 1 bytes, then the 0
      // chunk.
      size_t step = a.chunkSize ? a.chunkSize : std::max<size_t>(a.body.size(), 1);
      for (size_t i = 0; i < a.body.size(); i += step) {
        std::string piece = a.body.substr(i, step);
        out += hex(piece.size()) + a.chunkExtension + "\r\n" + piece + "\r\n";
      }
      out += "0" + a.chunkExtension + "\r\n";
      for (const auto& [n, v] : a.trailers) out += n + ": " + v + "\r\n";
      out += "\r\n";
      break;
    }
    case FakeAnswer::Framing::ToClose:
      out += "\r\n" + a.body;
      break;
    case FakeAnswer::Framing::NoBody:
      out += "\r\n";
      break;
  }
  if (!sendAnswerBytes(fd, out, a)) return false;
  // With ToClose framing the end of the stream is the only mark of the body's end, so the
  // connection must not be kept.
  return !a.closeAfter && a.framing != FakeAnswer::Framing::ToClose;
}

bool FakeGameServer::sendAnswerBytes(int fd, std::string_view bytes, const FakeAnswer& a) {
  if (a.trickleGap.count() <= 0) return sendAll(fd, bytes);
  while (!bytes.empty()) {
    {
      std::unique_lock lock(mutex_);
      // The gap also precedes the first piece: 10 bytes with a piece of 4 go out as 4, 4 and 2
      // after three gaps. The lock ends before sending, so a slow client does not block other
      // threads.
      changed_.wait_for(lock, a.trickleGap, [&] { return stopping_; });
      if (stopping_) return false;
    }
    size_t n = std::min(a.tricklePiece, bytes.size());
    if (!sendAll(fd, bytes.substr(0, n))) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// Owns fd until it closes it at the end. The requests in held have been logged but not yet
// answered.
void FakeGameServer::serve(int fd, int connection) {
  std::string buf;
  std::vector<FakeRequest> held;
  bool open = true;
  bool reset = false;
  while (open) {
    ReadPace pace;
    {
      std::lock_guard lock(mutex_);
      pace = ReadPace{idleClose_, readGap_, readPiece_};
    }
    auto request = readRequest(fd, buf, pace);
    if (!request) break;
    bool holding;
    {
      std::lock_guard lock(mutex_);
      request->connection = connection;
      // Numbered and logged under one lock, so request number k is always at index k - 1 of the
      // log, even with several connections.
      request->number = static_cast<int>(requests_.size()) + 1;
      requests_.push_back(*request);
      holding = static_cast<int>(requests_.size()) < holdUntil_;
    }
    changed_.notify_all();
    held.push_back(std::move(*request));
    // Goes back to read the next request on this connection, keeping this one in held.
    if (holding) continue;
    for (const FakeRequest& r : held) {
      std::optional<bool> drop;
      {
        std::lock_guard lock(mutex_);
        auto it = drops_.find(r.number);
        if (it != drops_.end()) drop = it->second;
      }
      // Requests held before this one have been answered by now, those behind it are not. With
      // requests 1 to 3 held and a drop at 2, only 1 gets its answer.
      if (drop) {
        reset = *drop;
        open = false;
        break;
      }
      if (!writeAnswer(fd, answerFor(r))) {
        open = false;
        break;
      }
    }
    held.clear();
  }
  if (reset) {
    resetConnection(fd);
  } else {
    // A lingering close: the answers already sent must reach the client
    // before the end of the stream, not be overtaken by a reset for unread bytes.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    // Reads and discards until the client closes, for at most 20 rounds of up to 50 ms, so a
    // client that stays connected delays the close by about a second.
    for (int rounds = 0; rounds < 20; ++rounds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Removed and closed under one lock: once closed, the number can be given to another socket,
    // and stop() would shut down the wrong one if it were still listed.
    std::erase(openFds_, fd);
    ::close(fd);
  }
  changed_.notify_all();
}

}  // namespace brackwen::testing
