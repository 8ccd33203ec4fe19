/*
 * Two constant tables drive the lookups here, one from label names to kinds and one from kinds to
 * subjects. Label text goes through SplitLabels and then KindsForLabels. Validate asks SubjectFor,
 * so a kind counts as known exactly when the second table has a subject for it.
 */
#include "internal/domain/workintake/workintake.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace ostrel::workintake {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLabelKinds{{
    {"bug", KindBug},
    {"feature", KindFeature},
    {"bootstrap", KindBootstrap},
}};

// A row's subject must not be empty, because Validate would then report its kind as unknown.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKindSubjects{{
    {KindBug, "ostrel.task.bug"},
    {KindFeature, "ostrel.task.feature"},
    {KindBootstrap, "ostrel.task.bootstrap"},
    {KindDefault, "ostrel.task.default"},
}};

}  // namespace

std::vector<std::string> SplitLabels(std::string_view labels) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(labels, ",")) {
    const std::string_view label = base::TrimSpace(piece);
    if (!label.empty()) out.emplace_back(label);
  }
  return out;
}

std::vector<Kind> KindsForLabels(const std::vector<std::string>& labels) {
  std::vector<Kind> out;
  for (const std::string& raw : labels) {
    // Trimmed again because the list need not come from SplitLabels: " feature " still matches.
    const std::string_view label = base::TrimSpace(raw);
    for (const auto& [name, kind] : kLabelKinds) {
      if (name == label) out.emplace_back(kind);
    }
  }
  return out;
}

base::Error Validate(std::string_view kind) {
  if (!SubjectFor(kind).empty()) return {};
  return base::Error::New("unknown work kind " + base::Quote(kind));
}

std::string_view SubjectFor(std::string_view kind) {
  for (const auto& [k, subject] : kKindSubjects) {
    if (k == kind) return subject;
  }
  return {};
}

}  // namespace ostrel::workintake
