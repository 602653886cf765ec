/*
 * Provides a temporary data directory, real SQLite databases and sessions with a made-up status,
 * so that state code can be tested without a server. An action passed to FakeDatabases goes
 * through Impl::find, which opens the database on first use, into that database's channel; one
 * worker thread per database runs the actions in order. FakeSession puts those queue functions
 * into its session data and hands out requests that share it. The data directory has to exist
 * before the first database is opened and must outlast them all.
 */
#include "fake_databases.hpp"

#include <sqlite3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "state/page_log.hpp"
#include "util/channel.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/api.hpp"
#include "zoz/database.hpp"
#include "zoz/util.hpp"

// POSIX has programs declare this variable themselves; posix_spawnp needs it to pass the
// environment on.
extern char** environ;

namespace brackwen::fakes {

// ---- TempDataDir ----

TempDataDir::TempDataDir() {
  std::string base = maybeGetEnv("TMPDIR").value_or("/tmp");
  std::string tmpl = base + "/brackwen-state-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer, and the path is
  // taken only afterwards.
  if (!mkdtemp(tmpl.data())) throwErrno("mkdtemp " + tmpl);
  path_ = tmpl;
  // The variable and the working directory belong to the whole process, so both are remembered for
  // the destructor. Two of these objects may overlap only if the later one ends first.
  oldDirectory_ = maybeGetEnv("BRACKWEN_DIRECTORY");
  oldCwd_ = std::filesystem::current_path().string();
  setenv("BRACKWEN_DIRECTORY", path_.c_str(), 1);
  std::filesystem::current_path(path_);
}

TempDataDir::~TempDataDir() {
  std::error_code ec;
  // Leaves the directory before removing it. The error_code forms are used because a destructor
  // must not throw.
  std::filesystem::current_path(oldCwd_, ec);
  // A variable that was unset has to be unset again, which is not the same as setting it to an
  // empty string.
  if (oldDirectory_) {
    setenv("BRACKWEN_DIRECTORY", oldDirectory_->c_str(), 1);
  } else {
    unsetenv("BRACKWEN_DIRECTORY");
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDataDir::file(std::string_view relative) const { return path_ + "/" + std::string(relative); }

// ---- FakeDatabases ----

namespace {

struct Database {
  sqlite3* db = nullptr;
  util::Channel<DbAction> queue;  // an empty action stops the worker
  std::thread worker;
};

}  // namespace

struct FakeDatabases::Impl {
  std::mutex lock;
  // Entries are held by pointer, so the references that find returns and the workers' raw pointers
  // stay valid as the map grows.
  std::map<std::string, std::unique_ptr<Database>> open;  // keyed by kind + file name
  std::vector<std::string> order;

  Database& find(std::string_view kind, const std::string& fileName) {
    // Held while opening as well, so two threads asking for the same new file get one connection
    // and one worker.
    std::lock_guard guard(lock);
    std::string key = std::string(kind) + "/" + fileName;
    if (auto it = open.find(key); it != open.end()) return *it->second;
    bool log = kind == "sqlite3 log";
    printLine(std::string(log ? "opening log db: " : "opening state db: ") + fileName);
    sqlite3* db = openDatabase(kind, fileName);
    if (log) {
      // The log table must exist before the first action. No Database owns the handle yet, so a
      // failure has to close it here.
      try {
        dbExec(db, kPageloadsCreateSql);
      } catch (...) {
        sqlite3_close(db);
        throw;
      }
    }
    auto entry = std::make_unique<Database>();
    entry->db = db;
    Database* raw = entry.get();
    raw->worker = std::thread([raw] {
      for (;;) {
        DbAction action = raw->queue.read();
        if (!action) return;
        try {
          // An exception leaving a thread's function would end the whole process, so it is stopped
          // here.
          action(raw->db);
        } catch (...) {
          // Reported by the action (dbQuery prints its failure); the next one runs.
        }
      }
    });
    open.emplace(key, std::move(entry));
    order.push_back(fileName);
    return *raw;
  }

  // Copies the pointers under the lock, so that callers can wait for workers without blocking
  // find. Entries are never erased, so the pointers last as long as the Impl.
  std::vector<Database*> all() {
    std::lock_guard guard(lock);
    std::vector<Database*> out;
    for (auto& [key, db] : open) out.push_back(db.get());
    return out;
  }
};

FakeDatabases::FakeDatabases() : impl_(std::make_shared<Impl>()) {}

FakeDatabases::~FakeDatabases() {
  for (Database* d : impl_->all()) {
    // The empty action queues behind the work already there, which therefore still runs. Only
    // after the join is it certain that nobody uses the connection about to be closed.
    d->queue.write(DbAction{});
    d->worker.join();
    sqlite3_close(d->db);
  }
}

void FakeDatabases::queueStateDb(const std::string& fileName, DbAction action) const {
  impl_->find("state", fileName).queue.write(std::move(action));
}

void FakeDatabases::queueLogDb(const std::string& fileName, DbAction action) const {
  impl_->find("sqlite3 log", fileName).queue.write(std::move(action));
}

std::function<void(const RefType&, DbAction)> FakeDatabases::stateDb() const {
  auto impl = impl_;
  // Owns a share of the Impl instead of pointing to the FakeDatabases. The file name comes from
  // the request's status, so an exception from getApiInfo leaves before any database is opened.
  return [impl](const RefType& ref, DbAction action) {
    ApiInfo info = getApiInfo(ref);
    impl->find("state", "character-" + info.name() + ".state.sqlite3").queue.write(std::move(action));
  };
}

std::function<void(const RefType&, DbAction)> FakeDatabases::logDb() const {
  auto impl = impl_;
  return [impl](const RefType& ref, DbAction action) {
    ApiInfo info = getApiInfo(ref);
    impl->find("sqlite3 log", info.name() + "-" + std::to_string(info.ascensions()) + ".ascension-log.sqlite3")
        .queue.write(std::move(action));
  };
}

void FakeDatabases::drain() const {
  // Puts a marker at the end of every queue first and waits afterwards, so the workers catch up
  // side by side. Actions queued after a marker are not waited for.
  std::vector<std::future<void>> done;
  for (Database* d : impl_->all()) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    d->queue.write([p](sqlite3*) { p->set_value(); });
  }
  for (auto& f : done) f.get();
}

std::vector<std::string> FakeDatabases::opened() const {
  std::lock_guard guard(impl_->lock);
  return impl_->order;
}

// ---- status and session ----

std::string statusJson(std::string_view name, int64_t finishedAscensions, int64_t daysthisrun, std::string_view pwd,
                       int64_t turnsplayed, int items) {
  std::string inventory;
  for (int i = 0; i < items; ++i) {
    if (i) inventory += ",";
    // Item i gets the id 1000 + i and a count from 1 to 7: for i = 8 that is "1008":"2".
    inventory += "\"" + std::to_string(1000 + i) + "\":\"" + std::to_string(i % 7 + 1) + "\"";
  }
  std::string quotedName;
  for (char c : name) {
    // Quotes and backslashes are escaped, as either would break the JSON string; other bytes go in
    // as they are.
    if (c == '"' || c == '\\') quotedName += '\\';
    quotedName += c;
  }
  return "{\"status\":{\"name\":\"" + quotedName + "\",\"turnsplayed\":\"" + std::to_string(turnsplayed) +
         "\",\"ascensions\":\"" + std::to_string(finishedAscensions) + "\",\"daysthisrun\":\"" +
         std::to_string(daysthisrun) + "\",\"pwd\":\"" + std::string(pwd) +
         "\",\"turnsthisrun\":77,\"lastadv\":{\"name\":\"The Misty Glade\",\"link\":\"adventure.php?snarfblat=15\"}},"
         "\"inventory\":{" +
         inventory + "}}";
}

FakeSession::FakeSession(const FakeDatabases& databases, std::string statusText, std::optional<std::string> cookie)
    : status_(util::Cell<std::string>::make(std::move(statusText))),
      statusReads_(util::Cell<int>::make(0)),
      cookie_(std::move(cookie)),
      logchan_(util::Channel<LogAction>::make()) {
  // Made once here and copied into every request as pointers, so the requests of one session share
  // their caches and saved state.
  sessiondata_.loadstateref = util::Cell<StatusCache>::make(newStatusCache());
  sessiondata_.sessionextra = util::Cell<std::optional<std::string>>::make();
  sessiondata_.itemdata = util::Cell<std::shared_ptr<const ItemData>>::make();
  sessiondata_.getstatedb = databases.stateDb();
  sessiondata_.getlogdb = databases.logDb();
  sessiondata_.savedstate = util::Cell<SavedState>::make();
}

RefType FakeSession::ref() const {
  RefType r;
  r.logstuff.logchan = logchan_;
  r.processingstuff = placeholderProcessing();
  auto status = status_;
  auto reads = statusReads_;
  // Reads the cell at call time, so a status changed later also reaches requests already handed
  // out, and counts the call for statusReads.
  r.processingstuff.getstatus = [status, reads](const RefType&) {
    reads->modify([](int& n) { ++n; });
    return status->get();
  };
  r.otherstuff.connection.cookie = cookie_;
  r.otherstuff.connection.useragent = "test";
  // A new, empty cell per request: the state counts as not loaded until someone sets it.
  r.otherstuff.stateref = util::Cell<std::optional<State>>::make();
  r.otherstuff.sessiondata = sessiondata_;
  return r;
}

RefType FakeSession::ref(const State& state) const {
  RefType r = ref();
  r.otherstuff.stateref->set(state);
  return r;
}

void FakeSession::runLogActions() const {
  while (auto action = logchan_->tryRead()) (*action)();
}

// ---- files and programs ----

std::string runProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) throwErrno("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes into the pipe; its standard error stays that of the test.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number instead of setting errno, which is why rc is passed to throwErrno
  // below.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // As long as this process held a write end, the read loop would never see the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throwErrno("posix_spawnp " + argv[0], rc);
  }
  std::string out;
  char buf[4096];
  // Reads to the end before waiting: a child with more output than the pipe holds would block, and
  // waitpid with it.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The message shows the raw wait status, so on Linux an exit code of 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + "): " + out);
  return out;
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link to nothing counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace brackwen::fakes
