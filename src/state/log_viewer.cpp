/*
 * Turns detailed logs, plain or bzip2, into two HTML pages: a list of the logs, and a summary of
 * one log by turn and place. For a summary, a LogLineReader cuts lines out of the chunks that fill
 * supplies, parseLogEntryLine and parseLogEntryFields check a line and may give an entry, and
 * LogSummary folds the entries into runs. Its add must see the entries in log order, and finish
 * comes once and last, because the zone names are gathered from the whole log. Failures escape as
 * exceptions before any page text is returned.
 */
#include "state/log_viewer.hpp"

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/output.hpp"
#include "util/regex.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

// A turn counter stands bare, as an integer does.
namespace vt {
// Lets vt::show write a counter inside other values, as in the tuple that parseLogEntryFields
// prints.
template <>
struct Writer<WholeNumber> {
  static void write(std::string& out, const WholeNumber& n) { out += n.decimal; }
};
template <>
struct JustParens<WholeNumber> {
  static bool need(const WholeNumber& n) { return n.decimal.starts_with('-'); }
};
}  // namespace vt

// Adds one on the decimal text itself, so a counter may be larger than 64 bits: 199 gives 200, 999
// gives 1000, -10 gives -9 and -1 gives 0. An empty text counts as zero.
std::string WholeNumber::plusOne() const {
  if (decimal.empty()) return "1";
  if (decimal[0] != '-') {
    std::string d = decimal;
    // i ends just behind the last digit that is not 9, with the nines after it turned to 0. At i =
    // 0 there were only nines, and a leading 1 is put in front.
    size_t i = d.size();
    while (i > 0 && d[i - 1] == '9') d[--i] = '0';
    if (i == 0) d.insert(d.begin(), '1');
    else ++d[i - 1];
    return d;
  }
  // -n + 1 is -(n - 1), and n is at least 1.
  std::string n = decimal.substr(1);
  // Borrows from the right: 100 becomes 099, and the leading zero is cut off next. The scan stops
  // at i = 1, so the first digit is always left to be lowered.
  size_t i = n.size();
  while (i > 1 && n[i - 1] == '0') n[--i] = '9';
  --n[i - 1];
  // The min keeps one digit when all are zeros, as after 1 - 1; the last line can then drop the
  // sign.
  n.erase(0, std::min(n.find_first_not_of('0'), n.size() - 1));
  return n == "0" ? "0" : "-" + n;
}

namespace {

// The size of the line buffer, and also of one read of compressed input.
constexpr size_t kChunk = size_t{256} << 10;

UserError logFailure(const std::string& text) { return UserError("custom-logs: " + text); }

std::string lineFailure(int64_t lineNumber, const std::string& what) {
  return "line " + std::to_string(lineNumber) + " of the log " + what;
}

bool isNotationSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 160;
}

// The whole number at the start of a text (the notation's integers: white
// space and parentheses around it allowed), whatever follows it.
std::optional<int64_t> leadingWholeNumber(std::string_view text) {
  vt::Reader r(text);
  int64_t n = 0;
  if (!vt::readValue(r, n)) return std::nullopt;
  return n;
}

// The decimal text of a whole number written with digits alone (a sign, then
// digits); none for any other text.
std::optional<WholeNumber> decimalWholeNumber(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Leaves at least one digit: "-007" gives -7, and "-000" becomes a single 0, which loses its
  // sign below.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  if (digits == "0") return WholeNumber{};
  return WholeNumber{(negative ? "-" : "") + std::string(digits)};
}

// A whole number's digits from an exponent may pass the number's own text by
// this much (1e19 still reads): more would let a short text cost much memory.
constexpr size_t kMaxExponentDigits = 20;

// TooLong is kept apart from NotWhole so that parseLogEntryFields can name the reason: the value
// is whole, but writing it out would take far more digits than its text has.
enum class Counter { Whole, NotWhole, TooLong };

