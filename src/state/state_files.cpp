#include "state/state_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/platform.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

// The whole file, or none when it does not exist.
std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno(path);
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throwErrno(path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

StateMap readStateFile(std::string_view fileName) {
  std::string path = getFilePath("state", fileName);
  std::optional<std::string> content = readWholeFile(path);
  if (!content) {
    printLine("State file " + std::string(fileName) + " does not already exist.");
    return {};
  }
  std::string_view text = *content;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto map = maybeRead<StateMap>(text);
  if (!map) throw UserError("state file " + vt::show(fileName) + " does not hold one name/value map");
  return std::move(*map);
}

void writeStateFile(std::string_view fileName, const StateMap& map) {
  std::string path = getFilePath("state", fileName);
  writeFileViaTemp(path, getDirectory("state"), vt::show(map));
}

std::string chatStateFileName(std::string_view characterName) {
  std::string name = "chat-" + std::string(characterName) + ".state";
  checkFileName(name);
  return name;
}

}  // namespace brackwen
