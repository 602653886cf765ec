#pragma once
// The built program run as a user runs it: its own working directory, its own
// environment, standard output and error into a file. Every wait is bounded;
// the process is killed when the object goes (and when the test process dies).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brackwen::testing_support {

class ProxyProcess {
 public:
  using Env = std::map<std::string, std::string>;

  // Runs the program in workDir with exactly env (plus PATH); output goes to outputFile.
  ProxyProcess(const std::string& workDir, const Env& env, std::string outputFile)
      : outputFile_(std::move(outputFile)) {
    std::string binary = BRACKWEN_BINARY;
    std::vector<std::string> envText;
    envText.push_back("PATH=/usr/bin:/bin");
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    // Under a sanitizer build the program reports as the tests do (the same
    // suppressions), and its reports fail the test (see the destructor).
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name); value && !env.count(name)) envText.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};
    pid_t parent = getpid();

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // As a terminal starts it: a signal the test runner ignores (SIGHUP
      // under nohup) would stay ignored in the program.
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
      int out = open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || chdir(workDir.c_str()) != 0) _exit(126);
      dup2(out, 1);
      dup2(out, 2);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
  }

  ~ProxyProcess() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    // A race or a memory fault in the program is a failure of the test that
    // ran it, even where the test only looked at the answers.
    std::string out = output();
    for (const char* report : {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
                               ": runtime error: "})
      if (size_t at = out.find(report); at != std::string::npos)
        ADD_FAILURE() << "the program's output holds a sanitizer report:\n"
                      << out.substr(at > 200 ? at - 200 : 0, 6000);
  }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  std::string output() const {
    std::ifstream in(outputFile_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (output().find(needle) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Its resident memory in MB, or -1 when it cannot be read.
  double rssMegabytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
  }

  // The exit status once the process has ended; none when it is still running
  // at the end of the limit, or was ended by a signal.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!exited_) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) exited_ = true;
      }
      if (exited_) {
        if (WIFEXITED(status_)) return WEXITSTATUS(status_);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool running() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

 private:
  std::string outputFile_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// A loopback port that was free a moment ago (the kernel's pick).
inline uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("no free port");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace brackwen::testing_support
