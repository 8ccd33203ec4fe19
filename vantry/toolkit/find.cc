#include <sys/stat.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"

namespace vantry::toolkit {

base::Error FromJSON(const base::json::Value& v, FindParams& p) {
  return base::json::DecodeObject(v, "FindParams",
                                  {{"path", p.path},
                                   {"pattern", p.pattern},
                                   {"type", p.type},
                                   {"max_depth", p.max_depth},
                                   {"exclude", p.exclude}});
}

base::Result<std::string> findBinary() {
  for (const char* name : {"fd", "fdfind", "fd-find"}) {
    base::Result<std::string> path = base::LookPath(name);
    if (path.ok()) return *path;
  }
  return std::string("find");
}

bool isFdBinary(const std::string& program) {
  std::string name = base::Base(program);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name == "fd" || name == "fd-find" || name == "fdfind";
}

std::vector<std::string> buildFindArgs(const std::string& program, const std::string& search_path,
                                       const FindParams& p) {
  std::vector<std::string> args;
  if (isFdBinary(program)) {
    // fd's --glob is a switch and the pattern a positional argument: it goes
    // last, behind "--", so that a pattern such as "--exec=..." stays a pattern.
    if (!p.pattern.empty()) args.push_back("--glob");
    if (p.type == "file") args.insert(args.end(), {"--type", "f"});
    if (p.type == "directory") args.insert(args.end(), {"--type", "d"});
    if (p.max_depth > 0) args.insert(args.end(), {"--max-depth", std::to_string(p.max_depth)});
    if (!p.exclude.empty()) args.insert(args.end(), {"--exclude", p.exclude});
    args.insert(args.end(), {"--search-path", search_path});
    if (!p.pattern.empty()) args.insert(args.end(), {"--", p.pattern});
    return args;
  }
  args.push_back(search_path);
  if (p.type == "file") args.insert(args.end(), {"-type", "f"});
  if (p.type == "directory") args.insert(args.end(), {"-type", "d"});
  if (p.max_depth > 0) args.insert(args.end(), {"-maxdepth", std::to_string(p.max_depth)});
  if (!p.exclude.empty()) args.insert(args.end(), {"-not", "-path", fmt::format("*/{}/*", p.exclude)});
  if (!p.pattern.empty()) args.insert(args.end(), {"-name", p.pattern});
  return args;
}

std::string globToRegex(std::string_view glob) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  bool in_brackets = false;
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    switch (c) {
      case '$': case '(': case ')': case '+': case '.': case '^': case '|':
        out += '\\';
        out += c;
        break;
      case '*':
        out += in_brackets ? "*" : ".*";
        break;
      case '?':
        out += in_brackets ? "?" : ".";
        break;
      case '[':
        out += '[';
        in_brackets = true;
        break;
      case ']':
        out += ']';
        in_brackets = false;
        break;
      case '\\':
        if (i + 1 < glob.size()) {
          char n = glob[++i];
          if (kSpecial.find(n) != std::string_view::npos) out += '\\';
          out += n;
        } else {
          out += "\\\\";
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

constexpr char kFindParameters[] =
    R"J({"type":"object","properties":{)J"
    R"J("path":{"type":"string","description":"Directory to search in. Defaults to current directory."},)J"
    R"J("pattern":{"type":"string","description":"Glob pattern to match file/directory names (e.g. '*.go', 'README*')"},)J"
    R"J("type":{"type":"string","enum":["file","directory"],"description":"Filter by type: 'file' or 'directory'. Omit for both."},)J"
    R"J("max_depth":{"type":"integer","description":"Maximum directory depth to descend. 0 means unlimited. Use to limit recursion in large trees."},)J"
    R"J("exclude":{"type":"string","description":"Glob pattern for directories or files to exclude (e.g. 'node_modules', '*.test.go', 'vendor')."}}})J";

// The failure for a search path that cannot be examined or is no directory.
// A NUL byte ends a name for the system, so a path holding one fails as the
// system fails it instead of naming the directory before the NUL.
std::optional<Result> notADirectory(const std::string& search_path) {
  struct stat st;
  const bool nul = search_path.find('\0') != std::string::npos;
  if (nul || ::stat(search_path.c_str(), &st) != 0) {
    return ErrorResult(fmt::format("error accessing path: {}", PathError("stat", search_path, nul ? EINVAL : errno)));
  }
  if (!S_ISDIR(st.st_mode)) return ErrorResult("path must be a directory");
  return std::nullopt;
}

Result headResult(std::string_view text) {
  TruncationResult tr = TruncateHead(text, DefaultMaxLines, DefaultMaxBytes);
  Result r;
  r.content = std::move(tr.content);
  r.truncated = tr.truncated;
  r.result_bytes = static_cast<int64_t>(text.size());
  return r;
}

// Output of the find program: its head in memory, its size, line feeds and
// last bytes counted as it streams.
constexpr size_t kFindHeadKeep = 8 << 20;
constexpr size_t kFindTailKeep = 256;

struct StreamStats {
  int64_t newlines = 0;
  std::string tail;
  void Add(std::string_view chunk) {
    newlines += std::count(chunk.begin(), chunk.end(), '\n');
    if (chunk.size() >= kFindTailKeep) {
      tail.assign(chunk.substr(chunk.size() - kFindTailKeep));
    } else {
      tail.append(chunk);
      if (tail.size() > kFindTailKeep) tail.erase(0, tail.size() - kFindTailKeep);
    }
  }
};

// The program's listing, trimmed and cut, when it did not fit in memory.
Result headResultStreamed(const base::CapturedOutput& out, const StreamStats& stats) {
  std::string_view head = out.data;
  std::string_view lead_trimmed = base::TrimSpace(head);
  size_t lead = lead_trimmed.empty() ? head.size() : static_cast<size_t>(lead_trimmed.data() - head.data());
  std::string_view tail = stats.tail;
  std::string_view tail_trimmed = base::TrimSpace(tail);
  size_t trail = tail_trimmed.empty() ? tail.size()
                                      : tail.size() - static_cast<size_t>(tail_trimmed.data() - tail.data()) -
                                            tail_trimmed.size();
  int64_t size = static_cast<int64_t>(out.total) - static_cast<int64_t>(lead + trail);
  int64_t newlines = stats.newlines - std::count(head.begin(), head.begin() + static_cast<ptrdiff_t>(lead), '\n') -
                     std::count(tail.end() - static_cast<ptrdiff_t>(trail), tail.end(), '\n');
  TruncationResult tr =
      truncateHeadCounted(head.substr(lead), size, newlines + 1, DefaultMaxLines, DefaultMaxBytes);
  appendHeadNotice(tr);
  Result r;
  r.content = std::move(tr.content);
  r.truncated = tr.truncated;
  r.result_bytes = size;
  return r;
}

Result findCall(const base::Context& call_ctx, const std::string& cwd, const std::string& args) {
  FindParams p;
  if (base::Error err = base::json::Unmarshal(args, p)) {
    return ErrorResult(fmt::format("invalid parameters: {}", err));
  }
  auto [ctx, cancel] = base::WithTimeout(call_ctx, DefaultToolTimeout);
  CancelOnExit cancel_at_exit{cancel};

  std::string search_path = p.path.empty() ? cwd : resolvePath(cwd, p.path);
  if (!isConfined(cwd, search_path)) return ErrorResult("error: path escapes working directory");
  if (std::optional<Result> bad = notADirectory(search_path)) return *bad;

  base::Result<std::string> program = findBinary();
  if (!program.ok()) return runFindGoFallback(ctx, cwd, search_path, p);

  StreamStats stats;
  base::RunOptions opts;
  opts.argv = buildFindArgs(*program, search_path, p);
  opts.argv.insert(opts.argv.begin(), *program);
  opts.dir = cwd;
  opts.stdout_opts.cap = kFindHeadKeep;
  opts.stderr_opts.cap = 1 << 20;
  opts.on_output = [&stats](int stream, std::string_view chunk) {
    if (stream == 1) stats.Add(chunk);
  };
  base::RunResult run = base::Run(ctx, opts);
  if (run.out.truncated) {
    Result r = headResultStreamed(run.out, stats);
    if (r.result_bytes > 0) return r;
  } else {
    std::string_view listing = base::TrimSpace(run.out.data);
    if (!listing.empty()) return headResult(listing);
  }
  if (run.err) {
    return ErrorResult("find error: " + (run.err_out.data.empty() ? run.err.message() : run.err_out.data));
  }
  return Result{.content = "no matches found"};
}

}  // namespace

Result runFindGoFallback(const base::Context& ctx, const std::string& cwd, const std::string& search_path,
                         const FindParams& p) {
  if (std::optional<Result> bad = notADirectory(search_path)) return *bad;
  RE2::Options opts;
  opts.set_log_errors(false);
  std::unique_ptr<RE2> pattern, exclude;
  if (!p.pattern.empty()) {
    pattern = std::make_unique<RE2>("^(?:" + globToRegex(p.pattern) + ")$", opts);
    if (!pattern->ok()) return ErrorResult(fmt::format("invalid pattern: {}", goRegexpError(*pattern)));
  }
  if (!p.exclude.empty()) {
    exclude = std::make_unique<RE2>("(?:" + globToRegex(p.exclude) + ")", opts);
    if (!exclude->ok()) return ErrorResult(fmt::format("invalid exclude: {}", goRegexpError(*exclude)));
  }
  std::vector<std::string> found;
  std::function<bool(const std::string&, int64_t)> walk = [&](const std::string& dir, int64_t depth) -> bool {
    for (const DirEntry& e : readDirSorted(dir)) {
      if (ctx.Err()) return false;
      const std::string& name = e.name;
      const std::string& path = e.path;
      const bool is_dir = e.kind == DirEntry::Kind::kDir;
      // Entries at depth (slashes below the search path) max_depth or more are left out.
      if (p.max_depth > 0 && depth >= p.max_depth) continue;
      if (name[0] == '.' || (exclude && RE2::PartialMatch(name, *exclude))) continue;
      bool listed = !(p.type == "file" && is_dir) && !(p.type == "directory" && !is_dir);
      if (listed && pattern && !RE2::FullMatch(name, *pattern)) listed = false;
      if (listed) {
        base::Result<std::string> rel = base::Rel(cwd, path);
        found.push_back(rel.ok() ? *rel : path);
      }
      if (is_dir && !walk(path, depth + 1)) return false;
    }
    return true;
  };
  if (!(exclude && RE2::PartialMatch(base::Base(search_path), *exclude))) walk(search_path, 0);
  if (found.empty()) return Result{.content = "no matches found"};
  std::sort(found.begin(), found.end());
  std::string text;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) text += '\n';
    text += found[i];
  }
  return headResult(text);
}

Tool NewFindTool(const std::string& cwd) {
  // The same for every run.
  static const std::shared_ptr<const Schema> schema = std::make_shared<const Schema>(Schema{
      .name = "find",
      .description = fmt::format(
          "Find files and directories by name pattern, or list a directory's contents. Respects .gitignore when fd is "
          "available. Returns a list of matching paths, truncated to {} results or {} (whichever is hit first). Omit "
          "pattern and set max_depth:1 to list a single directory. Use exclude to skip unwanted directories.",
          DefaultMaxLines, FormatSize(DefaultMaxBytes)),
      .parameters = kFindParameters,
  });
  Tool t;
  t.schema = schema;
  t.execute = [cwd](const base::Context& ctx, const std::string& args, UIBridge&) -> base::Result<Result> {
    return findCall(ctx, cwd, args);
  };
  return t;
}

}  // namespace vantry::toolkit
