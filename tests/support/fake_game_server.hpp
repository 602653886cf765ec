#pragma once
// A fake game server (or data source) on 127.0.0.1 with an ephemeral port,
// running in the test process: it records the exact bytes of every request
// with the connection it came on and answers from a table of paths.
//
//   FakeGameServer server;                           // listening and serving at once
//   server.route("/main.php", FakeAnswer::ok("<html>main</html>"));
//   server.route("/x.php", [](const FakeRequest& r) { return FakeAnswer::ok(r.query); });
//   ... connect to server.url() ("http://127.0.0.1:<port>/") ...
//   server.requests()[0].raw                         // "GET /main.php HTTP/1.1\r\nHost: ..."
//
// A path without a route answers 404. Switches for the awkward cases live on
// the answer (Connection: close, chunked with extensions and trailers, a body
// ended by closing, 100 Continue first, no body, slow, never (a silent
// server), trickling bytes, raw bytes) and on
// the server (read several pipelined requests before answering, drop or reset
// the connection at request k, stop listening). setCharacter() makes /api.php
// answer a character's status JSON to its session cookie.
//
// The server never uses the code under test. Its threads end in stop() or the
// destructor; a test may also keep one running while a child process talks to it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brackwen::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct FakeRequest {
  int connection = 0;  // 1-based number of the connection it came on, in accept order
  int number = 0;      // 1-based number among all requests of the server
  std::string raw;     // the exact bytes: head and body
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it
  HeaderList headers;  // in order, as written
  std::string body;

  // The first header with this name, in any case.
  std::optional<std::string> header(std::string_view name) const;
  // The head's header names in order.
  std::vector<std::string> headerNames() const;
  // The body's form fields in order, "+" and %XX decoded.
  HeaderList formFields() const;
};

struct FakeAnswer {
  enum class Framing {
    Length,   // a Content-Length header
    Chunked,  // Transfer-Encoding with `transferEncoding`, chunks of `chunkSize`
    ToClose,  // no length: the body ends when the server closes the connection
    NoBody,   // neither length nor body (204, 304)
  };

  int status = 200;
  std::string reason = "OK";
  HeaderList headers;  // written as given, before the framing header
  std::string body;
  Framing framing = Framing::Length;

  std::string transferEncoding = "chunked";
  size_t chunkSize = 0;        // 0: the whole body in one chunk
  std::string chunkExtension;  // written after each chunk size, e.g. ";name=value"
  HeaderList trailers;         // written after the last chunk

  bool continueFirst = false;  // "HTTP/1.1 100 Continue" and an empty line first
  std::chrono::milliseconds delay{0};  // waited before answering
  bool never = false;                  // no answer at all, until the server stops
  // Written tricklePiece bytes at a time with this gap before each piece
  // (0: all at once); the head trickles like the body.
  std::chrono::milliseconds trickleGap{0};
  size_t tricklePiece = 1;
  bool closeAfter = false;             // close the connection once this answer is written
  std::optional<std::string> raw;      // these exact bytes instead of an answer

  static FakeAnswer ok(std::string body);
  static FakeAnswer withStatus(int status, std::string body = "");
  // A redirect with this Location value (302 unless told).
  static FakeAnswer redirect(std::string location, int status = 302);
  // These exact bytes as the answer.
  static FakeAnswer rawBytes(std::string bytes, bool closeAfter = false);
  // The request is read and never answered: a silent server.
  static FakeAnswer silent();
  // The body trickling in, `piece` bytes every `gap`.
  static FakeAnswer trickled(std::string body, std::chrono::milliseconds gap, size_t piece = 1);
  // The answer with "Connection: close" first among its headers, closed after.
  FakeAnswer closing() &&;
  // The answer with one more header.
  FakeAnswer with(std::string name, std::string value) &&;
};

// A character for /api.php. Numbers and texts are written into the JSON as given
// (so a test can send "turnsplayed" as a string or a number).
struct FakeCharacter {
  std::string name = "Tester";
  std::string turnsplayed = "1234";   // JSON value text
  std::string ascensions = "5";       // JSON value text
  std::string daysthisrun = "3";      // JSON value text
  std::string pwd = "0123456789abcdef0123456789abcdef";
  std::string inventory = "{\"641\":\"5\",\"1\":2}";  // JSON object text
  // When set, the whole status answer instead of the one built from the fields.
  std::optional<std::string> statusText;

  std::string statusJson() const;
};

