// libgit2, loaded on the first call rather than mapped at start: the worker
// uses it only for task runs (and for a task file at start), so a process that
// serves agent stages alone never loads it or what it depends on (TLS, SSH,
// HTTP parsing, compression).
//
// Including this header in place of <git2.h> gives code in namespace `ostrel`
// an object of the same name for every entry point listed below. Unqualified
// lookup finds it before the global function, and a call on an object is never
// resolved by argument-dependent lookup, so call sites stay as they are
// written for libgit2, function pointers included (`Owned<git_tree,
// git_tree_free>`): each object converts to a function that forwards.
//
// When the library cannot be loaded (once tried, for the life of the
// process), every call fails as libgit2's do: an `int` result is GIT_ERROR, a
// pointer is null, a count is 0, a release does nothing, and `git_error_last`
// returns the error "git: cannot load libgit2: ..." with the loader's reason.
// Every operation opens or clones a repository first and stops at its error,
// so the calls that take the library's objects are never reached.
#pragma once

#include <git2.h>
#include <git2/sys/hashsig.h>

#include <atomic>
#include <memory>
#include <type_traits>

// Every entry point the worker calls. A call of one not listed here names the
// global function, which nothing links: the link fails until it is added.
#define OSTREL_GIT_FUNCTIONS(X)                                                                              \
  X(git_attr_get) X(git_attr_value) X(git_blob_free) X(git_blob_lookup) X(git_blob_rawcontent)               \
  X(git_blob_rawsize) X(git_branch_create) X(git_buf_dispose) X(git_checkout_tree) X(git_clone)              \
  X(git_commit_create) X(git_commit_free) X(git_commit_lookup) X(git_commit_tree) X(git_commit_tree_id)      \
  X(git_config_free) X(git_config_get_bool) X(git_config_get_int32) X(git_config_get_string_buf)             \
  X(git_config_iterator_free) X(git_config_iterator_new) X(git_config_next) X(git_config_open_level)         \
  X(git_config_set_string) X(git_credential_userpass_plaintext_new) X(git_diff_find_similar)                 \
  X(git_diff_foreach) X(git_diff_free) X(git_diff_get_delta) X(git_diff_num_deltas) X(git_diff_print)        \
  X(git_diff_tree_to_tree) X(git_error_clear) X(git_error_last) X(git_error_set_str) X(git_hashsig_compare)  \
  X(git_hashsig_create) X(git_hashsig_free) X(git_ignore_path_is_ignored) X(git_index_add_all)               \
  X(git_index_add_bypath) X(git_index_entrycount) X(git_index_find) X(git_index_free)                        \
  X(git_index_get_byindex) X(git_index_get_bypath) X(git_index_write) X(git_index_write_tree)                \
  X(git_libgit2_init) X(git_libgit2_opts) X(git_merge_base) X(git_object_free) X(git_object_id)              \
  X(git_object_lookup) X(git_object_peel) X(git_odb_free) X(git_odb_open_rstream) X(git_odb_read_header)     \
  X(git_odb_stream_free) X(git_odb_stream_read) X(git_oid_equal) X(git_oid_tostr) X(git_oid_tostr_s)         \
  X(git_reference_free) X(git_reference_lookup) X(git_reference_name) X(git_reference_name_is_valid)         \
  X(git_reference_peel) X(git_remote_create_with_opts) X(git_remote_fetch) X(git_remote_free)                \
  X(git_remote_push) X(git_repository_config) X(git_repository_config_snapshot) X(git_repository_free)       \
  X(git_repository_head_unborn) X(git_repository_index) X(git_repository_odb) X(git_repository_open_ext)     \
  X(git_repository_path) X(git_repository_set_head) X(git_repository_workdir) X(git_reset)                  \
  X(git_revparse_single) X(git_tree_entry_filemode) X(git_tree_entry_name) X(git_tree_free)                  \
  X(git_tree_lookup) X(git_tree_walk)

namespace ostrel::gitlib {

enum Entry : int {
#define OSTREL_GIT_ENTRY(name) k_##name,
  OSTREL_GIT_FUNCTIONS(OSTREL_GIT_ENTRY)
#undef OSTREL_GIT_ENTRY
      kEntryCount
};

// The entry points once loaded (in Entry order), null before.
inline std::atomic<void* const*> loaded{nullptr};

// Loads the library on the first call (each later one returns at once) and
// returns its entry points; all null when it cannot be loaded, but for
// `git_error_last`, which then gives the reason.
void* const* Load();

inline void* Resolve(Entry e) {
  void* const* table = loaded.load(std::memory_order_acquire);
  return (table != nullptr ? table : Load())[e];
}

// The result of a call the library cannot serve: see the top of this file.
template <typename R>
R Unavailable() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, int>) {
    return GIT_ERROR;
  } else {
    return R{};
  }
}

template <Entry E, typename F>
struct Function;

// A call converts the object to `Call` (the only candidate: there is no
// operator() to compete with it), which forwards.
template <Entry E, typename R, typename... A>
struct Function<E, R (*)(A...)> {
  using Pointer = R (*)(A...);
  static R Call(A... args) {
    auto fn = reinterpret_cast<Pointer>(Resolve(E));
    if (fn == nullptr) return Unavailable<R>();
    return fn(args...);
  }
  constexpr operator Pointer() const { return &Call; }
};

// The variadic entry point (git_libgit2_opts): forwarded as called.
template <Entry E, typename R, typename... A>
struct Function<E, R (*)(A..., ...)> {
  template <typename... More>
  R operator()(A... args, More... more) const {
    auto fn = reinterpret_cast<R (*)(A..., ...)>(Resolve(E));
    if (fn == nullptr) return Unavailable<R>();
    return fn(args..., more...);
  }
};

// Which library Load opens when it has not yet: for tests of a library that
// cannot be loaded. No effect once loaded.
void SetLibraryNameForTesting(const char* soname);

// The library's settings for the worker, made once per process before its
// first use: a mounted worktree belongs to another user (the worktree
// service), and the host's own git configuration (global, XDG, system) must
// not change what is read, committed, diffed or pushed. Objects are not
// re-validated when trees and commits are written: everything they reference
// was just written from the index, and reading back the header of every
// entry of every rebuilt tree doubles the time of a commit.
void Setup();

// An object of the library released by its own function
// (`Owned<git_tree, git_tree_free>`).
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

}  // namespace ostrel::gitlib

namespace ostrel {

#define OSTREL_GIT_OBJECT(name) \
  inline constexpr gitlib::Function<gitlib::k_##name, decltype(&::name)> name{};
OSTREL_GIT_FUNCTIONS(OSTREL_GIT_OBJECT)
#undef OSTREL_GIT_OBJECT

}  // namespace ostrel
