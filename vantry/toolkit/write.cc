#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"

namespace vantry::toolkit {
namespace {

struct WriteParams {
  std::string path;
  std::string content;
  bool overwrite = false;
};

base::Error FromJSON(const base::json::Value& v, WriteParams& p) {
  return base::json::DecodeObject(v, "WriteParams",
                                  {{"path", p.path}, {"content", p.content}, {"overwrite", p.overwrite}});
}

constexpr char kWriteParameters[] =
    R"J({"type":"object","properties":{)J"
    R"J("path":{"type":"string","description":"Absolute or relative file path to write"},)J"
    R"J("content":{"type":"string","description":"The full file content to write"},)J"
    R"J("overwrite":{"type":"boolean","description":"Allow overwriting an existing file. Defaults to false - the tool will error if the file already exists unless this is true."}},)J"
    R"J("required":["path","content"]})J";

Result writeFile(const std::string& cwd, MutationQueue* queue, ReadTracker* tracker, const std::string& args) {
  WriteParams p;
  if (base::Error err = base::json::Unmarshal(args, p)) {
    return ErrorResult(fmt::format("invalid parameters: {}", err));
  }
  const int64_t size = static_cast<int64_t>(p.content.size());
  if (size > maxWriteBytes) {
    return ErrorResult(fmt::format("content too large ({} > {})", FormatSize(size), FormatSize(maxWriteBytes)));
  }
  std::string resolved = resolvePath(cwd, p.path);
  std::optional<Confined> target = confine(cwd, resolved);
  if (!target) return ErrorResult("path escapes working directory");

  // An existing file keeps its permission bits; a new one gets 0644.
  mode_t mode = 0644;
  std::string old_content;
  base::Result<FileInfo> fi = statFile(*target, resolved);
  if (fi.ok() && fi->is_regular) {
    if (tracker != nullptr) {
      if (base::Error err = tracker->CheckRead(cwd, p.path)) return ErrorResult(err.message());
    }
    if (!p.overwrite) {
      return ErrorResult(fmt::format(
          "file {} already exists - set overwrite to true to replace it, or use the edit tool for partial changes",
          base::Quote(resolved)));
    }
    mode = fi->perm;
    base::Result<ReadOutcome> old = readRegularFile(*target, resolved, maxReadBytes);
    if (old.ok() && !old->too_large) old_content = std::move(old->data);
  }

  MutationQueue::Lease lease;
  if (queue != nullptr) lease = queue->Acquire(target->real);
  if (base::Error err = mkdirAll(*target, base::Dir(target->rel), 0755)) {
    return fileFailure("error creating directory", err);
  }
  if (base::Error err = writeFileAtomic(*target, p.content, mode)) return fileFailure("error writing file", err);
  Result r;
  r.content = fmt::format("wrote {} bytes to {}", size, resolved);
  r.details = DiffDetails{resolved, std::move(old_content), std::move(p.content)};
  return r;
}

}  // namespace

Tool NewWriteTool(const std::string& cwd, std::shared_ptr<MutationQueue> queue,
                  std::shared_ptr<ReadTracker> tracker) {
  // The same for every run.
  static const std::shared_ptr<const Schema> schema = std::make_shared<const Schema>(Schema{
      .name = "write",
      .description =
          "Create or overwrite a file with the given content. Creates parent directories as needed. Set overwrite to "
          "true to replace an existing file; otherwise the tool will refuse to overwrite.",
      .parameters = kWriteParameters,
  });
  Tool t;
  t.schema = schema;
  t.execute = [cwd, queue = std::move(queue), tracker = std::move(tracker)](
                  const base::Context&, const std::string& args, UIBridge&) -> base::Result<Result> {
    return writeFile(cwd, queue.get(), tracker.get(), args);
  };
  return t;
}

}  // namespace vantry::toolkit
