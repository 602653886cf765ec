#include "state/log_compression.hpp"

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

std::mutex compressionRun;

// The compressor hands out its output in pieces of at most this size.
constexpr size_t kPiece = 16376;
constexpr size_t kInputChunk = 1 << 16;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failing close.
  void close(const std::string& path) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throwErrno(path);
  }

 private:
  int fd_;
};

Fd openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno(path);
  return Fd(fd);
}

// Up to size bytes; fewer only at the end of the file.
size_t readSome(const Fd& fd, const std::string& path, char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd.get(), buf + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(path);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throwErrno(path);
}

void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throwErrno("cannot remove " + path);
}

using Pace = std::function<void()>;

std::string bzError(const char* step, int rc) { return std::string("bzip2 ") + step + " failed (code " + std::to_string(rc) + ")"; }

struct Compressor {
  bz_stream s{};
  explicit Compressor() {
    int rc = BZ2_bzCompressInit(&s, 9, 0, 0);
    if (rc != BZ_OK) throw IOError(bzError("compression set-up", rc));
  }
  ~Compressor() { BZ2_bzCompressEnd(&s); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

struct Decompressor {
  bz_stream s{};
  explicit Decompressor() {
    int rc = BZ2_bzDecompressInit(&s, 0, 0);
    if (rc != BZ_OK) throw IOError(bzError("decompression set-up", rc));
  }
  ~Decompressor() { BZ2_bzDecompressEnd(&s); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
};

// The whole bzip2 stream of the file, taken piece by piece.
std::string compressFile(const std::string& path, const Pace& pace) {
  Fd in = openRead(path);
  Compressor c;
  std::string input(kInputChunk, '\0');
  char piece[kPiece];
  size_t used = 0;
  bool atEnd = false;
  std::string out;
  for (;;) {
    if (c.s.avail_in == 0 && !atEnd) {
      size_t n = readSome(in, path, input.data(), input.size());
      if (n == 0) atEnd = true;
      c.s.next_in = input.data();
      c.s.avail_in = static_cast<unsigned>(n);
    }
    c.s.next_out = piece + used;
    c.s.avail_out = static_cast<unsigned>(kPiece - used);
    int rc = BZ2_bzCompress(&c.s, atEnd ? BZ_FINISH : BZ_RUN);
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) throw IOError(bzError("compression", rc) + ": " + path);
    used = kPiece - c.s.avail_out;
    if (used == kPiece || (rc == BZ_STREAM_END && used > 0)) {
      pace();
      out.append(piece, used);
      used = 0;
    }
    if (rc == BZ_STREAM_END) return out;
  }
}

void writeNewFile(const std::string& path, std::string_view data) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) throwErrno(path);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(out.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(path);
    }
    done += static_cast<size_t>(n);
  }
  // On disk before the plain file may go.
  if (::fsync(out.get()) != 0) throwErrno(path);
  out.close(path);
}

// Whether the compressed file decompresses to exactly the plain file's bytes.
bool sameContent(const std::string& compressedPath, const std::string& plainPath, const Pace& pace) {
  Fd compressed = openRead(compressedPath);
  Fd plain = openRead(plainPath);
  Decompressor d;
  char piece[kPiece];
  char output[kPiece];
  char expected[kPiece];
  bool inputEnded = false;
  for (;;) {
    if (d.s.avail_in == 0 && !inputEnded) {
      pace();
      size_t n = readSome(compressed, compressedPath, piece, sizeof piece);
      inputEnded = n == 0;
      d.s.next_in = piece;
      d.s.avail_in = static_cast<unsigned>(n);
    }
    d.s.next_out = output;
    d.s.avail_out = sizeof output;
    int rc = BZ2_bzDecompress(&d.s);
    if (rc != BZ_OK && rc != BZ_STREAM_END) throw IOError(bzError("decompression", rc) + ": " + compressedPath);
    size_t produced = sizeof output - d.s.avail_out;
    if (produced > 0) {
      if (readSome(plain, plainPath, expected, produced) != produced) return false;
      if (std::memcmp(expected, output, produced) != 0) return false;
    }
    if (rc == BZ_STREAM_END) break;
    if (inputEnded && produced == 0) return false;  // the stream is cut short
  }
  // Nothing may follow, in either file.
  char extra;
  if (d.s.avail_in > 0) return false;
  if (!inputEnded && readSome(compressed, compressedPath, &extra, 1) != 0) return false;
  return readSome(plain, plainPath, &extra, 1) == 0;
}

void syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throwErrno(dir);
  if (::fsync(fd.get()) != 0) throwErrno(dir);
}

// Gives the verified file its final name in one step: a .bz2 that appeared
// since the check is replaced, as if emptied and written afresh.
void publish(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throwErrno("cannot rename " + from + " to " + to);
}

void compressOne(const std::string& path, const std::string& directory, const Pace& pace) {
  std::string target = path + ".bz2";
  std::string part = target + ".part";
  if (exists(part)) {
    // Left by a run that was killed: only a run holding the lock writes it.
    printLine("removing unfinished " + part);
    removeFile(part);
  }
  printLine("compressing " + path);
  std::string data = compressFile(path, pace);
  bool created = false;
  try {
    created = true;
    writeNewFile(part, data);
    printLine("compressed " + path);
    if (!sameContent(part, path, pace)) {
      printLine("Error: compressed file is different from the original.");
      removeFile(part);
      return;
    }
    publish(part, target);
    created = false;
    syncDirectory(directory);
  } catch (...) {
    if (created) ::unlink(part.c_str());
    throw;
  }
  printLine("compression ok, removing file " + path);
  removeFile(path);
}

// The ascension numbers k, 1 <= k < ascensions, of the plain logs
// name-k-detailed.txt in the directory, ascending: the files the loop over
// every k would find, from one listing, however large the count.
std::vector<int64_t> plainLogNumbers(const std::string& directory, const std::string& characterName,
                                     int64_t ascensions) {
  const std::string prefix = characterName + "-";
  constexpr std::string_view suffix = "-detailed.txt";
  std::vector<int64_t> numbers;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) throwErrno(directory);
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) throwErrno(directory);
      break;
    }
    std::string_view name = entry->d_name;
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Written as the loop writes k: decimal, no sign, no leading zero.
    if (digits.front() == '0' || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    int64_t k = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
    // A number too large for the count is not below it.
    if (ec == std::errc() && end == digits.data() + digits.size() && k < ascensions) numbers.push_back(k);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace

void compressOldDetailedLogs(const std::string& characterName, int64_t ascensions, const std::function<void()>& pace) {
  std::lock_guard lock(compressionRun);
  if (ascensions <= 1) return;
  // Refuses a name that is no file name, and makes the directory, before anything is listed.
  getFilePath("detailed log", characterName + "-1-detailed.txt");
  const std::string directory = getDirectory("detailed log");
  for (int64_t k : plainLogNumbers(directory, characterName, ascensions)) {
    std::string path = getFilePath("detailed log", characterName + "-" + std::to_string(k) + "-detailed.txt");
    if (!exists(path)) continue;
    if (exists(path + ".bz2")) {
      printLine("Error: " + vt::show(path + ".bz2") + " already exists.");
      continue;
    }
    compressOne(path, directory, pace);
  }
}

void compressOldDetailedLogs(const std::string& characterName, int64_t ascensions, std::chrono::milliseconds pause) {
  compressOldDetailedLogs(characterName, ascensions, [pause] {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  });
}

void compressOldDetailedLogs(const std::string& characterName, int64_t ascensions) {
  compressOldDetailedLogs(characterName, ascensions, std::chrono::milliseconds(100));
}

}  // namespace brackwen
