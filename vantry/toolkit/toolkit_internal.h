// Pieces of the workspace tools that their tests reach directly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "vantry/toolkit/safety.h"
#include "vantry/toolkit/tool.h"

namespace re2 {
class RE2;
}

namespace vantry::toolkit {

// ---------------------------------------------------------------------------
// Secret-looking text. Each pattern is compiled once, on first use; no tool
// applies them to anything.

// "Bearer", white space, then a run of letters, digits, "_", "-" and ".".
const re2::RE2& reBearerToken();
// A vendor API key: "sk-" and 20 or more ASCII letters or digits.
const re2::RE2& reAPIKey();
// NAME=value at a word boundary, any case, where NAME (letters and "_",
// group 1) contains KEY, TOKEN, SECRET or PASSWORD and the value runs to the
// next white space.
const re2::RE2& reEnvSecret();

// ---------------------------------------------------------------------------
// Paths and files.

using base::PathError;

// One leading "@" removed, then cleaned, relative paths joined to cwd.
std::string resolvePath(const std::string& cwd, const std::string& path);

// The path with every symbolic link of its existing part resolved, the part
// that does not exist appended as it is (dangling links are followed too; a
// ".." that climbs back out of the missing part resumes following links).
// `path` must be absolute; a name too long to reach is taken as written too.
// Fails on link loops.
base::Result<std::string> realPathLoose(const std::string& path);

// Where a target lies once symbolic links are resolved on both sides.
struct Confined {
  std::string root;  // the working directory's real path ("/" for an empty one)
  std::string real;  // the target's real path
  std::string rel;   // real below root; "." for the root itself
};
// The textual check, whose verdict gives the tools their "escapes" texts:
// nullopt when the target lies outside base. With an empty base nothing is
// outside.
std::optional<Confined> confine(const std::string& base, const std::string& target);
bool isConfined(const std::string& base, const std::string& target);

// File operations on a confined target. Each one opens below a descriptor of
// the working directory (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS), so that no link planted or swapped after the check
// can lead outside: such a walk fails with base::ErrEscapes. Texts name the
// paths the way Go's os package does.

// "<what>: <err>" as a tool's failure; a walk that would have left the
// working directory gives "path escapes working directory".
Result fileFailure(std::string_view what, const base::Error& err);

// Go's os.MkdirAll of rel_dir below the working directory: "mkdir <path>: ...".
base::Error mkdirAll(const Confined& c, const std::string& rel_dir, mode_t mode);

// Writes data to a temporary sibling of the target and renames it over the
// target, both within the target's confined directory. The target's own
// final link, if one appeared meanwhile, is replaced rather than followed.
base::Error writeFileAtomic(const Confined& c, std::string_view data, mode_t mode);

// What an existing file at the target is (a final link below the working
// directory is followed).
struct FileInfo {
  bool exists = false;
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;
  mode_t perm = 0;
};
// Errors are "stat <shown>: ...".
base::Result<FileInfo> statFile(const Confined& c, const std::string& shown);

struct ReadOutcome {
  std::string data;
  bool too_large = false;  // more than `max` bytes; data holds max+1 of them
  int64_t size = 0;        // bytes seen (at least max+1 when too_large)
};
// Reads a regular file to its end, never more than max+1 bytes, without
// blocking on FIFOs or devices. Errors: "open <shown>: ...", "read <shown>: ...",
// and ErrNotRegular.
inline constexpr base::Sentinel ErrNotRegular{"path is not a regular file"};
base::Result<ReadOutcome> readRegularFile(const Confined& c, const std::string& shown, int64_t max);
// The same for a file found by walking the tree (the built-in search).
base::Result<ReadOutcome> readRegularFile(const std::string& path, int64_t max);

// One entry of a directory; symbolic links are never followed.
struct DirEntry {
  enum class Kind { kDir, kRegular, kOther };
  std::string name;
  std::string path;
  Kind kind;
};
// The entries of dir in lexical order, without "." and ".."; empty when the
// directory cannot be read.
std::vector<DirEntry> readDirSorted(const std::string& dir);

// Ends a derived context when the call returns.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// ---------------------------------------------------------------------------
// Truncation over a part of a text whose totals are known.

int64_t countLines(std::string_view text);
// `prefix` is the text's first min(total_size, max_bytes+1) bytes or more.
TruncationResult truncateHeadCounted(std::string_view prefix, int64_t total_size, int64_t total_lines,
                                     int64_t max_lines, int64_t max_bytes);
// `suffix` is the text's last min(total_size, max_bytes+1) bytes or more.
TruncationResult truncateTailCounted(std::string_view suffix, int64_t total_size, int64_t total_lines,
                                     int64_t max_lines, int64_t max_bytes);
// The notice of TruncateHead for a cut result.
void appendHeadNotice(TruncationResult& r);

// ---------------------------------------------------------------------------
// Edit.

struct EditAction {
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
};
base::Error FromJSON(const base::json::Value& v, EditAction& a);

struct ParsedEdit {
  std::string path;
  std::vector<EditAction> edits;
};
base::Result<ParsedEdit> parseEditParams(const std::string& args);
base::Result<std::string> applyEdits(std::string_view text, const std::vector<EditAction>& edits);
std::vector<std::pair<size_t, size_t>> indexAll(std::string_view text, std::string_view needle);
std::vector<std::pair<size_t, size_t>> fuzzyIndexAll(std::string_view text, std::string_view needle);
std::string stripTrailingWhitespace(std::string_view s);

// ---------------------------------------------------------------------------
// Shell.

std::vector<std::string> shellCommand(const std::string& command);
// The time-out for a requested number of seconds: 120 s below 1, at most 600 s.
std::chrono::seconds shellTimeout(int64_t requested);
base::Result<std::string> saveFullOutput(std::string_view output);

// ---------------------------------------------------------------------------
// Grep.

struct GrepParams {
  std::string pattern;
  std::string path;
  std::string include;
  bool literal = false;
  bool case_sensitive = false;
  int64_t context_before = 0;
  int64_t context_after = 0;
  int64_t limit = 0;
};
base::Error FromJSON(const base::json::Value& v, GrepParams& p);

inline constexpr const char* grepMatchLineRe = "^.+?:\\d+:";
// Whether a grep output line is a match line (grepMatchLineRe matches it).
bool isGrepMatchLine(std::string_view line);

std::vector<std::string> buildGrepArgs(const GrepParams& p);

// capGrepResult over output that arrives in pieces: memory stays bounded
// whatever the output's size.
class GrepCapper {
 public:
  explicit GrepCapper(int64_t limit) : limit_(limit) {}
  void Feed(std::string_view chunk);
  Result Finish();
  int64_t total() const { return total_; }