// A JSON number's text when its value is a whole number, read from the digits
// themselves (a double would lose them above 2^53).
std::pair<Counter, WholeNumber> wholeJsonNumber(std::string_view text) {
  // Collects the digits before and after the point in one string, then moves the point by the
  // exponent. For 1.50e1 the digits are 150 and the point is 1 + 1 = 2, so 15 is kept, and the 0
  // behind the point is allowed.
  size_t i = 0;
  bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::string digits;
  size_t intDigits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++], ++intDigits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // Beyond 2^40 any exponent gives too many digits or none: the value is
    // decided without reading it exactly.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // The test before each step keeps the exponent below about 1.1e13, so neither this product
      // nor the later sum for the point can overflow.
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (expNegative) exponent = -exponent;
  }
  if (i != text.size() || digits.empty()) return {Counter::NotWhole, {}};
  // The point stands after `point` digits; every digit after it must be 0.
  int64_t point = static_cast<int64_t>(intDigits) + exponent;
  std::string whole;
  // With a point at or below 0 nothing goes into whole and each digit must be 0: 1e-1 has its
  // point at 0 and is refused, while 0e-5 passes as zero.
  for (int64_t k = 0; k < static_cast<int64_t>(digits.size()); ++k) {
    if (k < point) whole += digits[static_cast<size_t>(k)];
    else if (digits[static_cast<size_t>(k)] != '0') return {Counter::NotWhole, {}};
  }
  size_t first = whole.find_first_not_of('0');
  // Zero leaves here, before any zeros are appended: 0e999999 is not TooLong, and -0 loses its
  // sign.
  if (first == std::string::npos) return {Counter::Whole, WholeNumber{}};
  whole.erase(0, first);
  if (point > static_cast<int64_t>(digits.size())) {
    int64_t zeros = point - static_cast<int64_t>(digits.size());
    // The length is tested before the memory is taken. 1e19 needs 1 + 19 = 20 digits and may have
    // 4 + 20 = 24; 1e40 needs 41 and is TooLong.
    if (whole.size() + static_cast<size_t>(std::min<int64_t>(zeros, int64_t{1} << 41)) >
        text.size() + kMaxExponentDigits)
      return {Counter::TooLong, {}};
    whole.append(static_cast<size_t>(zeros), '0');
  }
  return {Counter::Whole, WholeNumber{(negative ? "-" : "") + whole}};
}

// "turnsthisrun": a JSON number holding a whole number, or a string that reads
// whole as one (of any size when written in decimal digits).
std::pair<Counter, WholeNumber> turnCounter(const Json& value) {
  if (value.isNumber()) return wholeJsonNumber(value.text);
  if (value.isString()) {
    // The 64-bit reader goes first and brings the notation's parentheses with it. The scan below
    // is for what it turns down, such as "99999999999999999999".
    if (auto n = maybeRead<int64_t>(value.text)) return {Counter::Whole, WholeNumber::of(*n)};
    // What the notation reads as a whole number too large for 64 bits: white
    // space in front, and after a minus sign.
    std::string_view t = value.text;
    auto skipBlanks = [&] {
      while (!t.empty() && isNotationSpace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    };
    skipBlanks();
    bool negative = !t.empty() && t.front() == '-';
    if (negative) {
      t.remove_prefix(1);
      skipBlanks();
    }
    // t can be empty here after a lone "-", and a second minus sign, as in "--5", makes no number.
    if (!t.empty() && t.front() != '-')
      if (auto big = decimalWholeNumber(std::string(negative ? "-" : "") + std::string(t)))
        return {Counter::Whole, *big};
  }
  return {Counter::NotWhole, {}};
}

// ---- files -----------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left with -1, so the descriptor is closed once, by the object that now holds it.
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A regular file opened for reading; a FIFO or device in its place is refused
// rather than waited on.
Fd openLogFile(const std::string& path, const std::string& which) {
  // O_NONBLOCK makes the open of a FIFO return even when nobody writes to it, so that the S_ISREG
  // test gets its turn.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) throw logFailure("no detailed log named " + vt::show(which));
    throwErrno("custom-logs: cannot open " + path);
  }
  // Takes ownership before the checks, so the throws below close the descriptor.
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throwErrno("custom-logs: " + path);
  if (!S_ISREG(st.st_mode)) throw logFailure(path + " is not a regular file");
  return file;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // Any failure of stat counts as no file; customLogsPage then turns to the plain log, and
  // openLogFile reports what goes wrong there.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

size_t readSome(const Fd& fd, const std::string& path, char* buffer, size_t size) {
  // May give fewer bytes than asked for; 0 means the end of the file. A read broken off by a
  // signal is repeated.
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throwErrno("custom-logs: cannot read " + path);
  }
}

