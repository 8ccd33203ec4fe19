// A repository's skills: directories below ".agents/skills" with a SKILL.md
// and optional Go plugin sources. A Plugin travels to the agent runner as its
// name and source.
#pragma once

#include <string>

namespace ostrel::skill {

// One plugin file of a skill.
struct Plugin {
  std::string name{};  // the file name without its final ".go"
  std::string path{};  // the full path of the file
  std::string src{};   // its whole text

  bool operator==(const Plugin&) const = default;
};

}  // namespace ostrel::skill