 private:
  void endLine();
  void keepLine(std::string_view line);

  int64_t limit_;
  int64_t total_ = 0;
  bool stopped_ = false;
  bool line_cut_ = false;
  int64_t matches_ = 0;
  // The line being received: its first bytes and the match-line scanner.
  std::string cur_;
  int64_t cur_len_ = 0;
  int scan_ = 0;
  bool cur_match_ = false;
  // The kept lines joined with "\n": a bounded prefix and the totals.
  std::string joined_;
  int64_t joined_size_ = 0;
  int64_t joined_lines_ = 0;
};
Result capGrepResult(std::string_view output, int64_t limit);
Result grepBackendResult(const std::string& backend, Result r);

// Go's regexp.Compile error for an expression that failed to compile:
// "error parsing regexp: missing closing ): `(x`".
base::Error goRegexpError(const re2::RE2& re);

using LineMatcher = std::function<bool(std::string_view line)>;
base::Result<LineMatcher> buildMatcher(const GrepParams& p);

struct grepResult {
  std::string relPath;
  int64_t lineNum = 0;
  std::string content;
  bool isContext = false;
};
base::Result<std::vector<grepResult>> grepFile(const base::Context& ctx, const std::string& path,
                                               const LineMatcher& match, int64_t before, int64_t after);
std::string formatGrepResults(const std::vector<grepResult>& results);
// The built-in search; its output goes to `sink` file by file.
base::Error grepFallback(const base::Context& ctx, const std::string& search_path, const std::string& cwd,
                         const std::vector<std::string>& targets, const GrepParams& p,
                         const std::function<void(std::string_view)>& sink);

// The ripgrep executable's descriptor; rg::Program in the tool.
using RgLocator = std::function<base::Result<int>()>;
Tool newGrepTool(const std::string& cwd, std::shared_ptr<GrepIndex> index, RgLocator locate);

// ---------------------------------------------------------------------------
// Find.

struct FindParams {
  std::string path;
  std::string pattern;
  std::string type;
  int64_t max_depth = 0;
  std::string exclude;
};
base::Error FromJSON(const base::json::Value& v, FindParams& p);

base::Result<std::string> findBinary();
bool isFdBinary(const std::string& program);
std::vector<std::string> buildFindArgs(const std::string& program, const std::string& search_path,
                                       const FindParams& p);
Result runFindGoFallback(const base::Context& ctx, const std::string& cwd, const std::string& search_path,
                         const FindParams& p);
std::string globToRegex(std::string_view glob);

}  // namespace vantry::toolkit