class PlainFileLines : public LogLineReader {
 public:
  PlainFileLines(const std::string& path, const std::string& which) : path_(path), fd_(openLogFile(path, which)) {}

 protected:
  size_t fill(char* buffer, size_t size) override { return readSome(fd_, path_, buffer, size); }

 private:
  std::string path_;
  Fd fd_;
};

// The decompressed bytes of a bzip2 file, as they are needed. Streams that
// follow one another in the file are read one after the other, as bunzip2 does.
class Bzip2FileLines : public LogLineReader {
 public:
  Bzip2FileLines(const std::string& path, const std::string& which)
      : path_(path), fd_(openLogFile(path, which)), input_(kChunk) {
    start();
  }
  ~Bzip2FileLines() override {
    // open_ is false between the end of one stream and the set-up of the next, so a failing start
    // inside fill does not lead to a second release here.
    if (open_) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2FileLines(const Bzip2FileLines&) = delete;
  Bzip2FileLines& operator=(const Bzip2FileLines&) = delete;

 protected:
  size_t fill(char* buffer, size_t size) override {
    // Loops until there are bytes to give, because next takes 0 for the end of the log, and a
    // decompression step can use up input without producing output yet.
    for (;;) {
      if (stream_.avail_in == 0 && !inputEnded_) {
        size_t n = readSome(fd_, path_, input_.data(), input_.size());
        inputEnded_ = n == 0;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<unsigned>(n);
      }
      if (streamEnded_) {
        // The proper end: the last stream is complete and the file has no bytes left.
        if (stream_.avail_in == 0 && inputEnded_) return 0;
        if (stream_.avail_in == 0) continue;
        // start wipes stream_, so the unread rest of input_, which already belongs to the next
        // stream, is carried across it.
        char* next = stream_.next_in;
        unsigned avail = stream_.avail_in;
        BZ2_bzDecompressEnd(&stream_);
        open_ = false;
        start();
        stream_.next_in = next;
        stream_.avail_in = avail;
      }
      stream_.next_out = buffer;
      stream_.avail_out = static_cast<unsigned>(size);
      int rc = BZ2_bzDecompress(&stream_);
      if (rc != BZ_OK && rc != BZ_STREAM_END)
        throw logFailure(path_ + " is not valid bzip2 data (code " + std::to_string(rc) + ")");
      size_t produced = size - stream_.avail_out;
      if (rc == BZ_STREAM_END) streamEnded_ = true;
      // Bytes go out before the test for a cut-short file: the output that could still be got is
      // handed over first, and a later call raises the failure.
      if (produced > 0) return produced;
      // An empty file ends here too, since its first stream was never completed.
      if (rc == BZ_OK && inputEnded_ && stream_.avail_in == 0)
        throw logFailure(path_ + " ends in the middle of its bzip2 data");
    }
  }

 private:
  void start() {
    stream_ = bz_stream{};
    int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK) throw IOError("bzip2 decompression set-up failed (code " + std::to_string(rc) + ")");
    open_ = true;
    streamEnded_ = false;
  }

  std::string path_;
  Fd fd_;
  std::vector<char> input_;
  bz_stream stream_{};
  bool open_ = false;
  bool inputEnded_ = false;
  bool streamEnded_ = false;
};

// ---- the summary -----------------------------------------------------------

bool isUncountedPage(std::string_view path) {
  // Compared with the whole path, case-sensitively. An entry for one of these pages does not label
  // its turn, though its lastadv still feeds the zone table.
  static const std::unordered_set<std::string_view> uncounted{"/charpane.php", "/api.php",   "/fight.php",
                                                              "/choice.php",   "/actionbar.php", "/skills.php",
                                                              "/inv_equip.php", "/store.php"};
  return uncounted.contains(path);
}

