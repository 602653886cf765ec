#pragma once
// The log viewer behind "/custom-logs": the list of the detailed page-load logs
// (plain and bzip2-compressed) and a turn-by-turn summary of one of them.
//
// A log is read line by line as a stream (plain, or decompressed as it is read),
// so memory stays bounded by the longest line plus one small record per run of
// turns; a line longer than kMaxLogLineBytes fails the summary. Diagnostic
// lines go to standard output as each log line is decided. Nothing is cached:
// every request lists the directory or reads the log anew.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/date_time.hpp"
#include "util/uri.hpp"
#include "zoz/basic_types.hpp"

namespace brackwen {

// A whole number of any size, as its decimal text without leading zeros
// ("0", "-12", "123456789012345678901"): a turn counter is compared and
// written, never computed with, so no size can overflow it.
struct WholeNumber {
  std::string decimal = "0";

  static WholeNumber of(int64_t n) { return WholeNumber{std::to_string(n)}; }
  // The decimal text of this number plus one.
  std::string plusOne() const;
  bool operator==(const WholeNumber&) const = default;
};

// What the summary needs of one log line.
struct LogEntry {
  WholeNumber turns;             // "turnsthisrun" of the status before the load
  Uri requestedurl;
  OptParams parameters;
  Uri retrievedurl;
  std::pair<std::string, std::string> lastadv;  // (name, link) of the status's "lastadv"

  bool operator==(const LogEntry&) const = default;
};

// A line longer than this is refused: the summary fails instead of holding it.
inline constexpr size_t kMaxLogLineBytes = size_t{64} << 20;

// Gives a log's lines one at a time, cut at each line feed; a final line feed
// adds no empty line. Fails (UserError) on a line over kMaxLogLineBytes.
class LogLineReader {
 public:
  explicit LogLineReader(size_t maxLineBytes = kMaxLogLineBytes) : maxLine_(maxLineBytes) {}
  virtual ~LogLineReader() = default;
  // False at the end of the log.
  bool next(std::string& line);

 protected:
  // Up to size bytes of the log; 0 only at its end.
  virtual size_t fill(char* buffer, size_t size) = 0;

 private:
  size_t maxLine_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool atEnd_ = false;
  int64_t lines_ = 0;
};

// The lines of a text held in memory.
class TextLineReader : public LogLineReader {
 public:
  explicit TextLineReader(std::string_view text, size_t maxLineBytes = kMaxLogLineBytes)
      : LogLineReader(maxLineBytes), text_(text) {}

 protected:
  size_t fill(char* buffer, size_t size) override;

 private:
  std::string_view text_;
};

// The page: without a value the list of logs; with W the summary of the log
// W-detailed.txt.bz2 when that file exists, else W-detailed.txt. A W holding
// "/" or NUL names no log. Failures (no such log, a bad bzip2 stream, a line
// that does not read) are raised.
std::string customLogsPage(const std::optional<std::string>& which);

// The list page of the detailed-log directory. Each link names its log
// percent-encoded (every byte outside A-Z a-z 0-9 "-" "_" "~").
std::string logListPage();

// The summary lines of a whole log; writes the diagnostic lines.
std::vector<std::string> summarizeDetailedLog(std::string_view logText);
std::vector<std::string> summarizeDetailedLog(LogLineReader& lines);

// One line: the entry it gives, if any. Writes the line's diagnostic tuple.
// Fails when the line does not read as a list of text pairs or its status
// breaks the rules the summary relies on.
std::optional<LogEntry> parseLogEntryLine(int64_t lineNumber, std::string_view line);
std::optional<LogEntry> parseLogEntryFields(int64_t lineNumber, const std::optional<std::string>& pageText,
                                            const std::optional<OptParams>& parameters,
                                            const std::optional<Uri>& requestedUrl,
                                            const std::optional<Uri>& retrievedUrl,
                                            const std::optional<std::string>& statusText,
                                            const std::optional<DateTime>& time);

// The summary proper; writes the zone table.
std::vector<std::string> summarizeLogEntries(const std::vector<LogEntry>& entries);

// The first entry whose requested path is not one of the pages that never
// stand for a turn (charpane, api, fight, choice, actionbar, skills, inv_equip, store).
std::optional<LogEntry> firstCountedEntry(std::span<const LogEntry> entries);

// A local date-time with zone in its written form ("2011-06-01 09:05:07.1234 CEST"
// or with "+0200"); leading white space allowed, nothing after it.
std::optional<DateTime> readLogTime(std::string_view text);

// The value for a "which=" link: every byte outside A-Z a-z 0-9 "-" "_" "~" as %XX.
std::string percentEncodeName(std::string_view name);

}  // namespace brackwen
