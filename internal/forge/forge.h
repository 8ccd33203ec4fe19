// The colours of the state labels, for the forge's side, where a label is
// created with a colour: one table with six hexadecimal digits, one with a
// leading "#" as Gitea takes them. There is no entry for the "dead" state.
// The worker itself reads neither.
#pragma once

#include <array>
#include <string_view>

namespace ostrel::forge {

struct LabelColor {
  std::string_view label;
  std::string_view color;
};

inline constexpr std::array<LabelColor, 5> kStateLabelColors{{
    {"ostrel:queued", "bfd4f2"},
    {"ostrel:working", "1d76db"},
    {"ostrel:waiting", "fbca04"},
    {"ostrel:pr", "0e8a16"},
    {"ostrel:parked", "d93f0b"},
}};

inline constexpr std::array<LabelColor, 5> kGiteaStateLabelColors{{
    {"ostrel:queued", "#bfd4f2"},
    {"ostrel:working", "#1d76db"},
    {"ostrel:waiting", "#fbca04"},
    {"ostrel:pr", "#0e8a16"},
    {"ostrel:parked", "#d93f0b"},
}};

}  // namespace ostrel::forge
