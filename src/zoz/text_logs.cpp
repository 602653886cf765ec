#include "zoz/text_logs.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/errors.hpp"
#include "util/output.hpp"
#include "util/spawn.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/failure_lines.hpp"
#include "zoz/util.hpp"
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

// On a full disk every line of every page fails alike: one line per file and
// reason in a while says so.
void report(LineReport how, const std::string& file, int err) {
  char buf[256];
  std::string reason = strerror_r(err, buf, sizeof buf);
  std::string failure = file + ": " + reason;
  printRepeatedFailure(file, reason,
                       how == LineReport::LuaGuard ? "lua_log_line error:" + failure : "writelog error: " + failure);
}

// Writes the lines, each followed by a line feed, in as few calls as it
// takes; the number of bytes written, and the failure that stopped it (0: none).
std::pair<size_t, int> writeLines(int fd, const std::vector<std::string>& lines) {
  static constexpr size_t kMaxVectors = 512;  // within IOV_MAX
  static const char kNewline = '\n';
  size_t total = 0, sent = 0;
  for (const auto& l : lines) total += l.size() + 1;
  std::vector<iovec> iov;
  while (sent < total) {
    // The vectors from the first byte not yet written.
    iov.clear();
    size_t at = 0;
    for (const auto& l : lines) {
      for (std::string_view piece : {std::string_view(l), std::string_view(&kNewline, 1)}) {
        size_t end = at + piece.size();
        if (end > sent && iov.size() < kMaxVectors) {
          size_t skip = sent > at ? sent - at : 0;
          iov.push_back({const_cast<char*>(piece.data() + skip), piece.size() - skip});
        }
        at = end;
      }
    }
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n >= 0) sent += static_cast<size_t>(n);
    else if (errno != EINTR) return {sent, errno};
  }
  return {sent, 0};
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

  // A file that cannot be opened fails the append, as opening it alone would,
  // and leaves the line where it was.
  void append(const std::string& file, std::string&& line, LineReport how) {
    File* f = find(file);
    if (!f) {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (fd < 0) throwErrno(file);
      files_.push_back(File{file, fd, {}, {}});
      f = &files_.back();
    }
    f->lines.push_back(std::move(line));
    f->reports.push_back(how);
  }

  // Lines that did not reach their file are reported one by one, each as its
  // writer reports a failure.
  void finish() {
    for (File& f : files_) {
      auto [sent, err] = writeLines(f.fd, f.lines);
      if (::close(std::exchange(f.fd, -1)) != 0 && err == 0 && !f.lines.empty()) {
        report(f.reports.back(), f.name, errno);
        continue;
      }
      if (err == 0) continue;
      size_t end = 0;
      for (size_t i = 0; i < f.lines.size(); ++i) {
        end += f.lines[i].size() + 1;
        if (end > sent) report(f.reports[i], f.name, err);
      }
    }
    files_.clear();
  }

 private:
  struct File {
    std::string name;
    int fd;
    std::vector<std::string> lines;
    std::vector<LineReport> reports;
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

void appendLine(const std::string& file, std::string&& line, LineReport how) {
  if (currentBatch) {
    currentBatch->append(file, std::move(line), how);
    return;
  }
  FILE* f = std::fopen(file.c_str(), "ab");
  if (!f) throwErrno(file);
  size_t n = std::fwrite(line.data(), 1, line.size(), f);
  if (n == line.size() && std::fputc('\n', f) != EOF) ++n;
  int err = errno;
  if (std::fclose(f) != 0 || n != line.size() + 1) throwErrno(file, n != line.size() + 1 ? err : errno);
}

}  // namespace

void appendLogLine(const std::string& file, std::string&& line) { appendLine(file, std::move(line), LineReport::Raise); }

namespace {

std::string format(const char* fmt, double ms, std::string_view text) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, ms);
  return std::string(buf) + std::string(text);
}
}  // namespace

LogAction appendLineAction(std::string file, std::string line) {
  // An action runs once: its line moves on into the file's batch.
  return [file = std::move(file), line = std::move(line)]() mutable {
    appendLine(file, std::move(line), LineReport::Raise);
  };
}

