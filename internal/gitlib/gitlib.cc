#include "internal/gitlib/gitlib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace ostrel::gitlib {
namespace {

const char* library_name = OSTREL_LIBGIT2_SONAME;

void* table[kEntryCount];

// The error git_error_last reports when the library could not be loaded.
std::string load_failure;
git_error load_error{};

const git_error* LoadError() { return &load_error; }

void Fail(std::string why) {
  load_failure = "git: cannot load libgit2: " + std::move(why);
  load_error = git_error{.message = load_failure.data(), .klass = GIT_ERROR_OS};
  for (void*& entry : table) entry = nullptr;
  table[k_git_error_last] = reinterpret_cast<void*>(&LoadError);
}

}  // namespace

void* const* Load() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Local: the worker's own symbols stay its own, and the library's
    // dependencies are not offered to what is loaded later.
    void* lib = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      Fail(why != nullptr ? why : "unknown error");
    } else {
      const char* missing = nullptr;
#define OSTREL_GIT_RESOLVE(name)                         \
  table[k_##name] = dlsym(lib, #name);                   \
  if (table[k_##name] == nullptr && missing == nullptr) missing = #name;
      OSTREL_GIT_FUNCTIONS(OSTREL_GIT_RESOLVE)
#undef OSTREL_GIT_RESOLVE
      if (missing != nullptr) Fail(std::string(library_name) + " lacks " + missing);
    }
    loaded.store(table, std::memory_order_release);
  });
  return table;
}

void SetLibraryNameForTesting(const char* soname) { library_name = soname; }

void Setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                      GIT_CONFIG_LEVEL_PROGRAMDATA}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
    }
  });
}

}  // namespace ostrel::gitlib
