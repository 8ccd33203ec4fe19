#include <sys/stat.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "vantry/toolkit/rg/rg.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"

namespace vantry::toolkit {

base::Error FromJSON(const base::json::Value& v, GrepParams& p) {
  return base::json::DecodeObject(v, "GrepParams",
                                  {{"pattern", p.pattern},
                                   {"path", p.path},
                                   {"include", p.include},
                                   {"literal", p.literal},
                                   {"case_sensitive", p.case_sensitive},
                                   {"context_before", p.context_before},
                                   {"context_after", p.context_after},
                                   {"limit", p.limit}});
}

// ---------------------------------------------------------------------------
// Output capping.

namespace {

// States of the scanner for "^.+?:\d+:" over one line.
enum : int { kScanStart, kScanAny, kScanColon, kScanDigits, kScanMatched };

int scanByte(int state, unsigned char b) {
  switch (state) {
    case kScanStart:
      return kScanAny;
    case kScanAny:
      return b == ':' ? kScanColon : kScanAny;
    case kScanColon:
      return b >= '0' && b <= '9' ? kScanDigits : b == ':' ? kScanColon : kScanAny;
    case kScanDigits:
      return b >= '0' && b <= '9' ? kScanDigits : b == ':' ? kScanMatched : kScanAny;
    default:
      return kScanMatched;
  }
}

constexpr size_t kLineKeep = grepMaxLineChars + 1;  // the byte at the cut decides where it moves

}  // namespace

bool isGrepMatchLine(std::string_view line) {
  int state = kScanStart;
  for (unsigned char b : line) {
    state = scanByte(state, b);
    if (state == kScanMatched) return true;
  }
  return false;
}

void GrepCapper::Feed(std::string_view chunk) {
  total_ += static_cast<int64_t>(chunk.size());
  while (!chunk.empty() && !stopped_) {
    size_t nl = chunk.find('\n');
    std::string_view seg = chunk.substr(0, nl);
    if (cur_.size() < kLineKeep) cur_.append(seg.substr(0, kLineKeep - cur_.size()));
    cur_len_ += static_cast<int64_t>(seg.size());
    for (size_t i = 0; i < seg.size() && scan_ != kScanMatched; ++i) {
      scan_ = scanByte(scan_, static_cast<unsigned char>(seg[i]));
    }
    if (nl == std::string_view::npos) break;
    endLine();
    chunk.remove_prefix(nl + 1);
  }
}

void GrepCapper::endLine() {
  if (scan_ == kScanMatched) {
    if (matches_ >= limit_) {
      stopped_ = true;
    } else {
      ++matches_;
    }
  }
  if (!stopped_) {
    if (cur_len_ > grepMaxLineChars) {
      size_t cut = grepMaxLineChars;
      while (cut > 0 && (static_cast<unsigned char>(cur_[cut]) & 0xC0) == 0x80) --cut;
      cur_.resize(cut);
      cur_ += "... [truncated]";
      line_cut_ = true;
    }
    keepLine(cur_);
  }
  cur_.clear();
  cur_len_ = 0;
  scan_ = kScanStart;
}

void GrepCapper::keepLine(std::string_view line) {
  const size_t keep = static_cast<size_t>(grepMaxBytes) + 1;
  if (joined_lines_ > 0) {
    if (joined_.size() < keep) joined_.push_back('\n');
    ++joined_size_;
  }
  if (joined_.size() < keep) joined_.append(line.substr(0, keep - joined_.size()));
  joined_size_ += static_cast<int64_t>(line.size());
  ++joined_lines_;
}

Result GrepCapper::Finish() {
  if (!stopped_ && cur_len_ > 0) endLine();
  TruncationResult tr = truncateHeadCounted(joined_, joined_size_, joined_size_ == 0 ? 0 : joined_lines_,
                                            DefaultMaxLines, grepMaxBytes);
  appendHeadNotice(tr);
  Result r;
  r.content = std::move(tr.content);
  if (stopped_) r.content += fmt::format("\n\n[showing first {} matches; refine the pattern or raise limit]", limit_);
  if (line_cut_) r.content += fmt::format("\n[some lines truncated to {} chars]", grepMaxLineChars);
  if (tr.truncated) {
    r.content += fmt::format(
        "\n[output truncated at {}; refine the pattern, search a narrower path, or use jq for structured JSON]",
        FormatSize(grepMaxBytes));
  }
  r.truncated = stopped_ || line_cut_ || tr.truncated;
  r.result_bytes = total_;
  return r;
}

Result capGrepResult(std::string_view output, int64_t limit) {
  GrepCapper c(limit);
  c.Feed(output);
  return c.Finish();
}

Result grepBackendResult(const std::string& backend, Result r) {
  r.metric_labels = {{"search_backend", backend}};
  return r;
}

std::vector<std::string> buildGrepArgs(const GrepParams& p) {
  std::vector<std::string> args = {"--line-number", "--with-filename", "--no-heading", "--color=never"};
  if (p.literal) args.push_back("--fixed-strings");
  args.push_back(p.case_sensitive ? "--case-sensitive" : "--smart-case");
  if (!p.include.empty()) {
    args.push_back("--glob");
    args.push_back(p.include);
  }
  if (p.context_before > 0) args.push_back(fmt::format("-B{}", p.context_before));
  if (p.context_after > 0) args.push_back(fmt::format("-A{}", p.context_after));
  args.push_back("--");
  args.push_back(p.pattern);
  return args;
}

// ---------------------------------------------------------------------------
// The built-in search.

namespace {

// Files above this size are passed over like unreadable ones: the search
// reads each file whole.
constexpr int64_t kFallbackMaxFile = 256 << 20;

bool hasASCIIUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string nameFor(const std::string& cwd, const std::string& file) {
  base::Result<std::string> rel = base::Rel(cwd, file);
  if (!rel.ok() || rel->empty() || *rel == ".") return base::Base(file);
  return *rel;
}

}  // namespace

base::Error goRegexpError(const RE2& re) {
  const char* code = nullptr;
  switch (re.error_code()) {
    case RE2::ErrorBadEscape: code = "invalid escape sequence"; break;
    case RE2::ErrorBadCharClass: code = "invalid character class"; break;
    case RE2::ErrorBadCharRange: code = "invalid character class range"; break;
    case RE2::ErrorMissingBracket: code = "missing closing ]"; break;
    case RE2::ErrorMissingParen: code = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: code = "unexpected )"; break;
    case RE2::ErrorTrailingBackslash: code = "trailing backslash at end of expression"; break;
    case RE2::ErrorRepeatArgument: code = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: code = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: code = "invalid nested repetition operator"; break;
    case RE2::ErrorBadPerlOp: code = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: code = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: code = "invalid named capture"; break;
    default: return base::Error::New(re.error());
  }
  return base::Error::New(fmt::format("error parsing regexp: {}: `{}`", code, re.error_arg()));
}

base::Result<LineMatcher> buildMatcher(const GrepParams& p) {
  const bool fold = !p.case_sensitive && !hasASCIIUpper(p.pattern);
  if (p.literal && !fold) {
    return LineMatcher([pat = p.pattern](std::string_view line) { return line.find(pat) != std::string_view::npos; });
  }
  std::string expr = p.literal ? RE2::QuoteMeta(p.pattern) : p.pattern;
  if (fold) expr = "(?i:" + expr + ")";
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<RE2>(expr, opts);
  if (!re->ok()) return base::Errorf("invalid regex: {}", base::W{goRegexpError(*re)});
  return LineMatcher([re](std::string_view line) { return RE2::PartialMatch(line, *re); });
}

base::Result<std::vector<grepResult>> grepFile(const base::Context& ctx, const std::string& path,
                                               const LineMatcher& match, int64_t before, int64_t after) {
  base::Result<ReadOutcome> data = readRegularFile(path, kFallbackMaxFile);
  if (!data.ok()) return data.error();
  if (data->too_large) return PathError("read", path, EFBIG);
  std::string_view text = data->data;
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  const int64_t last = static_cast<int64_t>(lines.size()) - 1;
  before = std::max<int64_t>(before, 0);
  after = std::max<int64_t>(after, 0);
  // Entries come out in line order: a line already added is never added
  // again, only turned into a match.
  std::vector<grepResult> out;
  int64_t next = 0;  // first line not added yet
  auto add = [&](int64_t i, bool ctx_line) {
    if (i < next) {
      if (!ctx_line) {
        auto it = std::lower_bound(out.begin(), out.end(), i + 1,
                                   [](const grepResult& r, int64_t n) { return r.lineNum < n; });
        if (it != out.end() && it->lineNum == i + 1) it->isContext = false;
      }
      return;
    }
    out.push_back({std::string(), i + 1, std::string(lines[static_cast<size_t>(i)]), ctx_line});
    next = i + 1;
  };
  for (int64_t i = 0; i <= last; ++i) {
    if (base::Error err = ctx.Err()) return err;
    if (!match(lines[static_cast<size_t>(i)])) continue;
    for (int64_t j = std::max(i - std::min(before, i), next); j < i; ++j) add(j, true);
    add(i, false);
    int64_t end = after >= last - i ? last : i + after;
    for (int64_t j = std::max(i + 1, next); j <= end; ++j) add(j, true);
  }
  return out;
}

std::string formatGrepResults(const std::vector<grepResult>& results) {
  std::vector<grepResult> kept;
  std::map<std::string, size_t> seen;
  for (const grepResult& r : results) {
    std::string key = fmt::format("{}:{}", r.relPath, r.lineNum);
    auto [it, fresh] = seen.emplace(key, kept.size());
    if (fresh) {
      kept.push_back(r);
    } else if (!r.isContext) {
      kept[it->second].isContext = false;
    }
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('\n');
    const grepResult& r = kept[i];
    out += r.relPath;
    out += r.isContext ? '-' : ':';
    out += std::to_string(r.lineNum);
    out += r.isContext ? '-' : ':';
    out += r.content;
  }
  return out;
}

namespace {

struct Walker {
  const base::Context& ctx;
  const std::string& cwd;
  const GrepParams& p;
  const LineMatcher& match;
  const std::function<void(std::string_view)>& sink;
  bool any = false;

