/*
 * Builds paths inside a cache directory and moves whole file contents in and out. Writer and
 * reader both go through cacheFilePath, so the same directory and name reach the same file.
 */
#include "gamedata/cache_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zoz/platform.hpp"

namespace brackwen {

std::string cacheFilePath(const std::string& cacheDir, std::string_view name) {
  std::string path = cacheDir;
  // An empty directory gets no slash, so the name stays relative instead of landing in the root:
  // "cache/data" and "a" give "cache/data/a", "" and "a" give "a".
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

void writeCacheFile(const std::string& cacheDir, std::string_view name, std::string_view content) {
  writeFileViaTempExact(cacheFilePath(cacheDir, name), cacheDir, content);
}

std::optional<std::string> readCacheFile(const std::string& cacheDir, std::string_view name) {
  std::string path = cacheFilePath(cacheDir, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // a directory of that name ends here (EISDIR)
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace brackwen
