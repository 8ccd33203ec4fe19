// Services the workspace tools share: the mutation queue that orders calls
// changing the workspace, the read tracker behind "read before you write",
// head and tail truncation with their notices, size texts, and the confined
// reading of a workspace file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vantry::toolkit {

// Orders workspace mutations: writes and edits of different paths run side by
// side, of one path one after another; a shell command (GlobalLock) waits for
// them all and holds off new ones. Thread-safe.
class MutationQueue {
 public:
  void GlobalLock() { global_mu_.lock(); }
  void GlobalUnlock() { global_mu_.unlock(); }

  // Holds one path (and the global lock shared) until destroyed or Release()d.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : q_(std::exchange(o.q_, nullptr)), path_(std::move(o.path_)) {}
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }
    void Release();

   private:
    friend class MutationQueue;
    Lease(MutationQueue* q, std::string path) : q_(q), path_(std::move(path)) {}
    MutationQueue* q_ = nullptr;
    std::string path_;
  };

  // Takes the global lock shared, then the path's own mutex. The queue must
  // outlive the lease.
  [[nodiscard]] Lease Acquire(const std::string& path);

  // Paths held or awaited (for tests).
  std::size_t PathsInUse() const;

 private:
  struct mutexEntry {
    std::mutex mu;
    int holders = 0;
  };
  void release(const std::string& path);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<mutexEntry>> locks_;
  std::shared_mutex global_mu_;
};

std::shared_ptr<MutationQueue> NewMutationQueue();

// The files read in one run, by resolved path. Marks never expire. Thread-safe.
class ReadTracker {
 public:
  void MarkRead(const std::string& cwd, const std::string& path);
  // Success when read; else "file %q has not been read in this session - use
  // the read tool first to read the file before writing or editing it".
  base::Error CheckRead(const std::string& cwd, const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> reads_;
};

std::shared_ptr<ReadTracker> NewReadTracker();

struct TruncationResult {
  std::string content;
  bool truncated = false;
  int64_t original_size = 0;
  int64_t original_line = 0;  // line feeds plus one; none for the empty text
  int64_t output_lines = 0;
};

// Keeps whole lines from the head within both limits; no notice.
TruncationResult TruncateHeadRaw(std::string_view text, int64_t max_lines, int64_t max_bytes);
// TruncateHeadRaw plus "\n\n[truncated: showing %d/%d lines, %s/%s]" when cut.
TruncationResult TruncateHead(std::string_view text, int64_t max_lines, int64_t max_bytes);
// Keeps whole lines from the tail, behind "[truncated: showing last %d/%d
// lines, %s/%s]\n\n" when cut.
TruncationResult TruncateTail(std::string_view text, int64_t max_lines, int64_t max_bytes);

// "%dB" below 1 KiB, "%.1fKB" below 1 MiB, "%.1fMB" above.
std::string FormatSize(int64_t bytes);

// A path that lies outside the working directory once symbolic links are
// resolved.
inline constexpr base::Sentinel ErrPathEscapes{"path escapes working directory"};

// The path a write or edit given `path` (a tool's argument: one leading "@"
// removed, relative to cwd) acts on, relative to the working directory with
// symbolic links resolved on both sides; nullopt when it lies outside.
std::optional<std::string> ConfinedRelative(const std::string& cwd, const std::string& path);

// The whole of the file at `target` (absolute, or relative to the process's
// directory), read as the read tool reads: it must lie inside cwd once links
// are resolved and is opened below cwd, and it must be a regular file of at
// most maxReadBytes. Errors: ErrPathEscapes; "error stating file: %w";
// "path is a directory, not a file"; "path is not a regular file"; "file too
// large (%s > %s)"; "error reading file: %w". Thread-safe.
base::Result<std::string> ReadWorkspaceFile(const std::string& cwd, const std::string& target);

}  // namespace vantry::toolkit
