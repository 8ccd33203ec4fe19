// SKILL.md files from repositories: the split into front matter and body and
// the YAML front matter's decoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz/check.h"
#include "internal/skill/skill.h"
#include "internal/skill/skill_internal.h"

namespace skill = ostrel::skill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text = ostrel::fuzz::Text(data, size);

  base::Result<skill::ParsedSkill> parsed = skill::Parse(text);
  bool has_front = text.size() > 3 && text.starts_with("---\n") && text.find("\n---\n", 4) != std::string_view::npos;
  if (!has_front) {
    FUZZ_CHECK(parsed.ok() && parsed->body == text && parsed->front_matter == skill::Frontmatter{},
               "a text without front matter is not all body");
  } else if (parsed.ok()) {
    FUZZ_CHECK(base::TrimSpace(parsed->body) == parsed->body, "the body is not trimmed");
  } else {
    FUZZ_CHECK(parsed.error().message().starts_with("yaml frontmatter: "), "error: {}", parsed.error().message());
  }

  // The YAML decoder on the whole text, as if it were the front matter.
  base::Result<skill::Frontmatter> fm = skill::DecodeFrontmatter(text);
  if (fm.ok() && fm->metadata.ostrel) (void)fm->metadata.ostrel->plugins.size();
  return 0;
}
