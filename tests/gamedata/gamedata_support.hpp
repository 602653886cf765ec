#pragma once
// A table of fake data sources for the data-file tests: every download goes
// through an injected fetch that answers from the table and records what was
// asked, so nothing touches the network.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gamedata/sources.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace brackwen::gamedata_testing {

inline const std::string kDataSite = "http://data.test";
inline const std::string kQuillmarkSite = "http://quill.test";
inline const std::string kQuillmarkMain = "http://quill.test/svnroot/quillmark/src/Quillmark.java";
inline const std::string kUserscriptSite = "http://scripts.test";
inline const std::string kFaxbotSite = "http://fax.test";

inline std::string mirror(const std::string& name) { return kDataSite + "/brackwen/files/data-mirror/" + name; }

// The origin of each source file, by file name.
inline std::string origin(const std::string& name) {
  if (name == "Quillmark.java") return kQuillmarkMain;
  if (name == "68727.user.js" || name == "67792.user.js") return kUserscriptSite + "/scripts/source/" + name;
  if (name == "faxbot.xml") return kFaxbotSite + "/faxbot/faxbot.xml";
  return kQuillmarkSite + "/svnroot/quillmark/src/data/" + name;
}

inline const std::vector<std::string> kSourceFiles = {
    "itemdescs.txt", "fullness.txt", "inebriety.txt", "spleenhit.txt", "concoctions.txt",
    "Quillmark.java", "68727.user.js", "67792.user.js", "faxbot.xml"};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string fixture(const std::string& name) {
  return readFile(std::string(BRACKWEN_FIXTURE_DIR) + "/gamedata/" + name);
}

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string failure;  // non-empty: the fetch fails with this text
};

class FakeSources {
 public:
  void serve(const std::string& url, std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    table_[url] = FakeAnswer{status, std::move(body), ""};
  }
  void fail(const std::string& url, std::string failure) {
    std::lock_guard lock(mutex_);
    table_[url] = FakeAnswer{0, "", std::move(failure)};
  }
  // Every source file from the fixtures, on its mirror.
  void serveFixturesOnMirror() {
    for (const auto& f : kSourceFiles) serve(mirror(f), fixture(f));
  }

  std::vector<std::string> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  // Runs before each answer (to hold a download back in the concurrency test).
  std::function<void(const std::string&)> beforeAnswer;

  DataSources sources() {
    DataSources s;
    s.dataSite = kDataSite;
    s.quillmarkSite = kQuillmarkSite;
    s.quillmarkMainUrl = kQuillmarkMain;
    s.userscriptSite = kUserscriptSite;
    s.faxbotSite = kFaxbotSite;
    s.fetch = [this](const Uri& uri) { return answer(uri); };
    return s;
  }

 private:
  HttpAnswer answer(const Uri& uri) {
    std::string url = uri.text();
    if (beforeAnswer) beforeAnswer(url);
    FakeAnswer a;
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(url);
      auto it = table_.find(url);
      // An address nobody serves is a host that cannot be reached.
      if (it == table_.end()) throw IOError("connect: Connection refused (" + url + ")");
      a = it->second;
    }
    if (!a.failure.empty()) throw IOError(a.failure);
    HttpAnswer h;
    h.uri = uri;
    h.status = a.status;
    h.body = a.body;
    return h;
  }

  mutable std::mutex mutex_;
  std::map<std::string, FakeAnswer> table_;
  std::vector<std::string> requested_;
};

// The shared temporary directory with the reading and writing the data-file
// tests do in it.
class TempDir : public testing_support::TempDir {
 public:
  ~TempDir() {
    // A test may have taken the owner's rights away; the removal needs them back.
    std::error_code ec;
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all, ec);
  }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
  }
  std::string read(const std::string& name) const { return readFile(file(name)); }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
};

}  // namespace brackwen::gamedata_testing
