#pragma once
// What depends on the operating system (this build is for Linux).
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen {

inline constexpr std::string_view platformName = "linux";

// Ignores SIGPIPE (a write to a closed socket fails instead of ending the
// process), then runs the action and returns its result.
int installSignalHandlers(const std::function<int()>& action);

// The signals that end the program as an interrupt does: SIGINT, SIGTERM (a
// service stop, the end of a session) and SIGHUP (the terminal went away).
// One the program was started with ignored (nohup, a background job) stays
// ignored and is left out.
sigset_t stopSignals();

// Raises the soft limit of open files to the hard limit: one descriptor per
// browser connection, and the common soft limit of 1,024 is soon reached.
// None when it is done (or there was nothing to raise), else the text of the
// failure.
std::optional<std::string> raiseOpenFileLimit();

// Hands what malloc holds free back to the system, at most once per interval
// (the call that finds the last one too recent does nothing). After a burst
// of pages malloc would keep its high-water mark for the rest of the run.
void giveBackFreeMemory(std::chrono::milliseconds interval);

// Runs once the start-up data update has ended; nothing to do on Linux.
void platformStartupHook();

// Replaces the whole content of target with text and one line feed through a
// temporary file "temp-file<N>.tmp" in directory (created exclusively, mode
// 0644 less the umask) and one rename: a reader never sees a half-written
// file. A failing step removes the temporary file.
void writeFileViaTemp(const std::string& target, const std::string& directory, std::string_view text);
// The same without the line feed, for files whose content is fixed to the byte.
void writeFileViaTempExact(const std::string& target, const std::string& directory, std::string_view content);

// The whole file as bytes, or none when it does not exist; an IOError
// "<path>: <reason>" when it cannot be read.
std::optional<std::string> readWholeFileIfExists(const std::string& path);

}  // namespace brackwen
