#include "zoz/platform.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace brackwen {
namespace {

using testing_support::readFile;
using testing_support::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(WriteFileViaTemp, ReplacesTheWholeFileWithOwnerOnlyPermissions) {
  TempDir tmp;
  const std::string target = tmp.file("chat-x.state");
  testing_support::writeFile(target, "old content that is longer");
  chmod(target.c_str(), 0644);
  writeFileViaTemp(target, tmp.path(), "fromList []");
  EXPECT_EQ(readFile(target), "fromList []\n");
  EXPECT_EQ(modeOf(target), 0600u);
  writeFileViaTemp(target, tmp.path() + "/", "");
  EXPECT_EQ(readFile(target), "\n");
}

TEST(WriteFileViaTemp, TakesTheNextNumberWhenATempNameIsTaken) {
  TempDir tmp;
  const std::string taken = tmp.file("temp-file" + std::to_string(getpid()) + ".tmp");
  testing_support::writeFile(taken, "someone else's");
  writeFileViaTemp(tmp.file("target"), tmp.path(), "v");
  EXPECT_EQ(readFile(taken), "someone else's");
  EXPECT_EQ(readFile(tmp.file("target")), "v\n");
}

TEST(WriteFileViaTemp, AMissingDirectoryFailsAndLeavesTheTarget) {
  TempDir tmp;
  const std::string target = tmp.file("target");
  testing_support::writeFile(target, "kept");
  EXPECT_THROW(writeFileViaTemp(target, tmp.path() + "/missing", "new"), IOError);
  EXPECT_EQ(readFile(target), "kept");
}

TEST(Signals, AWriteToAClosedPeerFailsInsteadOfEndingTheProcess) {
  int result = installSignalHandlers([] {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    close(fds[1]);
    ssize_t n = write(fds[0], "x", 1);
    int err = errno;
    close(fds[0]);
    return n < 0 && err == EPIPE ? 7 : 0;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(platformName, "linux");
  platformStartupHook();
}

}  // namespace
}  // namespace brackwen
