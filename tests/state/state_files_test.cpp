/*
 * Checks how small string maps are kept as one-line text files: the exact text written, which
 * texts the reader takes or refuses, and how a file is replaced. The fixture's temporary data
 * directory is announced through the environment, so tests pass bare file names and the files land
 * in its "state" subdirectory. Some tests send a map through writeStateFile and readStateFile;
 * others plant raw bytes with put, so that the reader is checked apart from the writer.
 */
#include "state/state_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/fake_databases.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"

namespace brackwen {
namespace {

class StateFiles : public ::testing::Test {
 protected:
  fakes::TempDataDir dir;

  std::string path(const std::string& name) { return dir.file("state/" + name); }
  // An ofstream makes no missing parent directory, so that comes first. Binary mode keeps endings
  // such as "\r\n" byte for byte.
  void put(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(dir.file("state"));
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::vector<std::string> stateDirectory() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("state")))
      names.push_back(e.path().filename().string());
    // directory_iterator promises no order, so names are sorted to compare as a list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StateFiles, AMissingFileReadsEmptyAndWritingCreatesIt) {
  OutputCapture out;
  EXPECT_TRUE(readStateFile("chat-Aria.state").empty());
  EXPECT_EQ(out.lines(), std::vector<std::string>{"State file chat-Aria.state does not already exist."});

  // Given beta first, the file has alpha first: the text follows the map's key order.
  writeStateFile("chat-Aria.state", StateMap{{"beta", "two words"}, {"alpha", "1"}});
  EXPECT_EQ(fakes::readFileText(path("chat-Aria.state")), "fromList [(\"alpha\",\"1\"),(\"beta\",\"two words\")]\n");
  writeStateFile("empty.state", {});
  EXPECT_EQ(fakes::readFileText(path("empty.state")), "fromList []\n");
  EXPECT_TRUE(readStateFile("empty.state").empty());
}

TEST_F(StateFiles, AStateDirectoryRemovedMeanwhileIsMadeAgain) {
  writeStateFile("a.state", StateMap{{"x", "1"}});
  std::filesystem::remove_all(dir.file("state"));
  writeStateFile("a.state", StateMap{{"x", "2"}});
  EXPECT_EQ(readStateFile("a.state"), (StateMap{{"x", "2"}}));
}

TEST_F(StateFiles, AWrittenMapReadsBackWhateverItHolds) {
  // "\xff\x01" is not valid UTF-8, so names and values have to survive as plain bytes.
  const StateMap map{{"quote\"d", "back\\slash"},
                     {"line\nfeed", "tab\there"},
                     {"caf\xc3\xa9", "\xff\x01 bytes"},
                     {"", "empty name"},
                     {"empty value", ""}};
  writeStateFile("odd.state", map);
  std::string text = fakes::readFileText(path("odd.state"));
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line of ASCII
  for (unsigned char c : text.substr(0, text.size() - 1)) EXPECT_TRUE(c >= 32 && c < 127) << int(c);
  EXPECT_EQ(readStateFile("odd.state"), map);
}

TEST_F(StateFiles, ContentMustBeOneMapAndAtMostOneLineFeed) {
  struct Case {
    std::string content;
    std::optional<StateMap> map;
  };
  const StateMap one{{"a", "1"}};
  // Blanks may stand before and inside the map but not after it. Empty content is refused,
  // although a missing file reads as an empty map.
  const std::vector<Case> cases{
      {"fromList [(\"a\",\"1\")]\n", one},
      {"fromList [(\"a\",\"1\")]", one},
      {"  fromList [ ( \"a\" , \"1\" ) ]\n", one},
      {"fromList [(\"a\",\"0\"),(\"a\",\"1\")]\n", one},  // the last pair wins
      {"fromList [(\"a\",\"1\")]\n\n", std::nullopt},
      {"fromList [(\"a\",\"1\")]\r\n", std::nullopt},
      {"fromList [(\"a\",\"1\")] \n", std::nullopt},
      {"[(\"a\",\"1\")]\n", std::nullopt},
      {"", std::nullopt},
      {"fromList [(\"a\",1)]\n", std::nullopt},
  };
  for (const auto& c : cases) {
    put("x.state", c.content);
    if (c.map) {
      EXPECT_EQ(readStateFile("x.state"), *c.map) << c.content;
    } else {
      EXPECT_THROW(readStateFile("x.state"), UserError) << c.content;
    }
  }
}

TEST_F(StateFiles, OtherReadFailuresPassOn) {
  // The name exists but is a directory, so this must not pass for a missing file and read as
  // empty.
  std::filesystem::create_directories(path("a-directory.state"));
  EXPECT_THROW(readStateFile("a-directory.state"), IOError);
}

TEST_F(StateFiles, WritingReplacesTheFileThroughATemporaryFile) {
  // Fixes the permissions expected below whatever mask the run inherited: 0666 without 022 is
  // 0644. The mask belongs to the whole process, hence the restore after the second write.
  mode_t oldMask = umask(022);
  writeStateFile("chat-Aria.state", {{"a", "1"}});
  struct stat first {};
  ASSERT_EQ(stat(path("chat-Aria.state").c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0644u);

  writeStateFile("chat-Aria.state", {{"a", "2"}});
  umask(oldMask);
  struct stat second {};
  ASSERT_EQ(stat(path("chat-Aria.state").c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);  // a new file took the name
  EXPECT_EQ(second.st_mode & 0777, 0644u);
  // The listing would also show a temporary file left behind.
  EXPECT_EQ(stateDirectory(), std::vector<std::string>{"chat-Aria.state"});
}

TEST_F(StateFiles, ChatFileNamesMustStayInTheStateDirectory) {
  EXPECT_EQ(chatStateFileName("Sample Hero"), "chat-Sample Hero.state");
  EXPECT_THROW(chatStateFileName("../Aria"), UserError);
  // The length of 5 keeps the NUL inside the string; without it the name would end at "Ar".
  EXPECT_THROW(chatStateFileName(std::string("Ar\0ia", 5)), UserError);
  EXPECT_THROW(readStateFile("../escape.state"), UserError);
  EXPECT_THROW(writeStateFile("..", {}), UserError);
}

}  // namespace
}  // namespace brackwen
