#include "zoz/text_logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/errors.hpp"
#include "zoz/after_answer.hpp"
#include "util/output.hpp"
#include "util/spawn.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace detail {
std::atomic<int> timingDepthRef{0};
}

int timingDepth() { return detail::timingDepthRef.load(); }

void queueLogAction(const RefType& ref, LogAction action) {
  const auto& chan = getLogChan(ref);
  if (!chan) return;
  if (const auto& later = ref.otherstuff.afteranswer)
    if (later->keepLogAction(chan, action)) return;
  chan->write(std::move(action));
}

namespace {

// How a line that could not be written is reported: raised to the log writer,
// or printed by the line's own guard (the Lua log's).
enum class LineReport { Raise, LuaGuard };

void report(LineReport how, const std::string& failure) {
  if (how == LineReport::LuaGuard) printLine("lua_log_line error:" + failure);
  else printLine("writelog error: " + failure);
}

std::string errnoFailure(const std::string& file, int err) {
  char buf[256];
  return file + ": " + strerror_r(err, buf, sizeof buf);
}

// The files one batch appends to: each is opened when the batch first names
// it and written once, with all its lines, when the batch ends.
class BatchFiles {
 public:
  BatchFiles() = default;
  BatchFiles(const BatchFiles&) = delete;
  BatchFiles& operator=(const BatchFiles&) = delete;
  ~BatchFiles() {
    for (File& f : files_)
      if (f.fd >= 0) ::close(f.fd);
  }

  // A file that cannot be opened fails the append, as opening it alone would.
  void append(const std::string& file, const std::string& line, LineReport how) {
    File* f = find(file);
    if (!f) {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (fd < 0) throwErrno(file);
      files_.push_back(File{file, fd, {}, {}});
      f = &files_.back();
    }
    f->bytes += line;
    f->bytes += '\n';
    f->lines.push_back(Line{f->bytes.size(), how});
  }

  // Lines that did not reach their file are reported one by one, each as its
  // writer reports a failure.
  void finish() {
    for (File& f : files_) {
      size_t sent = 0;
      int err = 0;
      while (sent < f.bytes.size()) {
        ssize_t n = ::write(f.fd, f.bytes.data() + sent, f.bytes.size() - sent);
        if (n >= 0) {
          sent += static_cast<size_t>(n);
        } else if (errno != EINTR) {
          err = errno;
          break;
        }
      }
      if (::close(std::exchange(f.fd, -1)) != 0 && err == 0 && !f.lines.empty()) {
        report(f.lines.back().how, errnoFailure(f.name, errno));
        continue;
      }
      if (err == 0) continue;
      for (const Line& l : f.lines)
        if (l.end > sent) report(l.how, errnoFailure(f.name, err));
    }
    files_.clear();
  }

 private:
  struct Line {
    size_t end;  // where the line ends in the file's bytes
    LineReport how;
  };
  struct File {
    std::string name;
    int fd;
    std::string bytes;
    std::vector<Line> lines;
  };

  File* find(const std::string& file) {
    for (File& f : files_)
      if (f.name == file) return &f;
    return nullptr;
  }

  std::vector<File> files_;
};

// The batch the log writer runs in this thread just now, if any.
thread_local BatchFiles* currentBatch = nullptr;

void appendLine(const std::string& file, const std::string& line, LineReport how = LineReport::Raise) {
  if (currentBatch) {
    currentBatch->append(file, line, how);
    return;
  }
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

void runLogAction(const LogAction& action) noexcept {
  try {
    action();
  } catch (const std::exception& e) {
    printLine(std::string("writelog error: ") + e.what());
  } catch (...) {
    printLine("writelog error: unknown failure");
  }
}

LogAction logBatch(std::vector<LogAction> actions) {
  return [actions = std::move(actions)] {
    BatchFiles files;
    {
      struct InBatch {
        BatchFiles* outer;
        explicit InBatch(BatchFiles* f) : outer(std::exchange(currentBatch, f)) {}
        ~InBatch() { currentBatch = outer; }
      } inBatch(&files);
      for (const LogAction& action : actions) runLogAction(action);
    }
    files.finish();
  };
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
      appendLine(kLuaLog, line, LineReport::LuaGuard);
    } catch (const std::exception& e) {
      printLine(std::string("lua_log_line error:") + e.what());
    }
  });
}

}  // namespace detail

void startLogWriter(const LogChan& chan) {
  util::spawn([chan] {
    for (;;) runLogAction(chan->read());
  });
}

void startDiscardingLogSink(const LogChan& chan) {
  util::spawn([chan] {
    for (;;) chan->read();
  });
}

}  // namespace brackwen
