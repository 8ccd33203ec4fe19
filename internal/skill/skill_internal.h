// What the skill package's files share and its tests reach.
#pragma once

#include <string_view>

#include "base/error.h"
#include "internal/skill/skill.h"

namespace ostrel::skill {

// The YAML text of a front matter decoded into a Frontmatter by Go's yaml.v3
// rules (see Parse). Errors are yaml.v3's kinds of failure, texts beginning
// with "yaml: ".
base::Result<Frontmatter> DecodeFrontmatter(std::string_view yaml);

}  // namespace ostrel::skill
