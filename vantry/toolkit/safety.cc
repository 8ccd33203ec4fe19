/*
 * Confines file access to a working directory, orders the changes made there and cuts long texts
 * to size. A path goes through resolvePath and then confine, which resolves links on both sides
 * and yields the root, the real path and the path between them. The file functions open that
 * relative path again below a descriptor of the root, so a directory swapped after the check is
 * still caught at the open. MutationQueue and ReadTracker hold the only state that outlasts a
 * call, each behind its own mutex. The whole-text truncation functions count their text and hand
 * it to counted forms, which also work from just a prefix or suffix plus the totals.
 */
#include "vantry/toolkit/safety.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <random>

#include "base/beneath.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "vantry/toolkit/toolkit_internal.h"

namespace vantry::toolkit {

namespace {

std::string currentDir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

// Go's filepath.Abs.
std::optional<std::string> absPath(const std::string& p) {
  if (base::IsAbs(p)) return base::Clean(p);
  std::string wd = currentDir();
  if (wd.empty()) return std::nullopt;
  return base::Join(wd, p);
}

// The file a descriptor holds, read to its end (never more than max+1 bytes).
base::Result<ReadOutcome> readOpened(int fd, const std::string& shown, int64_t max) {
  struct stat st;
  // The type is taken from the descriptor and not from the path, so it describes the very file
  // that is read below.
  if (::fstat(fd, &st) != 0) return PathError("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return base::Error(ErrNotRegular);
  base::Result<std::string> data = base::ReadUpTo(base::Context::Background(), fd, max, shown);
  if (!data.ok()) return data.error();
  ReadOutcome out;
  out.data = std::move(*data);
  const auto got = static_cast<int64_t>(out.data.size());
  // One byte beyond max is the sign that there was more: with max 10, a result of 11 bytes means
  // too large, while exactly 10 bytes are the whole file.
  out.too_large = got > max;
  // The read stopped early, so the size comes from fstat, but is never less than the bytes seen:
  // the file may have grown since, or report 0 as many files in /proc do.
  out.size = out.too_large ? std::max<int64_t>(static_cast<int64_t>(st.st_size), got) : got;
  return out;
}

// A name holding a NUL byte cannot reach the system, which would read it
// only up to the NUL: it fails as the system fails it.
bool hasNul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// Opens `rel` below the confined target's working directory.
base::Result<base::UniqueFd> openBelowRoot(const Confined& c, const std::string& rel, int flags,
                                           std::string_view op, const std::string& shown) {
  if (hasNul(rel)) return PathError(op, shown, EINVAL);
  base::Result<base::UniqueFd> root = base::OpenDirectory(c.root);
  if (!root.ok()) return root.error();
  return base::OpenBeneath(root->get(), rel, {.flags = flags}, op, shown);
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths.

std::string resolvePath(const std::string& cwd, const std::string& path) {
  std::string_view p = path;
  // Just one "@" goes, so "@@x" keeps its second one. It goes before the test for "/", which makes
  // "@/abs" an absolute path.
  if (!p.empty() && p[0] == '@') p.remove_prefix(1);
  if (!p.empty() && p[0] == '/') return base::Clean(p);
  return base::Clean(base::Join(cwd, std::string(p)));
}

// Resolves links as far as the path exists and takes the rest as written, so that a file yet to be
// created has a real path too. The walk starts at "/", so path must be absolute. A link's target
// is pushed on top of the components still to walk: with /w/inner pointing to "sub", the path
// /w/inner/f walks w and inner, then sub, then f, and ends as /w/sub/f.
base::Result<std::string> realPathLoose(const std::string& path) {
  // Components still to walk, the next one last.
  std::vector<std::string> todo;
  // Drops the empty pieces between slashes and stores the others in reverse, so that the first is
  // popped first: "a//b" pushes b, then a.
  auto push = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) parts.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
  };
  push(path);
  std::string cur = "/";
  // Components taken as written below the last one that exists. A ".." that
  // climbs back out of them returns to existing ground, where links are
  // followed again: "nope/../link" must lead where link leads, since the
  // missing directory may be created on the way.
  int missing = 0;
  int links = 0;
  while (!todo.empty()) {
    std::string comp = std::move(todo.back());
    todo.pop_back();
    if (comp == ".") continue;
    if (comp == "..") {
      // cur has its links resolved already, so this climbs to the real parent, as the kernel
      // would, and not to the directory that held a link.
      cur = base::Dir(cur);
      if (missing > 0) --missing;
      continue;
    }
    std::string next = cur == "/" ? "/" + comp : cur + "/" + comp;
    // Nothing can exist below a missing name, so there is no lstat. The count tells how many ".."
    // lead back to existing ground: x/y/../.. with x missing gives 1, 2, 1, 0.
    if (missing > 0) {
      ++missing;
      cur = std::move(next);
      continue;
    }
    if (hasNul(comp)) {  // no such name can exist
      missing = 1;
      cur = std::move(next);
      continue;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      int e = errno;
      // What cannot be reached cannot lead anywhere either: it is taken as written.
      if (e != ENOENT && e != ENOTDIR && e != EACCES && e != ENAMETOOLONG) return PathError("lstat", next, e);
      missing = 1;
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    // Counted over the whole walk, so a link that points to itself ends here at the 256th step
    // instead of looping forever.
    if (++links > 255) return PathError("lstat", path, ELOOP);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return PathError("readlink", next, errno);
    std::string_view target(buf, static_cast<size_t>(n));
    // An absolute target starts over from the root. A relative one goes on from cur, which is
    // still the directory holding the link because next was not taken over.
    if (!target.empty() && target[0] == '/') cur = "/";
    push(target);
  }
  return cur;
}

// Every failure gives nullopt, so a path that cannot be resolved counts as outside. Both sides are
// resolved, since a base reached through a link would otherwise not match its own files. An empty
// base stands for "/".
std::optional<Confined> confine(const std::string& base, const std::string& target) {
  std::optional<std::string> abs_base = base.empty() ? std::optional<std::string>("/") : absPath(base);
  std::optional<std::string> abs_target = absPath(target);
  if (!abs_base || !abs_target) return std::nullopt;
  base::Result<std::string> real_base = realPathLoose(*abs_base);
  base::Result<std::string> real_target = realPathLoose(*abs_target);
  if (!real_base.ok() || !real_target.ok()) return std::nullopt;
  base::Result<std::string> rel = base::Rel(*real_base, *real_target);
  // A test of the prefix, so a name directly below the base that begins with two dots is refused
  // as well: for base /w, "/w/..data" gives nullopt while "/w/a/..data" passes.
  if (!rel.ok() || rel->starts_with("..")) return std::nullopt;
  return Confined{std::move(*real_base), std::move(*real_target), std::move(*rel)};
}

bool isConfined(const std::string& base, const std::string& target) { return confine(base, target).has_value(); }

std::optional<std::string> ConfinedRelative(const std::string& cwd, const std::string& path) {
  std::optional<Confined> c = confine(cwd, resolvePath(cwd, path));
  if (!c) return std::nullopt;
  return c->rel;
}

// ---------------------------------------------------------------------------
// Files.

base::Error mkdirAll(const Confined& c, const std::string& rel_dir, mode_t mode) {
  if (rel_dir == ".") return {};
  if (hasNul(rel_dir)) return PathError("mkdir", base::Join(c.root, rel_dir), EINVAL);
  base::Result<base::UniqueFd> root = base::OpenDirectory(c.root);
  if (!root.ok()) return root.error();
  base::UniqueFd parent;  // the directory found or made last; the root before the first
  std::string prefix;
  for (const std::string& name : base::Split(rel_dir, "/")) {
    prefix = prefix.empty() ? name : prefix + "/" + name;
    const std::string shown = base::Join(c.root, prefix);
    const base::BeneathOptions dir_opts{.flags = O_PATH | O_DIRECTORY};
    // Each prefix is opened anew from the root descriptor, so an escape is judged against the root
    // and not against the directory before: "a/b/c" opens a, then a/b, then a/b/c.
    auto dir = base::OpenBeneath(root->get(), prefix, dir_opts, "mkdir", shown);
    if (!dir.ok() && base::Is(dir.error(), base::ErrNotExist)) {
      // One name below a confined descriptor: mkdirat never follows a link there.
      if (::mkdirat(parent ? parent.get() : root->get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return PathError("mkdir", shown, errno);
      }
      // Opened again after EEXIST too: someone else may have made the name in between, and what
      // stands there must pass the same check before the next name is made in it.
      dir = base::OpenBeneath(root->get(), prefix, dir_opts, "mkdir", shown);
    }
    if (!dir.ok()) return dir.error();
    parent = std::move(*dir);
  }
  return {};
}

// Makes the missing directories, opens the parent below the root and has the last name written
// relative to that descriptor. The mode is for the file; directories made on the way ask for 0755,
// less the umask.
base::Error writeFileAtomic(const Confined& c, std::string_view data, mode_t mode) {
  // The working directory itself cannot be replaced from inside it.
  if (c.rel == ".") return PathError("open", c.real, EISDIR);
  // Tested before mkdirAll, so that a name the system cannot take leaves no new directories
  // behind.
  if (hasNul(c.rel)) return PathError("open", c.real, EINVAL);
  const std::string rel_dir = base::Dir(c.rel);
  const std::string dir = base::Dir(c.real);
  if (base::Error err = mkdirAll(c, rel_dir, 0755)) return err;
  auto parent = openBelowRoot(c, rel_dir, O_PATH | O_DIRECTORY, "open", dir);
  if (!parent.ok()) return parent.error();
  return base::WriteFileAtomicAt(parent->get(), dir, base::Base(c.rel), data, mode);
}

base::Result<FileInfo> statFile(const Confined& c, const std::string& shown) {
  // O_PATH needs no read permission on the file and does not open a device or FIFO for use, so
  // asking has no side effects. A missing file comes back as this error, not as a FileInfo with
  // exists false.
  auto fd = openBelowRoot(c, c.rel, O_PATH, "stat", shown);
  if (!fd.ok()) return fd.error();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return PathError("stat", shown, errno);
  FileInfo fi;
  fi.exists = true;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.perm = st.st_mode & 0777;
  return fi;
}

base::Result<ReadOutcome> readRegularFile(const Confined& c, const std::string& shown, int64_t max) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. readOpened then refuses both as not regular.
  auto fd = openBelowRoot(c, c.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, "open", shown);
  if (!fd.ok()) return fd.error();
  return readOpened(fd->get(), shown, max);
}

// Same limit and refusals as the confined form, but path is opened as given, with no confinement.
base::Result<ReadOutcome> readRegularFile(const std::string& path, int64_t max) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return PathError("open", path, errno);
  return readOpened(fd.get(), path, max);
}

Result fileFailure(std::string_view what, const base::Error& err) {
  // An escape found at the open gives the same bare text as one found by confine, so the message
  // does not depend on which of the two noticed it.
  if (base::Is(err, base::ErrEscapes)) return ErrorResult(ErrPathEscapes.text);
  return ErrorResult(fmt::format("{}: {}", what, err));
}

base::Result<std::string> ReadWorkspaceFile(const std::string& cwd, const std::string& target) {
  std::optional<Confined> c = confine(cwd, target);
  if (!c) return base::Error(ErrPathEscapes);
  // Asking first gives directories and oversized files their own messages without reading them.
  // The file may change before the read, so the read tests type and size again.
  base::Result<FileInfo> fi = statFile(*c, target);
  auto failed = [](std::string_view what, const base::Error& err) -> base::Error {
    if (base::Is(err, base::ErrEscapes)) return base::Error(ErrPathEscapes);
    return base::Errorf("{}: {}", what, base::W{err});
  };
  if (!fi.ok()) return failed("error stating file", fi.error());
  if (fi->is_dir) return base::Error::New("path is a directory, not a file");
  if (!fi->is_regular) return base::Error(ErrNotRegular);
  auto tooLarge = [](int64_t size) {
    return base::Error::New(fmt::format("file too large ({} > {})", FormatSize(size), FormatSize(maxReadBytes)));
  };
  if (fi->size > maxReadBytes) return tooLarge(fi->size);
  base::Result<ReadOutcome> data = readRegularFile(*c, target, maxReadBytes);
  if (!data.ok()) {
    // Passed on without a prefix, to match the answer given above when the stat already shows it.
    if (base::Is(data.error(), ErrNotRegular)) return data.error();
    return failed("error reading file", data.error());
  }
  if (data->too_large) return tooLarge(data->size);
  return std::move(data->data);
}

// Lists one directory in byte order of the names, since readdir promises no order. A directory
// that cannot be opened gives an empty list, just as an empty one does.
std::vector<DirEntry> readDirSorted(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry entry{std::string(n), dir == "/" ? "/" + std::string(n) : dir + "/" + std::string(n),
                   DirEntry::Kind::kOther};
    unsigned char type = e->d_type;
    // Some file systems do not report a type. lstat then decides without following links, and an
    // entry that has vanished meanwhile is left out. DT_LNK here stands for whatever is neither
    // directory nor regular file; it leaves the kind at kOther.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(entry.path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) entry.kind = DirEntry::Kind::kDir;
    if (type == DT_REG) entry.kind = DirEntry::Kind::kRegular;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// ---------------------------------------------------------------------------
// Mutation queue and read tracker.

MutationQueue::Lease& MutationQueue::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // What this lease held must be let go before its fields are overwritten, or that path would
    // stay locked for good. The self test keeps a move onto itself from dropping the lock.
    Release();
    q_ = std::exchange(o.q_, nullptr);
    path_ = std::move(o.path_);
  }
  return *this;
}

void MutationQueue::Lease::Release() {
  if (q_ == nullptr) return;
  // The pointer is cleared first, so a second Release, or the destructor after one, does nothing.
  // The mutexes must be unlocked by the thread that locked them, so a lease has to end on the
  // thread that acquired it.
  std::exchange(q_, nullptr)->release(path_);
}

// Blocks until the path is free. A thread must not ask for a path it already holds, since it would
// wait for itself.
MutationQueue::Lease MutationQueue::Acquire(const std::string& path) {
  global_mu_.lock_shared();
  mutexEntry* e;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[path];
    if (!slot) slot = std::make_unique<mutexEntry>();
    // Counted before the wait and under mu_, so that a holder releasing meanwhile sees the waiter
    // and keeps the entry alive.
    slot->holders++;
    e = slot.get();
  }
  // Locked after mu_ is let go: release needs mu_ to unlock this entry, so waiting here with mu_
  // held would stop everyone.
  e->mu.lock();
  return Lease(this, path);
}

