// A writer killed at a random moment leaves sound databases that hold every
// write it had reported done.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "state/page_log.hpp"
#include "state/session_state.hpp"
#include "state/state_store.hpp"
#include "support/fake_databases.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using fakes::FakeDatabases;
using fakes::FakeSession;

const std::string kCharacter = "Crash Test";
const std::string kStateDb = "character-" + kCharacter + ".state.sqlite3";
// The status is built with 11 and the names use one more: 12 here, in the writeLogItem call and in
// the table day_12_3 that the parent reads.
const std::string kLogDb = kCharacter + "-12.ascension-log.sqlite3";

// The line and its newline go out in one write. A text this short is within the size a pipe takes
// whole, so reports cannot mix.
void say(int fd, const std::string& line) {
  std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) _exit(3);
}

// The child: sets state values and logs pages until it is killed. After each
// database action it queues a second one on the same database that reports the
// first done; the worker runs them in order.
[[noreturn]] void writeUntilKilled(int out) {
  try {
    FakeDatabases dbs;
    const std::string status = fakes::statusJson(kCharacter, 11, 3);
    FakeSession session(dbs, status);
    State state;
    state.session = statusSessionMap(ApiInfo::fromStatusText(status));
    RefType ref = session.ref(state);
    // The padding also marks where a number ends: value 1 starts with "v1p", so "v10p" cannot pass
    // for it.
    const std::string padding(1500, 'p');
    for (int i = 0; i < 200000; ++i) {
      // The queued callbacks capture n by value, since they may run after this iteration's string
      // is gone.
      std::string n = std::to_string(i);
      setState(ref, "day", "k" + n, "v" + n + padding);
      dbs.queueStateDb(kStateDb, [out, n](sqlite3*) { say(out, "state " + n); });
      writeLogItem(ref, detailedLogFileName(kCharacter, "12"),
                   LogItem{DateTime::local(wallNow()), status, status, state, state, "sid", mkuri("/main.php"),
                           std::nullopt, mkuri("/main.php"), "page " + n + padding});
      dbs.queueLogDb(kLogDb, [out, n](sqlite3*) { say(out, "log " + n); });
      session.runLogActions();
      if (i % 16 == 15) dbs.drain();  // keeps the backlog short
    }
  } catch (...) {
  }
  // Reached after an exception or the last iteration. _exit skips the exit handlers and output
  // buffers inherited from the test process, and the parent sees an ending without a signal.
  _exit(2);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CrashSafety, AKilledWriterLosesNothingItReportedDone) {
  // Made before the fork, so that both processes use the same directory.
  fakes::TempDataDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    writeUntilKilled(fds[1]);
  }
  // While the parent holds a write end, read cannot report end of file, and the loop that empties
  // the pipe after the kill would never finish.
  close(fds[1]);

  // Kill it once both databases have reported a few hundred writes.
  std::string received;
  std::set<int> stateDone, logDone;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t parsed = 0;
  while ((stateDone.size() < 300 || logDone.size() < 300) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // The one-second wait brings the loop back to its deadline even when the child is silent.
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
    // parsed is the offset of the first unread line, and a partial line waits for more data. After
    // "state 7\nlog" it is 8, and "log" stays.
    for (size_t nl; (nl = received.find('\n', parsed)) != std::string::npos; parsed = nl + 1) {
      std::string line = received.substr(parsed, nl - parsed);
      if (line.starts_with("state ")) stateDone.insert(std::stoi(line.substr(6)));
      if (line.starts_with("log ")) logDone.insert(std::stoi(line.substr(4)));
    }
  }
  // SIGKILL cannot be caught, so the child gets no chance to flush or close anything.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << status;
  // Lines already in the pipe were reported before the kill.
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Both sets are rebuilt from the whole received text, so reports that came after the loop ended
  // count too.
  stateDone.clear();
  logDone.clear();
  for (const auto& line : splitLines(received)) {
    if (line.starts_with("state ")) stateDone.insert(std::stoi(line.substr(6)));
    if (line.starts_with("log ")) logDone.insert(std::stoi(line.substr(4)));
  }
  ASSERT_GE(stateDone.size(), 300u);
  ASSERT_GE(logDone.size(), 300u);

  const std::string stateDb = dir.file("state/" + kStateDb);
  const std::string logDb = dir.file("logs/raw/" + kLogDb);
  EXPECT_EQ(fakes::runProgram({"sqlite3", stateDb, "PRAGMA integrity_check"}), "ok\n");
  EXPECT_EQ(fakes::runProgram({"sqlite3", logDb, "PRAGMA integrity_check"}), "ok\n");

  std::map<std::string, std::string> rows;
  for (const auto& line : splitLines(fakes::runProgram({"sqlite3", stateDb, "SELECT name, value FROM day_12_3"}))) {
    // The tool prints name|value. The keys hold no bar, so the first one is the separator.
    auto bar = line.find('|');
    rows[line.substr(0, bar)] = line.substr(bar + 1);
  }
  // The check goes one way: a row that was stored but not yet reported when the kill came is
  // allowed.
  for (int i : stateDone) {
    auto it = rows.find("k" + std::to_string(i));
    ASSERT_NE(it, rows.end()) << "state " << i;
    EXPECT_TRUE(it->second.starts_with("v" + std::to_string(i) + "p")) << "state " << i;
  }
  std::set<std::string> pages;
  // Twelve characters hold "page ", up to six digits and one "p". The search starts at 5 to pass
  // the "p" of "page", so "page 299pppp" becomes "page 299".
  for (const auto& line : splitLines(fakes::runProgram({"sqlite3", logDb, "SELECT substr(pagetext, 1, 12) FROM pageloads"})))
    pages.insert(line.substr(0, line.find('p', 5)));
  for (int i : logDone) EXPECT_TRUE(pages.contains("page " + std::to_string(i))) << "log " << i;
}

}  // namespace
}  // namespace brackwen
