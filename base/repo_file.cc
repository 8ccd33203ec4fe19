#include "base/repo_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"

namespace base {

namespace {

Error Unreadable(const Error& cause) {
  return Error::Wrapping(cause.message(), {cause, Error(ErrUnreadableRepoFile)});
}

// What may be read of a file whose status is st; success for a regular file
// within the limit.
Error CheckFile(const struct stat& st, int64_t size, int64_t max_bytes, const std::string& shown) {
  if (S_ISDIR(st.st_mode)) return Unreadable(PathError("read", shown, EISDIR));
  if (!S_ISREG(st.st_mode)) return Unreadable(Error::New(fmt::format("read {}: not a regular file", shown)));
  if (size > max_bytes) {
    return Unreadable(Error::New(fmt::format("read {}: file exceeds the limit of {} bytes", shown, max_bytes)));
  }
  return {};
}

}  // namespace

Result<std::string> ReadRepoFile(const Context& ctx, const std::string& root, std::string_view rel,
                                 int64_t max_bytes) {
  if (Error err = ctx.Err()) return err;
  const std::string shown = Join(root, rel);
  auto failed = [](const Error& err) { return Is(err, ErrNotExist) ? err : Unreadable(err); };

  Result<UniqueFd> dir = OpenDirectory(root);
  if (!dir.ok()) return failed(dir.error());
  // Looked at before it is opened for reading, so that a FIFO or a device is
  // never opened; the second open is checked again for a swap in between.
  Result<UniqueFd> found = OpenBeneath(dir->get(), rel, {.flags = O_PATH, .links = Links::kNever}, "open", shown);
  if (!found.ok()) return failed(found.error());
  struct stat st;
  if (::fstat(found->get(), &st) != 0) return Unreadable(PathError("stat", shown, errno));
  if (Error err = CheckFile(st, st.st_size, max_bytes, shown)) return err;

  Result<UniqueFd> file = OpenBeneath(
      dir->get(), rel, {.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY, .links = Links::kNever}, "open", shown);
  if (!file.ok()) return failed(file.error());
  if (::fstat(file->get(), &st) != 0) return Unreadable(PathError("stat", shown, errno));
  if (Error err = CheckFile(st, st.st_size, max_bytes, shown)) return err;
  Result<std::string> text = ReadUpTo(ctx, file->get(), max_bytes, shown);
  if (!text.ok()) return ctx.Err() ? text.error() : Unreadable(text.error());
  // The file may have grown since it was looked at.
  if (Error err = CheckFile(st, static_cast<int64_t>(text->size()), max_bytes, shown)) return err;
  return text;
}

}  // namespace base