// The first "snarfblat" of the URI's query and the extra pairs, else the first
// "adv"; its leading whole number.
std::optional<int64_t> adventureNumber(const Uri& uri, const Params& extra) {
  Params pairs = getQueryParams(uri).value_or(Params{});
  pairs.insert(pairs.end(), extra.begin(), extra.end());
  // The outer loop runs over the names, so a snarfblat late in the pairs beats an earlier adv. The
  // first snarfblat decides even when it does not begin with a number; adv is not tried then.
  for (const char* name : {"snarfblat", "adv"})
    for (const auto& [key, value] : pairs)
      if (key == name) return leadingWholeNumber(value);
  return std::nullopt;
}

// Serves as the shown text and as the identity of a request: closeGroup joins neighbours whose
// labels are equal.
std::string noZoneLabel(const Uri& requested, const OptParams& parameters) {
  return vt::show(requested) + " ???    " + vt::show(parameters);
}

// Turns are grouped as they come and only each group's counted entry is kept,
// folded at once into runs of equal labels (equal labels always give equal
// places), so the memory held grows with the runs of the log, not its lines.
// The zone table is complete only at the end, so places are found then.
class LogSummary {
 public:
  // Neighbouring entries with the same turn counter form a group. For the counters 5, 5, 6 the
  // group of 5 is closed when 6 arrives; a 5 that came back later would start a new group.
  void add(const LogEntry& entry) {
    addZone(entry.lastadv);
    if (!group_ || group_->turns != entry.turns) {
      closeGroup();
      group_ = Group{entry.turns, std::nullopt};
    }
    // The group is taken latest entry first: each newer counted entry replaces
    // the one found so far.
    if (auto counted = firstCountedEntry(std::span(&entry, 1))) group_->counted = std::move(*counted);
  }

  // The summary lines. The last turn group (the log's final turn count) is
  // never closed, so it is dropped.
  std::vector<std::string> finish() {
    // Raised only now, so a line that fails to parse, wherever it stands in the log, is reported
    // ahead of a bad link.
    if (badLink_) throw logFailure(*badLink_);
    // Goes in last, because the tables below keep the first row for a path: a zone from the log
    // with this path wins over the fixed name.
    zones_.emplace_back(mkuri("/hiddencity.php"), "The Hidden City");
    std::string table = "lastadvstuff:\n";
    for (const auto& zone : zones_) table += "  " + vt::show(zone) + "\n";
    printRaw(table);

    // The first row for each adventure number and each path.
    std::map<int64_t, size_t> byAdventure;
    std::unordered_map<std::string, size_t> byPath;
    for (size_t i = 0; i < zones_.size(); ++i) {
      const Uri& z = zones_[i].first;
      byPath.emplace(z.path, i);
      if (z.path == "/adventure.php")
        if (auto n = adventureNumber(z, {})) byAdventure.emplace(*n, i);
    }
    auto placeOf = [&](const Run& run) -> std::pair<bool, std::string> {
      const Uri& r = run.requested;
      std::optional<size_t> row;
      if (r.path == "/adventure.php") {
        // A number that is missing or not in the table leaves the run without a zone. Falling back
        // on the path would give it the name of some unrelated adventure.
        if (auto n = adventureNumber(r, run.parameters.value_or(Params{})))
          if (auto it = byAdventure.find(*n); it != byAdventure.end()) row = it->second;
      } else if (r.path != "/main.php") {
        // /main.php does not get here and stays without a zone, even if the table has a row for
        // it.
        if (auto it = byPath.find(r.path); it != byPath.end()) row = it->second;
      }
      if (row) return {true, zones_[*row].second};
      // The false keeps this label apart from a zone name that happens to have the same text, so
      // the two are not joined.
      return {false, run.label};
    };

    std::vector<std::string> lines;
    std::optional<std::pair<bool, std::string>> place;
    WholeNumber first, last;
    size_t count = 0;
    // Writes the place gathered so far, with its counters raised by one: three groups with
    // counters 10 to 12 give "[11-13] name", a single group gives "[11] name". On the first call
    // there is no place yet and nothing is written.
    auto emit = [&] {
      if (!place) return;
      std::string span = "[" + first.plusOne();
      if (count > 1) span += "-" + last.plusOne();
      span += "] " + place->second;
      if (!place->first) span += " -- ???";
      lines.push_back(std::move(span));
    };
    for (const Run& run : runs_) {
      auto p = placeOf(run);
      // Different requests can lead to one zone, so runs that closeGroup had to keep apart are
      // joined here.
      if (place && *place == p) {
        last = run.last;
        count += run.count;
        continue;
      }
      emit();
      place = std::move(p);
      first = run.first;
      last = run.last;
      count = run.count;
    }
    // The loop writes a place only when a different one follows, so the last is still pending.
    emit();
    return lines;
  }

