/*
 * Turns JSON arguments into a line range of one text file under a working directory. The path is
 * read through the workspace check first; then the text is indexed by line, the range cut out and
 * its head kept within the output caps. Whatever is left out is announced in a note naming the
 * offset to continue from. The read tracker is shared with the other tools, which refuse to
 * replace a file not marked in it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"

namespace vantry::toolkit {
namespace {

struct ReadParams {
  std::string path;
  std::string file;
  int64_t offset = 0;
  int64_t limit = 0;
  bool full = false;
};

base::Error FromJSON(const base::json::Value& v, ReadParams& p) {
  return base::json::DecodeObject(v, "ReadParams",
                                  {{"path", p.path},
                                   {"file", p.file},
                                   {"offset", p.offset},
                                   {"limit", p.limit},
                                   {"full", p.full}});
}

constexpr char kReadParameters[] =
    R"J({"type":"object","properties":{)J"
    R"J("path":{"type":"string","description":"Absolute or relative file path to read"},)J"
    R"J("file":{"type":"string","description":"Compatibility alias for path. Prefer path."},)J"
    R"J("offset":{"type":"integer","description":"Start reading from this line number (1-based). Defaults to 1."},)J"
    R"J("limit":{"type":"integer","description":"Maximum number of lines to read. Defaults to 400 unless full is true."},)J"
    R"J("full":{"type":"boolean","description":"Return the whole file up to the global safety cap. Defaults to false."}}})J";

Result readFile(const std::string& cwd, ReadTracker* tracker, const std::string& args) {
  ReadParams p;
  if (base::Error err = base::json::Unmarshal(args, p)) {
    return ErrorResult(fmt::format("invalid parameters: {}", err));
  }
  if (p.offset < 0) return ErrorResult("offset must be >= 0");
  if (p.limit < 0) return ErrorResult("limit must be >= 0");
  std::string path = p.path;
  // The alias counts only when path is blank; trimming serves the test alone, and the text goes on
  // as given.
  if (base::TrimSpace(path).empty()) path = p.file;
  if (base::TrimSpace(path).empty()) {
    return ErrorResult("path is required (file is accepted as an alias)", "invalid_arguments");
  }
  int64_t limit = p.limit;
  // With full set, 0 stays and means no line limit; a limit given explicitly still applies.
  if (limit == 0 && !p.full) limit = DefaultReadLines;

  base::Result<std::string> data = ReadWorkspaceFile(cwd, resolvePath(cwd, path));
  if (!data.ok()) {
    if (base::Is(data.error(), ErrPathEscapes)) {
      return ErrorResult(
          "path escapes working directory; for Go dependencies, use shell with `go env GOMODCACHE` and inspect the "
          "resolved module path",
          "sandbox_escape");
    }
    return ErrorResult(data.error().message());
  }
  // Marked before the checks below, so a binary file or an offset past the end still counts as
  // read, while a failed read does not.
  if (tracker != nullptr) tracker->MarkRead(cwd, path);
  const std::string& text = *data;
  if (!base::ValidUTF8(text)) return ErrorResult("file appears to be binary");

  // Line i (from 1) spans [starts[i-1], end of line); an empty file has one line.
  std::vector<size_t> starts{0};
  // A final line feed opens one more, empty line: "a\nb\nc\n" gives starts 0, 2, 4, 6 and a total
  // of 4.
  for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) starts.push_back(i + 1);
  const int64_t total = static_cast<int64_t>(starts.size());
  auto lineEnd = [&](int64_t line) {  // exclusive, without the line feed
    return line < total ? starts[static_cast<size_t>(line)] - 1 : text.size();
  };

  int64_t first = std::max<int64_t>(p.offset, 1);
  if (first > total) {
    return ErrorResult(fmt::format("offset {} exceeds file length ({} lines)", first, total));
  }
  int64_t last = total;
  // Comparing with total - first keeps first + limit from overflowing: offset 999 of 1000 lines
  // with the largest int64 limit leaves last at 1000.
  if (limit >= 1 && limit <= total - first) last = first + limit - 1;

  // A view into the text held by data, so nothing is copied yet. The line feed after the last
  // selected line is left out.
  std::string_view selected =
      std::string_view(text).substr(starts[static_cast<size_t>(first - 1)],
                                    lineEnd(last) - starts[static_cast<size_t>(first - 1)]);
  TruncationResult tr = TruncateHeadRaw(selected, DefaultMaxLines, DefaultMaxBytes);

  Result r;
  // Not even the first line fits the byte cap, so no other offset would help; 60000 bytes on one
  // line against 51200 ends here.
  if (tr.truncated && tr.output_lines == 0) {
    int64_t len = static_cast<int64_t>(lineEnd(first) - starts[static_cast<size_t>(first - 1)]);
    r.content = fmt::format("[line {} is {}, exceeding the {} output limit. Use shell: sed -n '{}p' {} | head -c {}]",
                            first, FormatSize(len), FormatSize(DefaultMaxBytes), first, path, DefaultMaxBytes);
  } else if (tr.truncated) {
    // Tested before the limit case because the caps may stop earlier than last: 2000 lines with a
    // final line feed, read in full, show 1-2000 of 2001 and continue at 2001.
    int64_t shown_last = first + tr.output_lines - 1;
    r.content = fmt::format("{}\n\n[showing lines {}-{} of {}. Use offset={} to continue.]", tr.content, first,
                            shown_last, total, shown_last + 1);
  } else if (last < total) {
    r.content = fmt::format("{}\n\n[{} more lines in file. Use offset={} to continue.]", tr.content, total - last,
                            last + 1);
  } else {
    r.content = std::move(tr.content);
  }
  r.truncated = last < total || tr.truncated;
  // Size of the requested range before the caps, without the note.
  r.result_bytes = static_cast<int64_t>(selected.size());
  return r;
}

}  // namespace

Tool NewReadTool(const std::string& cwd, std::shared_ptr<ReadTracker> tracker) {
  // The same for every run.
  static const std::shared_ptr<const Schema> schema = std::make_shared<const Schema>(Schema{
      .name = "read",
      .description = fmt::format(
          "Read file contents. Omitted limits return at most {} lines; set full:true only when the complete file is "
          "genuinely needed. Output is always capped at {} lines or {} and includes a continuation offset.",
          DefaultReadLines, DefaultMaxLines, FormatSize(DefaultMaxBytes)),
      .parameters = kReadParameters,
  });
  Tool t;
  t.schema = schema;
  // The closure holds its own copy of cwd and a share of the tracker, so both last as long as the
  // tool. Failures come back as error results inside a successful base::Result.
  t.execute = [cwd, tracker = std::move(tracker)](const base::Context&, const std::string& args,
                                                  UIBridge&) -> base::Result<Result> {
    return readFile(cwd, tracker.get(), args);
  };
  return t;
}

}  // namespace vantry::toolkit
