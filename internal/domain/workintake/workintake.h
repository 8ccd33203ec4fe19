// Work intake: a task's labels name the kinds of work it asks for, and each
// kind has its event-bus subject. Routing maps the kinds to workflows.
// Everything here is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::workintake {

// A kind of work.
using Kind = std::string;

inline constexpr std::string_view KindBug = "bug";
inline constexpr std::string_view KindFeature = "feature";
inline constexpr std::string_view KindBootstrap = "bootstrap";
inline constexpr std::string_view KindDefault = "default";  // subjects only; no label names it

// The comma-separated label text as labels: split at every comma, each piece
// trimmed of white space, empty pieces dropped.
std::vector<std::string> SplitLabels(std::string_view labels);

// The kinds of the labels that name one ("bug", "feature", "bootstrap"; exact
// and case-sensitive after trimming), in label order, repeats kept.
std::vector<Kind> KindsForLabels(const std::vector<std::string>& labels);

// Success for the known kinds (the three of the labels and "default"), else
// "unknown work kind %q".
base::Error Validate(std::string_view kind);

// The event-bus subject of a known kind ("ostrel.task.bug"); empty otherwise.
std::string_view SubjectFor(std::string_view kind);

}  // namespace ostrel::workintake
