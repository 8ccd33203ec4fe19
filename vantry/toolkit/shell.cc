/*
 * Runs one bash command per tool call and turns its output, exit status and time-out into a
 * Result. The executor made by NewShellTool hands its arguments to runShell, which takes the
 * mutation queue's global lock, runs the child with a memory cap on each stream, and composes
 * stdout, a mark and stderr into one text. That text is cut to its tail, and only when something
 * was cut is the whole saved: by saveFullOutput while both streams are still in memory, otherwise
 * by saveSpilled from the spill files. The spill files must therefore outlive both the run and the
 * saving.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/duration.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"

namespace vantry::toolkit {

std::vector<std::string> shellCommand(const std::string& command) { return {"bash", "-c", command}; }

std::chrono::seconds shellTimeout(int64_t requested) {
  // Covers a call without a timeout, since the parameter starts at 0, as well as negative values.
  if (requested < 1) return defaultShellTimeout;
  // The cap is applied to the plain integer before it becomes a duration: 700 gives 600, and so
  // does INT64_MAX.
  return std::chrono::seconds(std::min<int64_t>(requested, maxShellTimeout.count()));
}

namespace {

// Appends the file at `from` to fd.
base::Error appendFile(int fd, const std::string& path, const std::string& from) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return PathError("open", from, errno);
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    // A signal that interrupts the read is no failure, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", from, errno);
    if (n == 0) return {};
    if (base::Error err = base::WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)), path)) return err;
  }
}

// A new "kivo-shell-*.log" file in the temporary directory.
base::Result<base::TempFile> createShellLog() {
  return base::CreateTemp(base::DefaultTempDir(), "kivo-shell-", ".log");
}

}  // namespace

base::Result<std::string> saveFullOutput(std::string_view output) {
  base::Result<base::TempFile> created = createShellLog();
  if (!created.ok()) return created.error();
  if (base::Error err = base::WriteAll(created->fd.get(), output, created->name)) {
    // A partly written log is closed and removed, so a caller never gets a path to incomplete
    // output.
    created->fd.reset();
    ::unlink(created->name.c_str());
    return err;
  }
  // The file stays on disk after the return; from here on it belongs to whoever reads the path.
  return created->name;
}

namespace {

struct ShellParams {
  std::string command;
  int64_t timeout = 0;
};

base::Error FromJSON(const base::json::Value& v, ShellParams& p) {
  return base::json::DecodeObject(v, "ShellParams", {{"command", p.command}, {"timeout", p.timeout}});
}

constexpr char kShellParameters[] =
    R"J({"type":"object","properties":{)J"
    R"J("command":{"type":"string","description":"The shell command to execute"},)J"
    R"J("timeout":{"type":"integer","description":"Timeout in seconds. Defaults to 120."}},)J"
    R"J("required":["command"]})J";

// Bytes of each output stream kept in memory; a longer stream goes whole to a
// "kivo-shell-*.log" file and only its tail stays in memory.
constexpr size_t kStreamMemory = 1 << 20;

// What stands between the two streams in the composed output: "[stderr]" on
// a line of its own, after a line break when stdout gave anything.
std::string stderrMark(bool after_stdout) {
  // The break is added even if stdout already ended its last line, so "a\n" and "b\n" compose to
  // "a\n\n[stderr]\nb\n".
  std::string mark = after_stdout ? "\n" : "";
  mark += "[stderr]\n";
  return mark;
}

// Counted from the chunks as they arrive, because the captured data of a long stream holds only
// its tail and can't give the true line total.
struct StreamCount {
  int64_t newlines = 0;
};

// A reserved "kivo-shell-*.log" name for a stream that may spill; removed
// unless kept.
struct SpillFile {
  std::string path;
  bool keep = false;
  SpillFile() {
    base::Result<base::TempFile> created = createShellLog();
    // If no file can be made, path stays empty and the destructor has nothing to remove.
    if (created.ok()) path = created->name;
  }
  ~SpillFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// The whole composed output as a saved file, when a stream outgrew memory.
std::optional<std::string> saveSpilled(const base::RunResult& run, SpillFile& out_spill, SpillFile& err_spill) {
  const base::CapturedOutput& so = run.out;
  const base::CapturedOutput& se = run.err_out;
  // A stream that overran memory without reaching its file has lost its beginning, so the whole
  // can't be rebuilt and no path is reported.
  if ((so.truncated && !so.spilled) || (se.truncated && !se.spilled)) return std::nullopt;
  std::string path;
  base::UniqueFd fd;
  base::Error err;
  if (so.truncated) {
    // The spill file already holds all of stdout, so it becomes the saved file: O_APPEND puts the
    // mark and stderr behind what is there. This avoids copying a stream that may be very large.
    path = out_spill.path;
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd) return std::nullopt;
  } else {
    base::Result<base::TempFile> created = createShellLog();
    if (!created.ok()) return std::nullopt;
    fd = std::move(created->fd);
    path = created->name;
    err = base::WriteAll(fd.get(), so.data, path);
  }
  if (!err && se.total > 0) {
    std::string mark = stderrMark(so.total > 0);
    err = base::WriteAll(fd.get(), mark, path);
    if (!err) {
      // A truncated stderr has to come from its own spill file, since memory holds only the tail.
      // That file is just read here and still goes away with err_spill.
      err = se.truncated ? appendFile(fd.get(), path, err_spill.path) : base::WriteAll(fd.get(), se.data, path);
    }
  }
  fd.reset();
  if (err) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  // Set only after every write succeeded; without it the destructor would delete the file whose
  // path is being returned. A file made by createShellLog above has no SpillFile owner and needs
  // no flag.
  if (so.truncated) out_spill.keep = true;
  return path;
}

Result runShell(const base::Context& ctx, const std::string& cwd, MutationQueue* queue, const std::string& args,
                UIBridge& bridge) {
  ShellParams p;
  if (base::Error err = base::json::Unmarshal(args, p)) {
    return ErrorResult(fmt::format("invalid parameters: {}", err));
  }
  std::string command(base::TrimSpace(p.command));
  if (command.empty()) return ErrorResult("command is required");
  const std::chrono::seconds timeout = shellTimeout(p.timeout);
  if (!cwd.empty()) {
    struct stat st;
    if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return ErrorResult(fmt::format("invalid cwd {}", base::Quote(cwd)));
    }
  }
  // Releases the lock on every return path. It is declared before the spill files, so it is
  // destroyed after them and their removal still happens under the lock. A null queue means no
  // locking.
  struct GlobalHold {
    MutationQueue* q;
    explicit GlobalHold(MutationQueue* q) : q(q) {
      if (q) q->GlobalLock();
    }
    ~GlobalHold() {
      if (q) q->GlobalUnlock();
    }
  } hold(queue);

  // The time limit starts only once the global lock is held, so waiting for other work does not
  // use up the command's time.
  auto [cmd_ctx, cancel] = base::WithTimeout(ctx, timeout);
  SpillFile out_spill, err_spill;
  StreamCount counts[2];
  base::RunOptions opts;
  opts.argv = shellCommand(command);
  opts.dir = cwd;
  opts.stdout_opts = {.cap = kStreamMemory, .keep_tail = true, .spill_path = out_spill.path};
  opts.stderr_opts = {.cap = kStreamMemory, .keep_tail = true, .spill_path = err_spill.path};
  opts.on_output = [&](int stream, std::string_view chunk) {
    // Each stream has its own counter, as the two may deliver chunks from different places at
    // once.
    counts[stream == 2 ? 1 : 0].newlines += std::count(chunk.begin(), chunk.end(), '\n');
    bridge.Log(chunk);
  };
  base::RunResult run = base::Run(cmd_ctx, opts);
  // Must be read before cancel(), which ends cmd_ctx itself and would make a finished command look
  // timed out.
  const bool ctx_ended = run.ctx_err || cmd_ctx.Err();
  cancel();

  const base::CapturedOutput& so = run.out;
  const base::CapturedOutput& se = run.err_out;
  const int64_t out_total = static_cast<int64_t>(so.total);
  const int64_t err_total = static_cast<int64_t>(se.total);
  const bool both_in_memory = !so.truncated && !se.truncated;

  // The composed output: stdout, then "[stderr]" and stderr when there is any.
  std::string sep;
  if (err_total > 0) sep = stderrMark(out_total > 0);
  // Size and newlines describe the whole output, not the part in memory. With 1073741824 bytes on
  // stdout and "tail\n" on stderr, the size is 1073741824 + 10 + 5 = 1073741839.
  int64_t size = out_total + (err_total > 0 ? static_cast<int64_t>(sep.size()) + err_total : 0);
  int64_t newlines = counts[0].newlines + (err_total > 0 ? std::count(sep.begin(), sep.end(), '\n') + counts[1].newlines : 0);
  std::string composed;  // whole when both_in_memory, else a suffix
  if (size == 0) {
    composed = "(no output)";
    // The placeholder counts as the output from here on, so a silent command reports 11 result
    // bytes.
    size = static_cast<int64_t>(composed.size());
    newlines = 0;
  } else if (se.truncated) {
    // A stderr that outgrew its 1 MiB cap fills the 51200-byte result by itself, so stdout and the
    // mark could not show anyway.
    composed = se.data;
  } else {
    composed = so.data + sep + se.data;
  }
  // The totals are passed in because composed may be just a suffix. Lines are newlines plus one,
  // so the output of "seq 1 3000" counts as 3001 lines.
  TruncationResult tr = truncateTailCounted(composed, size, newlines + 1, DefaultMaxLines, DefaultMaxBytes);
  std::string body = std::move(tr.content);
  if (tr.truncated) {
    std::optional<std::string> saved;
    if (both_in_memory) {
      base::Result<std::string> path = saveFullOutput(composed);
      if (path.ok()) saved = *path;
    } else {
      saved = saveSpilled(run, out_spill, err_spill);
    }
    // Failing to save is not an error of the call; the result merely lacks this notice.
    if (saved) body += "\n[full output saved to: " + *saved + "]";
  }

  Result r;
  r.truncated = tr.truncated;
  r.result_bytes = size;
  // Tested before the exit status, because a command killed at its time-out has also not
  // succeeded. Requiring run.err keeps a command that finished cleanly just as the limit passed
  // from being reported as a time-out.
  if (run.err && ctx_ended) {
    r.content = fmt::format("[timeout after: {}]\n{}", base::FormatDuration(timeout), body);
    r.is_error = true;
    r.error_kind = "timeout";
  } else if (run.started && !run.status.success()) {
    r.content = fmt::format("[exit code: {}]\n{}", run.status.exit_code, body);
    r.is_error = true;
    r.error_kind = "command_exit";
  } else if (run.err) {
    // Reached when the run failed without a time-out or a bad exit status; the collected body is
    // dropped and error_kind stays empty.
    return ErrorResult(fmt::format("error executing command: {}", run.err));
  } else {
    r.content = std::move(body);
  }
  return r;
}

}  // namespace

Tool NewShellTool(const std::string& cwd, std::shared_ptr<MutationQueue> queue) {
  // The same for every run.
  static const std::shared_ptr<const Schema> schema = std::make_shared<const Schema>(Schema{
      .name = "shell",
      .description = fmt::format(
          "Execute a shell command. Uses PowerShell on Windows, bash on Linux/macOS. Returns stdout and stderr, "
          "truncated to the last {} lines or {} (whichever is hit first); when truncated, the full output is saved to "
          "a temp file whose path is included in the notice. Use for builds, tests, git, and other commands - prefer "
          "the dedicated grep, find, and read tools for searching and reading files.",
          DefaultMaxLines, FormatSize(DefaultMaxBytes)),
      .parameters = kShellParameters,
  });
  Tool t;
  t.schema = schema;
  // The closure shares ownership of the queue, so copies of the tool keep it alive. Failures of
  // the command come back as a Result with is_error set, not as an error of the executor.
  t.execute = [cwd, queue = std::move(queue)](const base::Context& ctx, const std::string& args,
                                                UIBridge& bridge) -> base::Result<Result> {
    return runShell(ctx, cwd, queue.get(), args, bridge);
  };
  return t;
}

}  // namespace vantry::toolkit