// The game's login form and what a right login answers.
struct FakeLogin {
  std::string loginname = "Tester";
  std::string response = "0123456789abcdef0123456789abcdef";  // the hash the page's script sends
  std::string setCookie = "PHPSESSID=fresh1; path=/";          // the whole Set-Cookie value
  std::string location = "/main.php";
};

class FakeGameServer {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  FakeGameServer();
  ~FakeGameServer();
  FakeGameServer(const FakeGameServer&) = delete;
  FakeGameServer& operator=(const FakeGameServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string url() const;
  // url() without the trailing "/", followed by the path.
  std::string url(std::string_view path) const;

  // Answers for a path (the target up to "?"); a later route for the same path replaces it.
  void route(const std::string& path, FakeAnswer answer);
  void route(const std::string& path, Handler handler);
  // A sequence of answers for a path: the n-th request gets the n-th, the last repeats.
  void routeSequence(const std::string& path, std::vector<FakeAnswer> answers);

  // A connection answers nothing until the server has read this many requests
  // (counted over all connections); then it answers all it holds, in order.
  void holdAnswersUntil(int requests);
  // Instead of answering request number k (over all connections), close its
  // connection, or reset it (an RST), together with what is held behind it.
  void dropAtRequest(int k, bool reset = false);

  // /api.php answers the character's status (what=status...) and a small item
  // object (what=item) to requests whose Cookie holds sessionCookie; other
  // requests are redirected to /login.php, which answers a login page.
  void setCharacter(FakeCharacter character, std::string sessionCookie);
  // One more character for /api.php, beside those set before (the first whose
  // cookie the request's Cookie holds answers); /login.php stays as it is.
  void addCharacter(FakeCharacter character, std::string sessionCookie);

  // The game's hash-based login on /login.php: a GET answers a form page whose
  // own script fills in the login name and the response hash, leaves the
  // password field empty and submits the form. A POST with an empty "password"
  // and the right "loginname" and "response" answers a redirect to `location`
  // that sets the cookie; any other POST answers the login page again with
  // "Login failed.". Its character's /api.php answer is the caller's (setCharacter).
  void setLogin(FakeLogin login);

  // /actionbar.php keeps the player's action-bar object, starting with this
  // text: a GET with "action=fetch" in its query answers it, a POST of the form
  // field "action" = "set" replaces it with the field "bar" and answers the new
  // text. Anything else answers 400.
  void setActionBar(std::string objectText);
  std::string actionBar() const;

  std::vector<FakeRequest> requests() const;
  // The requests that came on one connection, in order, as their targets.
  std::vector<std::string> targetsOn(int connection) const;
  // Waits until this many requests have been read; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  int connections() const;
  // Connections accepted and not yet closed.
  int openConnections() const;
  // Waits until at most n connections are open; false on time-out.
  bool waitForOpenConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Closes a connection on which no request has begun for this long, as a
  // server's keep-alive time-out does (0: never, the default).
  void closeIdleAfter(std::chrono::milliseconds idle);
  // Reads requests at most `piece` bytes at a time with this gap before each
  // read, as a server that takes a large request in slowly (0: as it comes).
  void readSlowly(std::chrono::milliseconds gap, size_t piece);

  // Stops listening and drops every connection; later connects are refused.
  void stop();
  // Stops listening only: open connections go on being served.
  void stopListening();

  // A loopback port with nothing listening on it, held for the life of the
  // process (bound, never listening), so that connects to it stay refused.
  static uint16_t closedPort();

 private:
  struct Route {
    Handler handler;
  };
  void acceptLoop();
  void serve(int fd, int connection);
  FakeAnswer answerFor(const FakeRequest& request);
  // False when the connection is to be given up.
  bool writeAnswer(int fd, const FakeAnswer& answer);
  // The bytes at once or trickling; false when they cannot all be sent.
  bool sendAnswerBytes(int fd, std::string_view bytes, const FakeAnswer& answer);

  int listenFd_ = -1;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool listenClosed_ = false;
  std::map<std::string, Handler> routes_;
  std::vector<FakeRequest> requests_;
  int connections_ = 0;
  int holdUntil_ = 0;
  std::chrono::milliseconds idleClose_{0};
  std::chrono::milliseconds readGap_{0};
  size_t readPiece_ = 16384;
  std::map<int, bool> drops_;  // request number -> reset
  std::vector<int> openFds_;
  std::string actionBar_;
  std::vector<std::pair<std::string, FakeCharacter>> characters_;  // session cookie, character
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace brackwen::testing
