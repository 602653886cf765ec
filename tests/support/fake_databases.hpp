#pragma once
// Test stand-ins for what the request pipeline gives the state store and the
// page-load log: a temporary data directory, a registry of state and log
// databases (one worker thread per database, actions in queue order), a fake
// status, and a session record with requests made from it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/cell.hpp"
#include "zoz/util_types.hpp"

namespace brackwen::fakes {

// A fresh directory that BRACKWEN_DIRECTORY names and the process works in
// (the text logs go to the working directory). Both are put back afterwards.
class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string file(std::string_view relative) const;

 private:
  std::string path_;
  std::string oldCwd_;
  std::optional<std::string> oldDirectory_;
};

// The registry of open state and log databases, as the server keeps it: a
// database is opened on first use ("opening state db: " / "opening log db: "
// + file name), a log database gets its pageloads table, and one worker thread
// per database runs the queued actions in order; a failing action does not
// stop it. The file names come from the request's status.
class FakeDatabases {
 public:
  FakeDatabases();
  ~FakeDatabases();  // runs what is queued, then stops the workers and closes the databases
  FakeDatabases(const FakeDatabases&) = delete;
  FakeDatabases& operator=(const FakeDatabases&) = delete;

  // The getstatedb and getlogdb fields of a session record.
  std::function<void(const RefType&, DbAction)> stateDb() const;
  std::function<void(const RefType&, DbAction)> logDb() const;

  // Queues on the database of that file name, opening it on first use.
  void queueStateDb(const std::string& fileName, DbAction action) const;
  void queueLogDb(const std::string& fileName, DbAction action) const;

  // Returns once every action queued before the call has run.
  void drain() const;
  // The file names opened so far, in order.
  std::vector<std::string> opened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A status text of /api.php: "status" with name, turnsplayed, ascensions (the
// game's count of finished ascensions), daysthisrun and pwd, and an inventory
// of `items` entries.
std::string statusJson(std::string_view name, int64_t finishedAscensions, int64_t daysthisrun,
                       std::string_view pwd = "f00dface", int64_t turnsplayed = 1234, int items = 3);

// One session record of the server with its status and log channel. Each
// ref() is a new request of the session: its own state reference, starting
// unloaded, the session's saved copy and databases.
class FakeSession {
 public:
  FakeSession(const FakeDatabases& databases, std::string statusText,
              std::optional<std::string> cookie = std::string("PHPSESSID=abc123"));

  RefType ref() const;
  // The same request set up with that state already loaded.
  RefType ref(const State& state) const;

  void setStatus(std::string statusText) { status_->set(std::move(statusText)); }
  int statusReads() const { return statusReads_->get(); }
  const SessionDataType& sessionData() const { return sessiondata_; }
  const LogChan& logChannel() const { return logchan_; }
  // Runs the text-log actions queued so far, in order, in this thread.
  void runLogActions() const;

 private:
  std::shared_ptr<util::Cell<std::string>> status_;
  std::shared_ptr<util::Cell<int>> statusReads_;
  std::optional<std::string> cookie_;
  SessionDataType sessiondata_;
  LogChan logchan_;
};

// Runs the program (argv[0] looked up in PATH) and returns its standard output;
// fails when it does not exit with status 0.
std::string runProgram(const std::vector<std::string>& argv);

std::string readFileText(const std::string& path);
bool fileExists(const std::string& path);

}  // namespace brackwen::fakes
