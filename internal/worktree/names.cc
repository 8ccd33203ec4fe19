// Names of branches, directories and clone addresses, and the checks that keep
// per-issue directories under the work directory.
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "internal/worktree/worktree.h"
#include "internal/worktree/worktree_internal.h"

namespace ostrel::worktree {
namespace {

// Bounds the slug before dashes are trimmed and merged, so the finished slug can be shorter.
constexpr size_t kMaxSlugBytes = 60;

// Issue label to branch prefix. Labels must match a whole name, in lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPrefixes = {{
    {"bug", "fix"},
    {"docs", "docs"},
    {"test", "test"},
    {"chore", "chore"},
    {"feature", "feat"},
    {"refactor", "refactor"},
    {"enhancement", "feat"},
}};

// A rune as Go's unicode.ToLower leaves it, as far as branch names can tell:
// only ASCII survives into a name, and besides "A"-"Z" just two runes lower to
// ASCII letters (U+0130 to "i", U+212A KELVIN SIGN to "k"). Every other rune
// is returned unchanged and never compares equal to an ASCII character.
base::Rune LowerRune(base::Rune r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x130) return 'i';
  if (r == 0x212A) return 'k';
  return r;
}

// Runes that do not lower to ASCII keep their original bytes. The result can be shorter than the
// input, as U+0130 takes two bytes and "i" one.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    base::Rune r = LowerRune(d.rune);
    if (r < base::kRuneSelf) {
      out.push_back(static_cast<char>(r));
    } else {
      out.append(s.substr(0, static_cast<size_t>(d.size)));
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

// The title after a leading "<prefix>:" compared without regard to letter
// case, or nullopt when it does not start so.
std::optional<std::string_view> AfterPrefix(std::string_view title, std::string_view prefix) {
  std::string want = std::string(prefix) + ":";
  std::string_view rest = title;
  // Walks the title rune by rune because a matching rune may take more bytes than the prefix's
  // letter, so the rest cannot be found by the prefix's length.
  for (char c : want) {
    if (rest.empty()) return std::nullopt;
    base::DecodedRune d = base::DecodeRune(rest);
    if (LowerRune(d.rune) != static_cast<base::Rune>(static_cast<unsigned char>(c))) return std::nullopt;
    rest.remove_prefix(static_cast<size_t>(d.size));
  }
  return rest;
}

// True only for paths strictly below root. The "/" demanded after root keeps "/work2" from
// counting as inside "/work"; the root "/" already ends in one and needs its own case.
bool Under(const std::string& root, const std::string& path) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

// The first label in the text's order that has an entry decides: "urgent, Bug" gives "fix". Title
// and body have no influence, and without a known label the prefix is "feat".
std::string BranchPrefix(std::string_view, std::string_view, std::string_view labels) {
  for (const std::string& piece : base::Split(labels, ",")) {
    std::string label(base::TrimSpace(Lower(piece)));
    for (const auto& [name, prefix] : kPrefixes) {
      if (label == name) return std::string(prefix);
    }
  }
  return "feat";
}

// Spaces, "-" and "_" become dashes and other characters outside a-z and 0-9 are dropped without a
// trace, so "Add  foo_bar!" gives "add-foo-bar" and "a/b" gives "ab".
std::string BranchSlug(std::string_view title) {
  std::string slug;
  while (!title.empty() && slug.size() < kMaxSlugBytes) {
    base::DecodedRune d = base::DecodeRune(title);
    title.remove_prefix(static_cast<size_t>(d.size));
    base::Rune r = LowerRune(d.rune);
    if (r == ' ' || r == '-' || r == '_') {
      slug.push_back('-');
    } else if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      slug.push_back(static_cast<char>(r));
    }
  }
  size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  // A character other than a dash exists here, so find_last_not_of cannot return npos.
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  std::string out;
  for (char c : slug) {
    if (c == '-' && !out.empty() && out.back() == '-') continue;
    out.push_back(c);
  }
  return out;
}

std::string OstrelBranch(int64_t issue, std::string_view title, std::string_view body, std::string_view labels) {
  std::string prefix = BranchPrefix(title, body, labels);
  std::string_view text = title;
  // Keeps the prefix from appearing twice: issue 12, "Fix: the parser", labelled "bug", becomes
  // "fix/12-the-parser" and not "fix/12-fix-the-parser".
  if (std::optional<std::string_view> rest = AfterPrefix(title, prefix)) text = base::TrimSpace(*rest);
  std::string slug = BranchSlug(text);
  // A title without any usable character still gets a distinct branch through its issue number.
  if (slug.empty()) return fmt::format("{}/{}", prefix, issue);
  return fmt::format("{}/{}-{}", prefix, issue, slug);
}

std::string Manager::Dir(std::string_view owner, std::string_view repo, int64_t issue) const {
  return base::Join(work_dir, std::string(owner) + "-" + std::string(repo), fmt::format("issue-{}", issue));
}

// base_url is used as it stands, so a slash at its end would be doubled.
std::string CloneURL(const Manager& m, std::string_view owner, std::string_view repo) {
  std::string_view site = m.base_url.empty() ? kDefaultSiteURL : std::string_view(m.base_url);
  return fmt::format("{}/{}/{}.git", site, owner, repo);
}

base::Error CheckName(std::string_view name) {
  // "." and ".." consist of allowed characters but would name another directory, so they are
  // refused by name. A separator fails the character check, which keeps an accepted name a single
  // path component.
  bool plain = !name.empty() && name != "." && name != "..";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) plain = false;
  }
  if (plain) return {};
  return base::Errorf("{}: {}", base::W{ErrInvalidName}, base::Quote(name));
}

// Two checks in turn: first on the cleaned text of the paths, then on the paths with symbolic
// links resolved, since a link below the work directory may lead out of it. The work directory
// itself is refused.
base::Error CheckUnderWorkDir(const std::string& work_dir, const std::string& dir) {
  std::string root = base::Clean(work_dir.empty() ? "." : work_dir);
  base::Result<std::string> rel = base::Rel(root, base::Clean(dir));
  // Only ".." as a whole component leads out, hence the test for "../": a directory named "..x" is
  // still inside.
  bool inside = rel.ok() && *rel != "." && *rel != ".." && rel->rfind("../", 0) != 0;
  if (inside) {
    std::error_code ec1, ec2;
    // weakly_canonical accepts a path whose last parts do not exist yet, so a directory can be
    // checked before it is made. An error left in either code counts as outside.
    std::filesystem::path real_root = std::filesystem::weakly_canonical(std::filesystem::absolute(root, ec1), ec1);
    std::filesystem::path real_dir = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec2), ec2);
    inside = !ec1 && !ec2 && Under(real_root.string(), real_dir.string());
  }
  if (inside) return {};
  return base::Errorf("{}: {}", base::W{ErrOutsideWorkDir}, dir);
}

}  // namespace ostrel::worktree