 private:
  struct Group {
    // Kept beside the entry, because a group that has seen only uncounted pages has no entry to
    // compare with.
    WholeNumber turns;
    std::optional<LogEntry> counted;
  };
  struct Run {
    WholeNumber first, last;
    // The number of groups folded in, not the distance from first to last: groups without a
    // counted page are missing from it.
    size_t count;
    Uri requested;
    OptParams parameters;
    std::string label;
  };

  void addZone(const std::pair<std::string, std::string>& lastadv) {
    const auto& [name, link] = lastadv;
    auto parsed = Uri::parse(link);
    if (!parsed) {
      // Only the first bad link is kept, for finish to raise.
      if (!badLink_) badLink_ = "the zone link " + vt::show(link) + " is not a URI reference";
      return;
    }
    static const Uri root = mkuri("/");
    // A relative link such as "place.php?x=1" becomes "/place.php?x=1", so its path has the
    // leading slash of the paths that finish compares.
    Uri zone = parsed->resolvedAgainst(root);
    std::string key = zone.text();
    // The NUL marks where the link ends and the name begins, so that different pairs do not run
    // together into one key.
    key += '\0';
    key += name;
    if (seenZones_.insert(std::move(key)).second) zones_.emplace_back(std::move(zone), name);
  }

  void closeGroup() {
    // A group of uncounted pages leaves no trace, so runs with equal labels on either side of it
    // still join.
    if (!group_ || !group_->counted) return;
    // The entry's parts are moved out below. That holds because add replaces group_ straight after
    // this call.
    LogEntry& e = *group_->counted;
    std::string label = noZoneLabel(e.requestedurl, e.parameters);
    if (!runs_.empty() && runs_.back().label == label) {
      runs_.back().last = std::move(e.turns);
      ++runs_.back().count;
      return;
    }
    runs_.push_back(Run{e.turns, e.turns, 1, std::move(e.requestedurl), std::move(e.parameters), std::move(label)});
  }

  std::vector<std::pair<Uri, std::string>> zones_;
  std::unordered_set<std::string> seenZones_;
  std::optional<std::string> badLink_;
  std::optional<Group> group_;
  std::vector<Run> runs_;
};

// ---- the list page ---------------------------------------------------------

struct ListedLog {
  std::string name;
  std::string number;  // decimal digits without leading zeros
  bool compressed;
};

// Numbers of any length, compared by value.
bool numberGreater(const std::string& a, const std::string& b) {
  // Right only without leading zeros, which listLogs strips: more digits then mean a larger number
  // (10 over 9), and at equal length the order of the text is the order of the values.
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

std::vector<ListedLog> listLogs() {
  std::string dir = getDirectory("detailed log");
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throwErrno("custom-logs: cannot list " + dir);
  // The dots before "txt" and "bz2" match any character, so a name like "x-1-detailed_txt" gets
  // through; the test of kind below drops it.
  static const Regex logName("^(.+)-([0-9]+)-detailed(.txt|.txt.bz2)$");
  std::vector<ListedLog> logs;
  for (;;) {
    // readdir returns null both at the end and on a failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) throwErrno("custom-logs: cannot list " + dir);
      break;
    }
    auto m = logName.allMatches(e->d_name);
    if (m.size() != 1 || m[0].size() != 3) continue;
    const std::string& kind = m[0][2];
    if (kind != ".txt" && kind != ".txt.bz2") continue;
    std::string number = m[0][1];
    number.erase(0, std::min(number.find_first_not_of('0'), number.size() - 1));
    logs.push_back(ListedLog{m[0][0], std::move(number), kind == ".txt.bz2"});
  }
  // Brings equal names together, which logListPage relies on for its one row per name, and puts
  // higher numbers first within a name.
  std::stable_sort(logs.begin(), logs.end(), [](const ListedLog& a, const ListedLog& b) {
    if (a.name != b.name) return a.name < b.name;  // byte values, as unsigned codes
    return numberGreater(a.number, b.number);
  });
  return logs;
}

}  // namespace

