#include "zoz/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/errors.hpp"

namespace brackwen {

int installSignalHandlers(const std::function<int()>& action) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) throwErrno("installSignalHandlers");
  return action();
}

void platformStartupHook() {}

void writeFileViaTempExact(const std::string& target, const std::string& directory, std::string_view content) {
  std::string dir = directory;
  if (dir.empty() || dir.back() != '/') dir += '/';
  long number = static_cast<long>(getpid());
  std::string temp;
  int fd = -1;
  for (;;) {
    temp = dir + "temp-file" + std::to_string(number) + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) throwErrno("writeFileViaTemp: " + temp);
    ++number;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throwErrno("writeFileViaTemp: " + temp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throwErrno("writeFileViaTemp: " + temp);
  if (std::rename(temp.c_str(), target.c_str()) != 0) throwErrno("writeFileViaTemp: rename to " + target);
}

void writeFileViaTemp(const std::string& target, const std::string& directory, std::string_view text) {
  std::string content(text);
  content += '\n';
  writeFileViaTempExact(target, directory, content);
}

}  // namespace brackwen