void MutationQueue::release(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    auto it = locks_.find(path);
    // Unlocked before the count drops, because the erase destroys the mutex and it must not be
    // held then. With one holder and one waiter the count goes from 2 to 1 and the entry stays for
    // the waiter.
    it->second->mu.unlock();
    if (--it->second->holders == 0) locks_.erase(it);
  }
  global_mu_.unlock_shared();
}

std::size_t MutationQueue::PathsInUse() const {
  std::lock_guard lock(mu_);
  return locks_.size();
}

std::shared_ptr<MutationQueue> NewMutationQueue() { return std::make_shared<MutationQueue>(); }

// The key is the path as resolvePath gives it, with no links followed: under /w, "x", "./x" and
// "@x" all mark /w/x, whereas a link and its target are two keys.
void ReadTracker::MarkRead(const std::string& cwd, const std::string& path) {
  std::string resolved = resolvePath(cwd, path);
  std::lock_guard lock(mu_);
  reads_[resolved] = true;
}

base::Error ReadTracker::CheckRead(const std::string& cwd, const std::string& path) const {
  std::string resolved = resolvePath(cwd, path);
  {
    std::lock_guard lock(mu_);
    auto it = reads_.find(resolved);
    if (it != reads_.end() && it->second) return {};
  }
  // For the message only: the path is shown relative to cwd where that can be worked out, else in
  // full.
  base::Result<std::string> rel = base::Rel(cwd, resolved);
  std::string shown = rel.ok() ? *rel : resolved;
  return base::Error::New(fmt::format(
      "file {} has not been read in this session - use the read tool first to read the file before "
      "writing or editing it",
      base::Quote(shown)));
}