// ---- LogLineReader ---------------------------------------------------------

bool LogLineReader::next(std::string& line) {
  // The line feed is consumed but not handed out. A last line without one still counts, and
  // nothing follows a final line feed: two lines come back whether or not the second is closed by
  // one.
  line.clear();
  if (buffer_.empty()) buffer_.resize(kChunk);
  // Lets the end of the input tell an unfinished last line from no line at all.
  bool any = false;
  for (;;) {
    if (pos_ == end_) {
      if (atEnd_) break;
      end_ = fill(buffer_.data(), buffer_.size());
      pos_ = 0;
      if (end_ == 0) {
        // Remembered, so that fill is not called again once it has given 0.
        atEnd_ = true;
        break;
      }
    }
    const char* start = buffer_.data() + pos_;
    const void* feed = std::memchr(start, '\n', end_ - pos_);
    size_t n = feed ? static_cast<size_t>(static_cast<const char*>(feed) - start) : end_ - pos_;
    // Tested before the append, so the line does not outgrow maxLine_ whatever the log holds.
    // lines_ counts finished lines, hence the + 1 for the current one.
    if (line.size() + n > maxLine_)
      throw logFailure(lineFailure(lines_ + 1, "is longer than " + std::to_string(maxLine_) + " bytes"));
    line.append(start, n);
    any = true;
    pos_ += n;
    if (feed) {
      ++pos_;
      ++lines_;
      return true;
    }
  }
  if (!any) return false;
  ++lines_;
  return true;
}

size_t TextLineReader::fill(char* buffer, size_t size) {
  // text_ is a view that shrinks from the front, so the caller's text must outlive the reader.
  // Once it is used up n is 0, which next takes as the end.
  size_t n = std::min(size, text_.size());
  std::memcpy(buffer, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

// ---- reading lines ---------------------------------------------------------

std::optional<DateTime> readLogTime(std::string_view text) {
  // Walks the text once with i as the position. It reads forms such as "2012-03-04 05:06:07.5
  // +0100" or the same with letters like "EST" for the zone; the fraction may be absent, and
  // anything left over gives none.
  size_t i = 0;
  while (i < text.size() && isNotationSpace(static_cast<unsigned char>(text[i]))) ++i;
  auto digits = [&](size_t minCount, size_t maxCount, int64_t& out) {
    size_t start = i;
    out = 0;
    while (i < text.size() && i - start < maxCount && text[i] >= '0' && text[i] <= '9') out = out * 10 + (text[i++] - '0');
    return i - start >= minCount;
  };
  auto eat = [&](char c) {
    if (i < text.size() && text[i] == c) return ++i, true;
    return false;
  };
  int64_t year, month, day, hour, minute, second;
  if (!digits(4, 9, year) || !eat('-') || !digits(2, 2, month) || !eat('-') || !digits(2, 2, day) || !eat(' ') ||
      !digits(2, 2, hour) || !eat(':') || !digits(2, 2, minute) || !eat(':') || !digits(2, 2, second))
    return std::nullopt;
  int64_t micros = 0;
  if (eat('.')) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the sixth are dropped, not rounded. Short fractions are filled up below: ".5"
      // gives 5, then five zeros, so 500000 microseconds.
      if (i - start < 6) micros = micros * 10 + (text[i] - '0');
      ++i;
    }
    size_t count = i - start;
    if (count == 0 || count > 12) return std::nullopt;
    for (size_t k = count; k < 6; ++k) micros *= 10;
  }
  // std::chrono::year holds no year above 32767, and up to nine digits were read, so the range is
  // tested before the cast.
  if (!eat(' ') || year > 32767) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  WallTime local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                   std::chrono::seconds(second) + std::chrono::microseconds(micros);
  DateTime out;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i++] == '-' ? -1 : 1;
    int64_t hh, mm;
    if (!digits(2, 2, hh) || !digits(2, 2, mm) || mm > 59) return std::nullopt;
    out.offsetSeconds = static_cast<int32_t>(sign * (hh * 3600 + mm * 60));
    // The offset is taken off the wall time: 05:00 at +0130 has an offset of 5400 seconds and the
    // instant 03:30.
    out.instant = local - std::chrono::seconds(out.offsetSeconds);
  } else {
    size_t start = i;
    while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) ++i;
    if (i == start) return std::nullopt;
    // Only the abbreviation is known: the wall time is kept as it reads.
    out.zone = std::string(text.substr(start, i - start));
    out.instant = local;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<LogEntry> parseLogEntryLine(int64_t lineNumber, std::string_view line) {
  auto pairs = maybeRead<std::vector<std::pair<std::string, std::string>>>(line);
  if (!pairs) throw logFailure(lineFailure(lineNumber, "does not read as a list of text pairs"));
  // The first pair with the key wins. The pointer reaches into pairs and is valid only as long as
  // that list.
  auto value = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : *pairs)
      if (k == key) return &v;
    return nullptr;
  };
  // A missing key and a value that does not read both give none, and parseLogEntryFields decides
  // what follows from that. Texts are written in the notation once more inside the value, whereas
  // URIs stand bare.
  auto readText = [&](std::string_view key) -> std::optional<std::string> {
    const std::string* v = value(key);
    return v ? maybeRead<std::string>(*v) : std::nullopt;
  };
  auto readUri = [&](std::string_view key) -> std::optional<Uri> {
    const std::string* v = value(key);
    return v ? Uri::parse(*v) : std::nullopt;
  };
  const std::string* parameters = value("parameters");
  const std::string* time = value("time");
  return parseLogEntryFields(lineNumber, readText("page text"),
                             parameters ? maybeRead<OptParams>(*parameters) : std::nullopt, readUri("requested url"),
                             readUri("retrieved url"), readText("status"),
                             time ? readLogTime(*time) : std::nullopt);
}

