#pragma once
// The four text logs of the working directory and the interval timers. No
// writer touches a file in the caller's thread: each queues an append action
// on the request's log channel, which the log-writer thread runs in order.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/date_time.hpp"
#include "util/uri.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

inline constexpr const char* kTimingLog = "timing-log.txt";
inline constexpr const char* kLuaLog = "lua-log.txt";
inline constexpr const char* kHttpLog = "http-log.txt";
inline constexpr const char* kDownloadLog = "files-downloaded.txt";

// Appends the action to the request's log channel; never blocks, never fails.
// While the request's answer is not written yet, its actions are kept and go
// to the channel together after it (AfterAnswer).
void queueLogAction(const RefType& ref, LogAction action);

// An action that appends one line and a line feed to the file (opened, written,
// closed; inside a logBatch the file is opened once for the batch).
LogAction appendLineAction(std::string file, std::string line);
// What that action does, for log actions of their own: the line moves into
// the file (or into the batch's); a file that cannot be opened fails the call
// and leaves the line as it was.
void appendLogLine(const std::string& file, std::string&& line);

// One log action made of several, run in order. Each file they append to is
// opened once and written once, at the end; a failing action is reported as
// the log writer reports one ("writelog error: "), and the next runs.
LogAction logBatch(std::vector<LogAction> actions);
// Runs one log action as the log writer does: a failure is printed as
// "writelog error: " and its text.
void runLogAction(const LogAction& action) noexcept;

// ---- long texts ----
// A form body or page text can be megabytes; a log line or a printed line
// keeps its head and says how long the whole was. The detailed log and the
// page-load database keep whole pages.

inline constexpr const char* kLogTextLimitVariable = "BRACKWEN_LOG_TEXT_LIMIT";
inline constexpr size_t kDefaultLogTextLimit = 64 * 1024;
inline constexpr const char* kPrintedStatusLimitVariable = "BRACKWEN_PRINTED_STATUS_LIMIT";
inline constexpr size_t kDefaultPrintedStatusLimit = 4 * 1024;
inline constexpr size_t kMaxTextLimitSetting = size_t{1} << 30;

// Unset: the default. Set: a whole number of bytes from 1 to 2^30, else a
// UserError naming the setting and the value.
size_t textLimitFromSetting(const char* variable, const std::optional<std::string>& value, size_t fallback);
// Both settings as start-up checks them: a value that does not read throws.
void checkTextLimitSettings();
// At run time a value that does not read gives the default.
size_t logTextLimit();
size_t printedStatusLimit();

// A text in written form (the value notation) cut to at most limit bytes
// without splitting an escape, then "... (N bytes in all)" with N its whole
// length; a text within the limit as it is.
std::string cutWrittenText(std::string_view written, size_t limit);
// A raw text (a status, a page) cut the same way, on a UTF-8 character's
// boundary.
std::string cutRawText(std::string_view text, size_t limit);

void appendTimingLog(const RefType& ref, std::string line);
// "%s: %s": the label and the URI's text.
void logTiming(const RefType& ref, std::string_view label, const Uri& value);
// The address written as a quoted text, two blanks, the parameters' written
// form; each written text cut at logTextLimit().
void logFileDownload(const RefType& ref, std::string_view address, const OptParams& value);
// The same with the address a URI, written bare.
void logFileDownload(const RefType& ref, const Uri& address, const OptParams& value);
// "[%8.1fms load] %s", the text (a written form) cut at logTextLimit().
void logHttpRequest(const RefType& ref, std::string_view text, WallTime start, WallTime end);

// Debug output is switched off; its text is never built.
template <class F>
inline void debugLog(F&&) {}

namespace detail {
extern std::atomic<int> timingDepthRef;
void writeTimingLine(const RefType& ref, double threshold, int depth, std::string_view label, WallTime start,
                     WallTime end);
void writeLuaLine(const RefType& ref, std::string_view label, WallTime start, WallTime end);
}  // namespace detail

// The number of timed actions running anywhere in the process.
int timingDepth();

// logTimeIntervalOver for an action whose time began before it runs (a wait
// that led up to it counts): timed from start instead of from the call.
template <class F>
decltype(auto) logTimeIntervalOverSince(const RefType& ref, double threshold, std::string_view label, WallTime start,
                                        F&& action) {
  int depth = detail::timingDepthRef.load(std::memory_order_relaxed);
  detail::timingDepthRef.fetch_add(1);
  // Lowered on every way out, so a failing action does not leave the depth raised.
  struct Lower {
    ~Lower() { detail::timingDepthRef.fetch_sub(1); }
  };
  if constexpr (std::is_void_v<decltype(action())>) {
    {
      Lower lower;
      std::forward<F>(action)();
    }
    detail::writeTimingLine(ref, threshold, depth, label, start, wallNow());
  } else {
    auto result = [&] {
      Lower lower;
      return std::forward<F>(action)();
    }();
    detail::writeTimingLine(ref, threshold, depth, label, start, wallNow());
    return result;
  }
}

// Runs the action in the caller's thread and returns its result; when it took
// strictly longer than threshold ms, queues the line
// "  [%-35s %s<] %s (%7.1fms)" (end time, one ":" per timer already running, label, ms).
// A failure passes through and writes nothing.
template <class F>
decltype(auto) logTimeIntervalOver(const RefType& ref, double threshold, std::string_view label, F&& action) {
  return logTimeIntervalOverSince(ref, threshold, label, wallNow(), std::forward<F>(action));
}

template <class F>
decltype(auto) logTimeInterval(const RefType& ref, std::string_view label, F&& action) {
  return logTimeIntervalOver(ref, 10.0, label, std::forward<F>(action));
}

// Runs the action and, whenever it returns, queues "[%8.1fms] %s" for lua-log.txt.
template <class F>
decltype(auto) lua_log_line(const RefType& ref, std::string_view label, F&& action) {
  WallTime start = wallNow();
  if constexpr (std::is_void_v<decltype(action())>) {
    std::forward<F>(action)();
    detail::writeLuaLine(ref, label, start, wallNow());
  } else {
    auto result = std::forward<F>(action)();
    detail::writeLuaLine(ref, label, start, wallNow());
    return result;
  }
}

// The log-writer thread: runs the channel's actions in order; a failing one is
// printed as "writelog error: " + its text and the next one runs.
void startLogWriter(const LogChan& chan);
// The sink of chat requests: takes every action and drops it unrun.
void startDiscardingLogSink(const LogChan& chan);

}  // namespace brackwen