std::shared_ptr<ReadTracker> NewReadTracker() { return std::make_shared<ReadTracker>(); }

// ---------------------------------------------------------------------------
// Truncation.

int64_t countLines(std::string_view text) {
  if (text.empty()) return 0;
  // The piece behind a final line feed is a line too, though empty: "a\nb\n" counts as 3.
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Works from the start of a text and the totals of the whole, so a stream need not keep
// everything. If the totals are within both limits, prefix must hold the whole text. Otherwise it
// must hold at least max_bytes + 1 bytes, or all there is: with fewer, a line cut off at its end
// would pass for a whole one that fits.
TruncationResult truncateHeadCounted(std::string_view prefix, int64_t total_size, int64_t total_lines,
                                     int64_t max_lines, int64_t max_bytes) {
  TruncationResult r;
  r.original_size = total_size;
  r.original_line = total_lines;
  if (total_size <= max_bytes && total_lines <= max_lines) {
    r.content = std::string(prefix.substr(0, static_cast<size_t>(total_size)));
    r.output_lines = total_lines;
    return r;
  }
  size_t pos = 0;
  int64_t taken = 0;
  int64_t idx = 0;
  while (idx < total_lines && pos <= prefix.size()) {
    size_t nl = prefix.find('\n', pos);
    size_t end = nl == std::string_view::npos ? prefix.size() : nl + 1;
    int64_t len = static_cast<int64_t>(end - pos);
    // len includes the line feed. For "aaaa\nbb" and 6 bytes the first line takes 5 and the second
    // would make 7, so one line is kept.
    if (idx >= max_lines || taken + len > max_bytes) break;
    taken += len;
    ++idx;
    pos = end;
    if (nl == std::string_view::npos) break;
  }
  r.truncated = true;
  std::string_view kept = prefix.substr(0, static_cast<size_t>(taken));
  // The last kept line loses its line feed, which did count against max_bytes: "a\nb\n" cut to 2
  // lines becomes "a\nb".
  if (!kept.empty() && kept.back() == '\n') kept.remove_suffix(1);
  r.content = std::string(kept);
  r.output_lines = idx;
  return r;
}

void appendHeadNotice(TruncationResult& r) {
  if (!r.truncated) return;
  // The size is read before anything is appended, so it is that of the kept text without the
  // notice.
  r.content += fmt::format("\n\n[truncated: showing {}/{} lines, {}/{}]", r.output_lines, r.original_line,
                           FormatSize(static_cast<int64_t>(r.content.size())), FormatSize(r.original_size));
}

TruncationResult TruncateHeadRaw(std::string_view text, int64_t max_lines, int64_t max_bytes) {
  return truncateHeadCounted(text, static_cast<int64_t>(text.size()), countLines(text), max_lines, max_bytes);
}

TruncationResult TruncateHead(std::string_view text, int64_t max_lines, int64_t max_bytes) {
  TruncationResult r = TruncateHeadRaw(text, max_lines, max_bytes);
  appendHeadNotice(r);
  return r;
}

// The mirror of truncateHeadCounted, with the same demand on suffix: the whole text if it fits,
// else at least its last max_bytes + 1 bytes. A final line feed leaves an empty last piece that
// uses up a line: "l1\nl2\n" cut to 2 lines keeps "l2\n".
TruncationResult truncateTailCounted(std::string_view suffix, int64_t total_size, int64_t total_lines,
                                     int64_t max_lines, int64_t max_bytes) {
  TruncationResult r;
  r.original_size = total_size;
  r.original_line = total_lines;
  if (total_size <= max_bytes && total_lines <= max_lines) {
    r.content = std::string(suffix.substr(suffix.size() - static_cast<size_t>(total_size)));
    r.output_lines = total_lines;
    return r;
  }
  // Walk the pieces from the end; `start` is where the kept text begins.
  size_t start = suffix.size();
  int64_t lines = 0;
  int64_t bytes = 0;
  size_t end = suffix.size();  // end of the current piece
  bool last = true;
  while (true) {
    if (lines >= max_lines) break;
    // The search starts before end, which is itself a line feed from the second round on. At 0 the
    // subtraction would wrap round, so that case is taken apart.
    size_t nl = end == 0 ? std::string_view::npos : suffix.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    // Each piece but the last also pays for the line feed that joins it to the one after, so bytes
    // stays equal to suffix.size() - start.
    int64_t need = static_cast<int64_t>(end - begin) + (last ? 0 : 1);
    if (bytes + need > max_bytes) break;
    bytes += need;
    ++lines;
    start = begin;
    last = false;
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  r.truncated = true;
  r.output_lines = lines;
  std::string_view kept = lines == 0 ? std::string_view() : suffix.substr(start);
  // The size shown is that of the kept text. The notice does not count against max_bytes, so a cut
  // result can be longer than the limit.
  r.content = fmt::format("[truncated: showing last {}/{} lines, {}/{}]\n\n", lines, total_lines,
                          FormatSize(static_cast<int64_t>(kept.size())), FormatSize(total_size));
  r.content += kept;
  return r;
}

TruncationResult TruncateTail(std::string_view text, int64_t max_lines, int64_t max_bytes) {
  return truncateTailCounted(text, static_cast<int64_t>(text.size()), countLines(text), max_lines, max_bytes);
}

// The unit is chosen before rounding, so 1048575 gives "1024.0KB" and not "1.0MB".
std::string FormatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f}KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace vantry::toolkit
