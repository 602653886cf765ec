/*
 * Wraps the Linux calls the program needs for signals, the open-file limit, whole files and heap
 * memory. The functions stand alone, except that writeFileViaTemp adds a line feed and leaves the
 * rest to writeFileViaTempExact. File errors and a failed installSignalHandlers go out through
 * throwErrno, while raiseOpenFileLimit hands its failure back as text for the caller to judge. The
 * one value kept between calls is the time of the last trim.
 */
#include "zoz/platform.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/errors.hpp"

namespace brackwen {

// The setting holds for the whole process and is not put back when the action returns. If it
// cannot be made, the action does not run.
int installSignalHandlers(const std::function<int()>& action) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) throwErrno("installSignalHandlers");
  return action();
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    // A null new action makes sigaction a pure query. A signal whose query fails stays in the set.
    // Nothing is blocked here: the caller gets only the set.
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  return set;
}

std::optional<std::string> raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("getrlimit: ") + std::strerror(errno);
  if (limit.rlim_cur == limit.rlim_max) return std::nullopt;
  rlim_t hard = limit.rlim_max;
  limit.rlim_cur = hard;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return "setrlimit to " + std::to_string(static_cast<unsigned long long>(hard)) + ": " + std::strerror(errno);
  return std::nullopt;
}

void platformStartupHook() {}

// The directory must lie on the target's file system, since rename cannot cross from one to
// another.
void writeFileViaTempExact(const std::string& target, const std::string& directory, std::string_view content) {
  std::string dir = directory;
  if (dir.empty() || dir.back() != '/') dir += '/';
  // The process id is only a first guess; O_EXCL settles who owns a name. If temp-file4711.tmp
  // exists, open fails with EEXIST and 4712 is tried.
  long number = static_cast<long>(getpid());
  std::string temp;
  int fd = -1;
  for (;;) {
    temp = dir + "temp-file" + std::to_string(number) + ".tmp";
    // The ordinary mode of a new file (0644 less the umask): these files hold
    // nothing secret, and other tools of the player may read them.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    if (errno != EEXIST) throwErrno("writeFileViaTemp: " + temp);
    ++number;
  }
  // A step that fails takes its temporary file with it.
  auto fail = [&](const std::string& what, int err) {
    // The error comes in as a parameter because close and unlink may overwrite errno.
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throwErrno(what, err);
  };
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      fail("writeFileViaTemp: " + temp, err);
    }
    done += static_cast<size_t>(n);
  }
  // Close can report a write error late, so it is checked before the rename, while the target
  // still has its old content.
  int closed = ::close(fd);
  int err = errno;
  // The descriptor is gone even after a failed close; without this, fail would close a number that
  // another thread may have been given since.
  fd = -1;
  if (closed != 0) fail("writeFileViaTemp: " + temp, err);
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    fail("writeFileViaTemp: rename to " + target, err);
  }
}

void writeFileViaTemp(const std::string& target, const std::string& directory, std::string_view text) {
  std::string content(text);
  content += '\n';
  writeFileViaTempExact(target, directory, content);
}

std::optional<std::string> readWholeFileIfExists(const std::string& path) {
  // Plain system calls: every script run reads its file, and stdio would add a
  // stat and a buffer of its own to each read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno(path);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throwErrno(path, err);
    }
    // Only a read of 0 bytes means the end; a short read just goes round again. An empty file thus
    // gives an empty string, not none.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void giveBackFreeMemory(std::chrono::milliseconds interval) {
  // Far enough back that the first call passes for ordinary intervals, yet halved so that now -
  // last cannot overflow.
  static std::atomic<int64_t> lastMs{INT64_MIN / 2};
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t last = lastMs.load();
  // When several threads read the same last time, the exchange lets one through to trim and the
  // others return.
  if (now - last < interval.count() || !lastMs.compare_exchange_strong(last, now)) return;
  malloc_trim(0);
}

}  // namespace brackwen