std::optional<LogEntry> parseLogEntryFields(int64_t lineNumber, const std::optional<std::string>& pageText,
                                            const std::optional<OptParams>& parameters,
                                            const std::optional<Uri>& requestedUrl,
                                            const std::optional<Uri>& retrievedUrl,
                                            const std::optional<std::string>& statusText,
                                            const std::optional<DateTime>& time) {
  std::optional<WholeNumber> turns;
  std::optional<Json> statusObject;
  const Json* status = nullptr;
  // Checked wherever a line has a status, even if the line gives no entry, so a malformed status
  // ends the summary during a fight as well.
  if (statusText) {
    statusObject = parseJson(*statusText);
    if (!statusObject || !statusObject->isObject())
      throw logFailure(lineFailure(lineNumber, "has a status that is not a JSON object"));
    status = statusObject->find("status");
    if (!status || !status->isObject())
      throw logFailure(lineFailure(lineNumber, "has a status without a \"status\" object"));
    const Json* counter = status->find("turnsthisrun");
    auto [read, number] = counter ? turnCounter(*counter) : std::pair(Counter::NotWhole, WholeNumber{});
    // TooLong comes only from a JSON number that was found, so counter is not null where its text
    // is quoted, cut to 100 bytes.
    if (read == Counter::TooLong)
      throw logFailure(lineFailure(lineNumber, "has a \"turnsthisrun\" whose digits are too many to write out: " +
                                                   counter->text.substr(0, 100)));
    if (read != Counter::Whole)
      throw logFailure(lineFailure(lineNumber, "has a status without a whole number \"turnsthisrun\""));
    turns = std::move(number);
  }

  std::optional<LogEntry> entry;
  bool inFight = pageText && *pageText == "no|in a fight";
  // status and turns are set whenever statusText is, so this test also covers their use below.
  if (!inFight && statusText && requestedUrl && parameters && retrievedUrl && pageText) {
    const Json* lastadv = status->find("lastadv");
    const Json* name = lastadv && lastadv->isObject() ? lastadv->find("name") : nullptr;
    const Json* link = lastadv && lastadv->isObject() ? lastadv->find("link") : nullptr;
    if (!name || !name->isString() || !link || !link->isString())
      throw logFailure(lineFailure(lineNumber, "has a status without a \"lastadv\" name and link"));
    entry = LogEntry{*turns, *requestedUrl, *parameters, *retrievedUrl, {name->text, link->text}};
  }
  // Printed for lines without an entry too, but not for a line that failed above, so the last one
  // printed shows how far the reading got.
  printLine(vt::show(std::make_tuple(lineNumber, turns, requestedUrl, time)));
  return entry;
}

