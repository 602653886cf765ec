#pragma once
// How much the proxy reads from the programs it talks to, and how long it
// waits for them. Nothing a browser, the game server or a data source sends
// may hold a thread for ever or grow the process without bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brackwen::limits {

// ---- browser requests ----
// Over one of these the connection gets a short answer that says why (431 for
// the head, 413 for the body) and nothing more of the request is read.

// A request line, header line, chunk-size line or trailer line, without its line end.
inline constexpr size_t kMaxRequestLine = 16 * 1024;
// The whole head: blank lines before it, its lines with their line ends, the
// empty line; the trailers of a chunked body count too.
inline constexpr size_t kMaxRequestHead = 64 * 1024;
// Header lines of the head and trailers together.
inline constexpr size_t kMaxRequestHeaders = 200;
// The body: the Content-Length, each chunk size and the chunks together.
inline constexpr uint64_t kMaxRequestBody = 16 * 1024 * 1024;

// Closing a browser connection: the sending side is shut down, then what the
// browser still sends is read and dropped for this long or this much, so that
// the answer is not cut short by a reset for unread bytes.
inline constexpr std::chrono::milliseconds kLingerTime{2000};
inline constexpr size_t kLingerBytes = 256 * 1024;

// ---- browser connections: time and the listener ----
// A connection that passes one of the times is closed unanswered, as one that
// sends nothing is; the 300 s without progress of a read or write still holds.

// The head of a browser request, counted from the accept.
inline constexpr std::chrono::milliseconds kBrowserHeadTime{30 * 1000};
// Its body, counted from the end of the head.
inline constexpr std::chrono::milliseconds kBrowserBodyTime{300 * 1000};
// An accept that fails for want of descriptors or memory waits before the
// next try: this long at first, twice as long after each failure, at most
// the second.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{200};

// ---- answers of the game server and the data sources ----

// The head of an answer (status line and headers together).
inline constexpr size_t kMaxAnswerHead = 1024 * 1024;
// The body of an answer, however it is framed.
inline constexpr uint64_t kMaxAnswerBody = 64 * 1024 * 1024;
// Interim (1xx) answers and 417 retries before the final answer of one
// exchange: each head counts as progress, so without a bound a server could
// hold an exchange for ever.
inline constexpr int kMaxInterimAnswers = 20;

// Every exchange with the game server (the connection channel and fresh
// connections alike) fails after this long without progress.
inline constexpr std::chrono::milliseconds kGameServerTimeout{60 * 1000};
// ... and once its answer has not arrived whole this many seconds after the
// request was sent: a server that trickles bytes makes progress for ever.
inline constexpr const char* kGameAnswerLimitVariable = "BRACKWEN_GAME_ANSWER_LIMIT";
inline constexpr int kDefaultGameAnswerLimitSeconds = 120;
// A game-server connection with nothing asked on it for this many seconds is
// closed; the session's next request opens a new one.
inline constexpr const char* kIdleCloseVariable = "BRACKWEN_IDLE_CLOSE";
inline constexpr int kDefaultIdleCloseSeconds = 300;
// Both settings are whole numbers of seconds in this range.
inline constexpr int kMaxLimitSeconds = 86400;

// A data download fails after its setting's seconds without progress, and in
// any case once it has taken this long or its answer passes this size.
inline constexpr int kDefaultDownloadTimeoutSeconds = 60;
inline constexpr std::chrono::milliseconds kDownloadTotalTime{10 * 60 * 1000};
inline constexpr uint64_t kMaxDownloadBytes = 64 * 1024 * 1024;

// The limits of one exchange on a connection of its own. A zero duration
// means no limit of that kind.
struct ExchangeLimits {
  std::chrono::milliseconds idle{0};   // without progress: connecting, each read, each write
  std::chrono::milliseconds total{0};  // the whole exchange, from before the connect
  uint64_t maxBody = kMaxAnswerBody;
};

// The game server's limit as it stands: kGameServerTimeout unless a test has
// set a shorter one. Read when a fetch or a channel starts.
std::chrono::milliseconds gameServerTimeout();
// For tests, so that a silent server fails in a moment instead of a minute.
void setGameServerTimeout(std::chrono::milliseconds timeout);

// BRACKWEN_GAME_ANSWER_LIMIT and BRACKWEN_IDLE_CLOSE as they stand: the
// setting's seconds, the default when it is unset or does not read (start-up
// refuses such a value first), or what a test has set. Read when a fetch or a
// channel starts.
std::chrono::milliseconds gameAnswerLimit();
std::chrono::milliseconds idleCloseTime();
// For tests; none goes back to the setting.
void setGameAnswerLimit(std::optional<std::chrono::milliseconds> limit);
void setIdleCloseTime(std::optional<std::chrono::milliseconds> time);

// Unset: the default. Set: a whole number of seconds from 1 to
// kMaxLimitSeconds, else a UserError naming the setting and the value.
int gameAnswerLimitSeconds(const std::optional<std::string>& value);
int idleCloseSeconds(const std::optional<std::string>& value);
// Both of the environment, for the start-up check: a UserError for the first
// that does not read.
void checkGameServerLimitSettings();

// A fresh-connection exchange with the game server: gameServerTimeout()
// without progress, gameAnswerLimit() in all.
ExchangeLimits gameServerExchange();
// A data download with its setting's seconds without progress.
ExchangeLimits downloadExchange(int idleSeconds = kDefaultDownloadTimeoutSeconds);

// "60 seconds", "0.25 seconds": a limit as error texts name it.
std::string durationText(std::chrono::milliseconds d);

}  // namespace brackwen::limits
