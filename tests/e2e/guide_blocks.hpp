#pragma once
// What the tests that run a guide's examples share: the fenced blocks of its
// Markdown text, and the scripts that come with Brackwen, which the examples
// start from.
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace brackwen::guide_blocks {

struct FencedBlock {
  std::vector<std::string> info;  // the words after the opening fence
  std::string body;               // its lines, each with its line feed
  int line = 0;                   // where it ends: its closing fence, or the text's last line
  bool closed = false;
};

inline std::vector<FencedBlock> fencedBlocks(const std::string& text) {
  std::vector<FencedBlock> blocks;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.starts_with("```")) continue;
    FencedBlock b;
    std::istringstream infoText(line.substr(3));
    for (std::string w; infoText >> w;) b.info.push_back(w);
    while (std::getline(in, line)) {
      ++number;
      if (line == "```") {
        b.closed = true;
        break;
      }
      b.body += line + "\n";
    }
    b.line = number;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// Writes the scripts that come with Brackwen into work/scripts.
inline void writeShippedScripts(const std::string& work) {
  for (const char* name : {"intercept.lua", "process-page.lua", "automate.lua", "printer.lua", "chat.lua"})
    testing_support::writeFile(work + "/scripts/" + name,
                               testing_support::readFile(std::string(BRACKWEN_SOURCE_DIR) + "/scripts/" + name));
}

}  // namespace brackwen::guide_blocks