// LogSummary::add passes a span of one entry, which makes this a test of whether that page counts.
std::optional<LogEntry> firstCountedEntry(std::span<const LogEntry> entries) {
  for (const LogEntry& e : entries)
    if (!isUncountedPage(e.requestedurl.path)) return e;
  return std::nullopt;
}

// Folds entries already at hand just as the line reader's road does, without printing a count of
// them.
std::vector<std::string> summarizeLogEntries(const std::vector<LogEntry>& entries) {
  LogSummary summary;
  for (const LogEntry& e : entries) summary.add(e);
  return summary.finish();
}

std::vector<std::string> summarizeDetailedLog(LogLineReader& lines) {
  LogSummary summary;
  int64_t number = 0;
  int64_t kept = 0;
  // One buffer serves all lines; the entries hold their own copies of what they need.
  std::string line;
  while (lines.next(line)) {
    // number counts every line, so failure texts point at the right one, while kept counts only
    // lines that gave an entry.
    if (auto entry = parseLogEntryLine(++number, line)) {
      summary.add(*entry);
      ++kept;
    }
  }
  printLine("parsed length OK: " + std::to_string(kept));
  return summary.finish();
}

std::vector<std::string> summarizeDetailedLog(std::string_view logText) {
  TextLineReader lines(logText);
  return summarizeDetailedLog(lines);
}

// ---- the pages -------------------------------------------------------------

std::string percentEncodeName(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    // Where char is signed, a byte above 127 would be negative and index hex outside its bounds.
    // As 233 it gives 14 and 9, so "%E9". The dot is encoded as well, as "%2E".
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string logListPage() {
  std::vector<ListedLog> logs = listLogs();
  std::string page = "<html><table>\n";
  for (size_t i = 0; i < logs.size();) {
    const std::string& name = logs[i].name;
    // The name appears in two forms: escaped as text here, percent-encoded in the link below. The
    // number consists of digits alone and needs neither.
    page += "<tr><td>" + escapeHtml(name) + "</td><td>";
    // Moves i on for the outer loop, which has no step of its own. The first log always matches
    // its own name, so each round gets further.
    for (size_t groupStart = i; i < logs.size() && logs[i].name == name; ++i) {
      if (i > groupStart) page += ", ";
      const ListedLog& log = logs[i];
      std::string link =
          "<a href=\"custom-logs?which=" + percentEncodeName(name) + "-" + log.number + "\">" + log.number + "</a>";
      page += log.compressed ? "<small>" + link + "</small>" : link;
    }
    page += "</td></tr>\n";
  }
  page += "</table></html>";
  return page;
}

std::string customLogsPage(const std::optional<std::string>& which) {
  if (!which) return logListPage();
  const std::string& w = *which;
  // Such a name could only reach outside the log directory.
  if (w.find('/') != std::string::npos || w.find('\0') != std::string::npos)
    throw logFailure("no detailed log named " + vt::show(w));
  // The compressed file is looked for first: compressOne gives it this name only after comparing
  // it with the plain log, so its content is complete even while both exist.
  std::string compressed = getFilePath("detailed log", w + "-detailed.txt.bz2");
  std::vector<std::string> lines;
  if (fileExists(compressed)) {
    Bzip2FileLines reader(compressed, w);
    lines = summarizeDetailedLog(reader);
  } else {
    PlainFileLines reader(getFilePath("detailed log", w + "-detailed.txt"), w);
    lines = summarizeDetailedLog(reader);
  }
  std::string page = "<html><pre>";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) page += '\n';
    // Lines carry what requests sent (any site can make the browser send one),
    // so they show as text and never run as markup on this origin.
    page += escapeHtml(lines[i]);
  }
  page += "</pre></html>";
  return page;
}

}  // namespace brackwen