void runLogAction(const LogAction& action) noexcept {
  try {
    action();
  } catch (const std::exception& e) {
    printRepeatedFailure("a text log", e.what(), std::string("writelog error: ") + e.what());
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

size_t textLimitFromSetting(const char* variable, const std::optional<std::string>& value, size_t fallback) {
  return static_cast<size_t>(wholeNumberSetting(variable, value, static_cast<int64_t>(fallback),
                                               static_cast<int64_t>(kMaxTextLimitSetting), "a number of bytes"));
}

void checkTextLimitSettings() {
  textLimitFromSetting(kLogTextLimitVariable, maybeGetEnv(kLogTextLimitVariable), kDefaultLogTextLimit);
  textLimitFromSetting(kPrintedStatusLimitVariable, maybeGetEnv(kPrintedStatusLimitVariable),
                       kDefaultPrintedStatusLimit);
}

namespace {
size_t limitOrDefault(const char* variable, size_t fallback) {
  try {
    return textLimitFromSetting(variable, maybeGetEnv(variable), fallback);
  } catch (const UserError&) {
    return fallback;
  }
}

std::string lengthNote(size_t whole) { return "... (" + std::to_string(whole) + " bytes in all)"; }
}  // namespace

size_t logTextLimit() { return limitOrDefault(kLogTextLimitVariable, kDefaultLogTextLimit); }
size_t printedStatusLimit() { return limitOrDefault(kPrintedStatusLimitVariable, kDefaultPrintedStatusLimit); }

namespace {
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// The length of the escape whose backslash is at q, as the notation writes
// them: \", \\, \&, \n, \123, \SOH, \DEL. A run of capitals may go on with
// the text after a name (\SO then "A"): counted in, which only cuts earlier.
size_t escapeLength(std::string_view s, size_t q) {
  size_t i = q + 1;
  if (i >= s.size()) return 1;
  if (isDigitChar(s[i]) || isUpper(s[i])) {
    bool digits = isDigitChar(s[i]);
    size_t n = 0;
    while (n < 3 && i + n < s.size() && (digits ? isDigitChar(s[i + n]) : isUpper(s[i + n]))) ++n;
    return 1 + n;
  }
  return 2;
}
}  // namespace

std::string cutWrittenText(std::string_view written, size_t limit) {
  if (written.size() <= limit) return std::string(written);
  size_t cut = limit;
  // An escape is at most four bytes: one that begins in the last three kept
  // may be split. A backslash begins an escape when an even number of
  // backslashes stands right before it.
  for (size_t q = cut >= 3 ? cut - 3 : 0; q < cut; ++q) {
    if (written[q] != '\\') continue;
    size_t runStart = q;
    while (runStart > 0 && written[runStart - 1] == '\\') --runStart;
    if ((q - runStart) % 2 != 0) continue;
    size_t end = q + escapeLength(written, q);
    if (end > cut) {
      cut = q;
      break;
    }
    q = end - 1;
  }
  return std::string(written.substr(0, cut)) + lengthNote(written.size());
}

std::string cutRawText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Not inside a UTF-8 sequence: back over at most three continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return std::string(text.substr(0, cut)) + lengthNote(text.size());
}

void appendTimingLog(const RefType& ref, std::string line) {
  queueLogAction(ref, appendLineAction(kTimingLog, std::move(line)));
}

void logTiming(const RefType& ref, std::string_view label, const Uri& value) {
  appendTimingLog(ref, std::string(label) + ": " + vt::show(value));
}

namespace {
template <class Address>
void downloadLine(const RefType& ref, const Address& address, const OptParams& value) {
  size_t limit = logTextLimit();
  auto fitted = [limit](std::string written) {
    return written.size() <= limit ? written : cutWrittenText(written, limit);
  };
  queueLogAction(ref, appendLineAction(kDownloadLog, fitted(vt::show(address)) + "  " + fitted(vt::show(value))));
}
}  // namespace

void logFileDownload(const RefType& ref, std::string_view address, const OptParams& value) {
  downloadLine(ref, address, value);
}

void logFileDownload(const RefType& ref, const Uri& address, const OptParams& value) {
  downloadLine(ref, address, value);
}

void logHttpRequest(const RefType& ref, std::string_view text, WallTime start, WallTime end) {
  std::string line = format("[%8.1fms load] ", elapsedMs(start, end), cutWrittenText(text, logTextLimit()));
  queueLogAction(ref, appendLineAction(kHttpLog, std::move(line)));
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
  queueLogAction(ref, [line = std::move(line)]() mutable {
    try {
      appendLine(kLuaLog, std::move(line), LineReport::LuaGuard);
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