  void emit(const std::string& file) {
    base::Result<std::vector<grepResult>> found = grepFile(ctx, file, match, p.context_before, p.context_after);
    if (!found.ok() || found->empty()) return;
    std::string name = nameFor(cwd, file);
    for (grepResult& r : *found) r.relPath = name;
    if (any) sink("\n");
    sink(formatGrepResults(*found));
    any = true;
  }

  // Walks dir in lexical order; symbolic links are never followed.
  base::Error walk(const std::string& dir) {
    for (const DirEntry& e : readDirSorted(dir)) {
      if (base::Error err = ctx.Err()) return err;
      if (e.kind == DirEntry::Kind::kDir) {
        if (e.name[0] == '.') continue;
        if (base::Error err = walk(e.path)) return err;
        continue;
      }
      if (e.kind != DirEntry::Kind::kRegular || e.name[0] == '.') continue;
      if (!p.include.empty()) {
        base::Result<bool> m = base::Match(p.include, e.name);
        if (!m.ok() || !*m) continue;
      }
      emit(e.path);
    }
    return {};
  }
};

}  // namespace

base::Error grepFallback(const base::Context& ctx, const std::string& search_path, const std::string& cwd,
                         const std::vector<std::string>& targets, const GrepParams& p,
                         const std::function<void(std::string_view)>& sink) {
  base::Result<LineMatcher> match = buildMatcher(p);
  if (!match.ok()) return match.error();
  Walker w{ctx, cwd, p, *match, sink};
  if (!targets.empty() && targets.front() != search_path) {
    for (const std::string& t : targets) {
      if (base::Error err = ctx.Err()) return err;
      w.emit(t);
    }
    return {};
  }
  struct stat st;
  if (::stat(search_path.c_str(), &st) != 0) return PathError("stat", search_path, errno);
  if (!S_ISDIR(st.st_mode)) {
    base::Result<std::vector<grepResult>> found =
        grepFile(ctx, search_path, *match, p.context_before, p.context_after);
    if (!found.ok()) return found.error();
    std::string name = nameFor(cwd, search_path);
    for (grepResult& r : *found) r.relPath = name;
    sink(formatGrepResults(*found));
    return {};
  }
  base::Error err = w.walk(search_path);
  if (err && !base::Is(err, base::ErrCanceled) && !base::Is(err, base::ErrDeadlineExceeded)) return err;
  return {};
}

// ---------------------------------------------------------------------------
// The tool.

namespace {

constexpr char kGrepParameters[] =
    R"J({"type":"object","properties":{)J"
    R"J("pattern":{"type":"string","description":"Regex pattern to search for (e.g. 'handleCancel|CancelChat'). Set literal:true to match the pattern as plain text instead."},)J"
    R"J("path":{"type":"string","description":"File or directory to search in. Defaults to current directory."},)J"
    R"J("include":{"type":"string","description":"Glob pattern for file inclusion (e.g. '*.go', '*.ts')"},)J"
    R"J("literal":{"type":"boolean","description":"Treat pattern as literal text instead of a regex. Defaults to false."},)J"
    R"J("limit":{"type":"integer","description":"Maximum number of matches to return. Defaults to 100."},)J"
    R"J("case_sensitive":{"type":"boolean","description":"Case-sensitive search. Defaults to false (smart case)."},)J"
    R"J("context_before":{"type":"integer","description":"Number of lines to show before each match (-B). Useful for seeing context without a follow-up read."},)J"
    R"J("context_after":{"type":"integer","description":"Number of lines to show after each match (-A). Useful for seeing context without a follow-up read."}},)J"
    R"J("required":["pattern"]})J";

constexpr size_t kStderrKeep = 1 << 20;

struct RgRun {
  base::RunResult run;
  GrepCapper capper;
};

RgRun runRg(const base::Context& ctx, int rg, const std::string& cwd, std::vector<std::string> args, int64_t limit) {
  RgRun out{{}, GrepCapper(limit)};
  base::RunOptions opts;
  opts.exec_fd = rg;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back("rg");
  for (std::string& a : args) opts.argv.push_back(std::move(a));
  opts.dir = cwd;
  opts.stdout_opts.cap = 0;  // read as it streams, through the capper
  opts.stderr_opts.cap = kStderrKeep;
  opts.on_output = [&out](int stream, std::string_view chunk) {
    if (stream == 1) out.capper.Feed(chunk);
  };
  out.run = base::Run(ctx, opts);
  return out;
}

Result grepCall(const base::Context& call_ctx, const std::string& cwd, GrepIndex* index, const RgLocator& locate,
                const std::string& args) {
  GrepParams p;
  if (base::Error err = base::json::Unmarshal(args, p)) {
    return ErrorResult(fmt::format("invalid parameters: {}", err));
  }
  if (base::TrimSpace(p.pattern).empty()) return ErrorResult("pattern is required");
  auto [ctx, cancel] = base::WithTimeout(call_ctx, DefaultToolTimeout);
  CancelOnExit cancel_at_exit{cancel};

  std::string search_path = p.path.empty() ? cwd : resolvePath(cwd, p.path);
  if (!isConfined(cwd, search_path)) {
    return ErrorResult(
        "error: path escapes working directory; for Go dependencies, use shell with `go env GOMODCACHE` and "
        "inspect the resolved module path",
        "sandbox_escape");
  }
  std::vector<std::string> rg_args = buildGrepArgs(p);
  std::string backend = "direct";
  std::vector<std::string> targets = {search_path};
  if (index != nullptr && base::Clean(search_path) == base::Clean(cwd)) {
    auto [files, usable] = index->Candidates(ctx, p.pattern, p.literal, p.case_sensitive);
    if (usable) {
      targets = std::move(files);
      backend = "codesearch";
    }
  }
  const int64_t limit = p.limit <= 0 ? grepDefaultLimit : p.limit;

  base::Result<int> rg = locate();
  if (!rg.ok()) {
    GrepCapper capper(limit);
    base::Error err = grepFallback(ctx, search_path, cwd, targets, p, [&](std::string_view s) { capper.Feed(s); });
    if (err) return grepBackendResult("direct", ErrorResult(fmt::format("grep error: {}", err)));
    if (capper.total() == 0) return grepBackendResult("direct", Result{.content = "no matches found"});
    return grepBackendResult("direct", capper.Finish());
  }

  std::vector<std::string> full = rg_args;
  full.insert(full.end(), targets.begin(), targets.end());
  RgRun r = runRg(ctx, *rg, cwd, std::move(full), limit);
  if (backend == "codesearch" && r.run.err) {
    std::vector<std::string> direct = rg_args;
    direct.push_back(search_path);
    r = runRg(ctx, *rg, cwd, std::move(direct), limit);
    backend = "direct";
  }
  if (r.capper.total() > 0 || !r.run.err) return grepBackendResult(backend, r.capper.Finish());
  if (r.run.started && !r.run.ctx_err && r.run.status.signal == 0 && r.run.status.exit_code == 1) {
    return grepBackendResult(backend, Result{.content = "no matches found"});
  }
  std::string why = r.run.err_out.data.empty() ? r.run.err.message() : r.run.err_out.data;
  return grepBackendResult(backend, ErrorResult("grep error: " + why));
}

}  // namespace

Tool newGrepTool(const std::string& cwd, std::shared_ptr<GrepIndex> index, RgLocator locate) {
  // The same for every run.
  static const std::shared_ptr<const Schema> schema = std::make_shared<const Schema>(Schema{
      .name = "grep",
      .description = fmt::format(
          "Search file contents for a regex pattern using ripgrep (rg). Respects .gitignore. Returns matching lines "
          "with file paths and line numbers. Supports alternation (e.g. 'foo|bar') and full regex syntax. Use "
          "context_before/context_after to show surrounding lines. Output is capped at {} matches (adjustable via "
          "limit) and long lines are truncated to {} chars.",
          grepDefaultLimit, grepMaxLineChars),
      .parameters = kGrepParameters,
  });
  Tool t;
  t.schema = schema;
  t.execute = [cwd, index = std::move(index), locate = std::move(locate)](
                  const base::Context& ctx, const std::string& args, UIBridge&) -> base::Result<Result> {
    return grepCall(ctx, cwd, index.get(), locate, args);
  };
  return t;
}

Tool NewGrepTool(const std::string& cwd, const std::vector<std::shared_ptr<GrepIndex>>& indexes) {
  // Prepared while the run is set up (once per process), so that no search
  // pays for it; a failure moves every search to the built-in one.
  (void)rg::Program();
  return newGrepTool(cwd, indexes.empty() ? nullptr : indexes.front(), [] { return rg::Program(); });
}

}  // namespace vantry::toolkit
