#include "zoz/text_logs.hpp"

#include <cerrno>
#include <cstdio>

#include "util/errors.hpp"
#include "util/output.hpp"
#include "util/spawn.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace detail {
std::atomic<int> timingDepthRef{0};
}

int timingDepth() { return detail::timingDepthRef.load(); }

void queueLogAction(const RefType& ref, LogAction action) {
  if (const auto& chan = getLogChan(ref)) chan->write(std::move(action));
}

namespace {
void appendLine(const std::string& file, const std::string& line) {
  FILE* f = std::fopen(file.c_str(), "ab");
  if (!f) throwErrno(file);
  std::string text = line + "\n";
  size_t n = std::fwrite(text.data(), 1, text.size(), f);
  int err = errno;
  if (std::fclose(f) != 0 || n != text.size()) throwErrno(file, n != text.size() ? err : errno);
}

std::string format(const char* fmt, double ms, std::string_view text) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, ms);
  return std::string(buf) + std::string(text);
}
}  // namespace

LogAction appendLineAction(std::string file, std::string line) {
  return [file = std::move(file), line = std::move(line)] { appendLine(file, line); };
}

void appendTimingLog(const RefType& ref, std::string line) {
  queueLogAction(ref, appendLineAction(kTimingLog, std::move(line)));
}

void logTiming(const RefType& ref, std::string_view label, const Uri& value) {
  appendTimingLog(ref, std::string(label) + ": " + vt::show(value));
}

void logFileDownload(const RefType& ref, std::string_view address, const OptParams& value) {
  queueLogAction(ref, appendLineAction(kDownloadLog, vt::show(address) + "  " + vt::show(value)));
}

void logFileDownload(const RefType& ref, const Uri& address, const OptParams& value) {
  queueLogAction(ref, appendLineAction(kDownloadLog, vt::show(address) + "  " + vt::show(value)));
}

void logHttpRequest(const RefType& ref, std::string_view text, WallTime start, WallTime end) {
  queueLogAction(ref, appendLineAction(kHttpLog, format("[%8.1fms load] ", elapsedMs(start, end), text)));
}

namespace detail {

void writeTimingLine(const RefType& ref, double threshold, int depth, std::string_view label, WallTime start,
                     WallTime end) {
  double ms = elapsedMs(start, end);
  if (!(ms > threshold)) return;
  std::string endText = DateTime::utc(end).text();
  char head[64];
  std::snprintf(head, sizeof head, "  [%-35s ", endText.c_str());
  std::string line = head;
  line.append(static_cast<size_t>(depth > 0 ? depth : 0), ':');
  line += "<] ";
  line += label;
  char tail[64];
  std::snprintf(tail, sizeof tail, " (%7.1fms)", ms);
  line += tail;
  appendTimingLog(ref, std::move(line));
}

void writeLuaLine(const RefType& ref, std::string_view label, WallTime start, WallTime end) {
  std::string line = format("[%8.1fms] ", elapsedMs(start, end), label);
  queueLogAction(ref, [line = std::move(line)] {
    try {
      appendLine(kLuaLog, line);
    } catch (const std::exception& e) {
      printLine(std::string("lua_log_line error:") + e.what());
    }
  });
}

}  // namespace detail

void startLogWriter(const LogChan& chan) {
  util::spawn([chan] {
    for (;;) {
      LogAction action = chan->read();
      try {
        action();
      } catch (const std::exception& e) {
        printLine(std::string("writelog error: ") + e.what());
      }
    }
  });
}

void startDiscardingLogSink(const LogChan& chan) {
  util::spawn([chan] {
    for (;;) chan->read();
  });
}

}  // namespace brackwen
