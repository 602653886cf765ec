/*
 * Reads and replaces whole state files by name, turning maps into text and back, and builds the
 * checked name of a character's chat file.
 */
#include "state/state_files.hpp"

#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/platform.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

StateMap readStateFile(std::string_view fileName) {
  std::string path = getFilePath("state", fileName);
  std::optional<std::string> content = readWholeFileIfExists(path);
  if (!content) {
    printLine("State file " + std::string(fileName) + " does not already exist.");
    return {};
  }
  std::string_view text = *content;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto map = maybeRead<StateMap>(text);
  // Raised rather than treated as empty: setChatState writes back what it read, so an empty map
  // here would wipe the file's content.
  if (!map) throw UserError("state file " + vt::show(fileName) + " does not hold one name/value map");
  return std::move(*map);
}

void writeStateFile(std::string_view fileName, const StateMap& map) {
  std::string text = vt::show(map);
  // The text is built once, but the paths are looked up inside the lambda, afresh on each run.
  againInRemadeDirectories([&] { writeFileViaTemp(getFilePath("state", fileName), getDirectory("state"), text); });
}

std::string chatStateFileName(std::string_view characterName) {
  std::string name = "chat-" + std::string(characterName) + ".state";
  checkFileName(name);
  return name;
}

}  // namespace brackwen
