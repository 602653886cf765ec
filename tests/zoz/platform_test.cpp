#include "zoz/platform.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

// The process's file-creation mask for the life of the object.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(umask(mask)) {}
  ~ScopedUmask() { umask(old); }
  mode_t old;
};

// The names in the directory, in no particular order.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileViaTemp, ReplacesTheWholeFileWithTheOrdinaryPermissions) {
  TempDir tmp;
  const std::string target = tmp.file("chat-x.state");
  testing_support::writeFile(target, "old content that is longer");
  chmod(target.c_str(), 0600);
  {
    ScopedUmask mask(022);
    writeFileViaTemp(target, tmp.path(), "fromList []");
  }
  EXPECT_EQ(readFile(target), "fromList []\n");
  EXPECT_EQ(modeOf(target), 0644u);
  {
    ScopedUmask mask(027);
    writeFileViaTemp(target, tmp.path() + "/", "");
  }
  EXPECT_EQ(readFile(target), "\n");
  EXPECT_EQ(modeOf(target), 0640u) << "less the umask";
}

TEST(WriteFileViaTemp, AFailedWriteLeavesNoTemporaryFile) {
  TempDir tmp;
  // The rename fails: a directory holds the target's name.
  std::filesystem::create_directories(tmp.file("target/inside"));
  for (int i = 0; i < 3; ++i) EXPECT_THROW(writeFileViaTemp(tmp.file("target"), tmp.path(), "v"), IOError);
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"target"});

  // The write fails half-way, as on a full disk.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(writeFileViaTempExact(tmp.file("big"), tmp.path(), std::string(5000, 'x')), IOError);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"target"});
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

TEST(Signals, TheStopSignalsAreInterruptTermAndHangUpLessThoseIgnoredAtTheStart) {
  struct Case {
    int ignored;  // 0: none
    std::vector<int> in, out;
  };
  const std::vector<Case> cases = {
      {0, {SIGINT, SIGTERM, SIGHUP}, {SIGPIPE, SIGQUIT}},
      {SIGHUP, {SIGINT, SIGTERM}, {SIGHUP}},  // nohup
      {SIGINT, {SIGTERM, SIGHUP}, {SIGINT}},  // a background job of a script
  };
  for (const auto& c : cases) {
    struct sigaction saved[3] {};
    const int sigs[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i) {
      struct sigaction sa {};
      sa.sa_handler = sigs[i] == c.ignored ? SIG_IGN : SIG_DFL;
      sigaction(sigs[i], &sa, &saved[i]);
    }
    sigset_t set = stopSignals();
    for (int i = 0; i < 3; ++i) sigaction(sigs[i], &saved[i], nullptr);
    for (int sig : c.in) EXPECT_EQ(sigismember(&set, sig), 1) << c.ignored << " " << sig;
    for (int sig : c.out) EXPECT_EQ(sigismember(&set, sig), 0) << c.ignored << " " << sig;
  }
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 64) GTEST_SKIP() << "a hard limit of " << saved.rlim_max << " leaves nothing to raise";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raiseOpenFileLimit(), std::nullopt);
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  EXPECT_EQ(raiseOpenFileLimit(), std::nullopt) << "nothing to raise";
}

}  // namespace
}  // namespace brackwen
