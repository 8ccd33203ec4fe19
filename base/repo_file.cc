#include "base/repo_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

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

Result<std::vector<RepoDirEntry>> ReadRepoDir(const std::string& root, std::string_view rel) {
  const std::string shown = Join(root, rel);
  Result<UniqueFd> top = OpenDirectory(root);
  if (!top.ok()) return top.error();
  Result<UniqueFd> fd =
      OpenBeneath(top->get(), rel, {.flags = O_RDONLY | O_DIRECTORY, .links = Links::kNever}, "open", shown);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd->get()), &::closedir);
  if (!dir) return PathError("fdopendir", shown, errno);
  fd->release();  // owned by dir now

  std::vector<RepoDirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return PathError("readdirent", shown, errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since it was listed, as Go's lstat would find it.
        if (errno == ENOENT) continue;
        return PathError("lstat", Join(shown, name), errno);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const RepoDirEntry& a, const RepoDirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace base
