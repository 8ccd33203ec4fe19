// The manager's Git operations on libgit2. This file alone holds the
// library's handles, each in an RAII owner.
#include "internal/worktree/worktree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "internal/gitlib/gitlib.h"
#include "internal/worktree/worktree_internal.h"

namespace ostrel::worktree {
namespace {

using base::Errorf;
using base::W;

// ---------------------------------------------------------------------------
// Library set-up and owners.

using gitlib::Owned;
using gitlib::Setup;

using RepoPtr = Owned<git_repository, git_repository_free>;
using IndexPtr = Owned<git_index, git_index_free>;
using ObjectPtr = Owned<git_object, git_object_free>;
using CommitPtr = Owned<git_commit, git_commit_free>;
using TreePtr = Owned<git_tree, git_tree_free>;
using RefPtr = Owned<git_reference, git_reference_free>;
using RemotePtr = Owned<git_remote, git_remote_free>;
using ConfigPtr = Owned<git_config, git_config_free>;
using DiffPtr = Owned<git_diff, git_diff_free>;

struct Buf {
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { git_buf_dispose(&b); }
  git_buf b = GIT_BUF_INIT;
};

// The library's error for a failed call (its last error on this thread), with
// credentials masked: its texts may quote URLs.
base::Error GitError(int code, std::string_view token = {}) {
  const git_error* e = git_error_last();
  std::string text = e != nullptr && e->message != nullptr ? e->message : fmt::format("libgit2 error {}", code);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return base::Error::New(Redact(text, token));
}

base::Result<RepoPtr> OpenRepo(const std::string& dir, unsigned flags = 0) {
  git_repository* r = nullptr;
  if (int rc = git_repository_open_ext(&r, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH | flags, nullptr); rc < 0) {
    return GitError(rc);
  }
  return RepoPtr(r);
}

// The repository's working tree must exist for staging, switching and reset,
// and be the directory given: a core.worktree setting (which whoever can write
// the copy can add) must not turn a commit into a scan of another directory.
base::Error RequireWorkTree(git_repository* repo, const std::string& dir) {
  const char* work = git_repository_workdir(repo);
  if (work == nullptr) return base::Error::New("worktree not available in a bare repository");
  std::error_code ec;
  if (!std::filesystem::equivalent(work, dir, ec)) {
    return base::Error::New(fmt::format("working tree {} is not {}", work, dir));
  }
  return {};
}

base::Result<CommitPtr> LookupCommit(git_repository* repo, const git_oid& id) {
  git_commit* c = nullptr;
  if (int rc = git_commit_lookup(&c, repo, &id); rc < 0) return GitError(rc);
  return CommitPtr(c);
}

base::Result<TreePtr> CommitTree(const git_commit* c) {
  git_tree* t = nullptr;
  if (int rc = git_commit_tree(&t, c); rc < 0) return GitError(rc);
  return TreePtr(t);
}

base::Result<git_oid> RevisionCommit(git_repository* repo, const std::string& rev) {
  git_object* obj = nullptr;
  if (int rc = git_revparse_single(&obj, repo, rev.c_str()); rc < 0) return GitError(rc);
  ObjectPtr owned(obj);
  git_object* peeled = nullptr;
  if (int rc = git_object_peel(&peeled, obj, GIT_OBJECT_COMMIT); rc < 0) return GitError(rc);
  ObjectPtr commit(peeled);
  return *git_object_id(peeled);
}

// The commit HEAD points at.
base::Result<git_oid> HeadCommit(git_repository* repo) { return RevisionCommit(repo, "HEAD"); }

std::string RemoteBaseRef(std::string_view base) { return "refs/remotes/origin/" + std::string(base); }

// The commit of the base branch as the remote last showed it.
base::Result<git_oid> ResolveBase(git_repository* repo, std::string_view base) {
  std::string first = RemoteBaseRef(base);
  if (base::Result<git_oid> id = RevisionCommit(repo, first); id.ok()) return id;
  base::Result<git_oid> second = RevisionCommit(repo, "origin/" + std::string(base));
  if (second.ok()) return second;
  return Errorf("resolve {}: {}", first, W{second.error()});
}

// Switches HEAD to refs/heads/<branch>, created at the current commit, in a
// repository whose files are at that commit.
base::Error CreateBranchAtHead(git_repository* repo, const std::string& branch) {
  base::Result<git_oid> head = HeadCommit(repo);
  if (!head.ok()) return head.error();
  base::Result<CommitPtr> commit = LookupCommit(repo, *head);
  if (!commit.ok()) return commit.error();
  git_reference* ref = nullptr;
  if (int rc = git_branch_create(&ref, repo, branch.c_str(), commit->get(), 0); rc < 0) return GitError(rc);
  RefPtr owned(ref);
  if (int rc = git_repository_set_head(repo, git_reference_name(ref)); rc < 0) return GitError(rc);
  return {};
}

// Checks out the existing branch refs/heads/<branch> (refusing to overwrite
// local changes) and points HEAD at it.
base::Error SwitchBranch(git_repository* repo, const std::string& branch) {
  std::string ref_name = "refs/heads/" + branch;
  git_reference* ref = nullptr;
  if (int rc = git_reference_lookup(&ref, repo, ref_name.c_str()); rc < 0) return GitError(rc);
  RefPtr owned(ref);
  git_object* target = nullptr;
  if (int rc = git_reference_peel(&target, ref, GIT_OBJECT_COMMIT); rc < 0) return GitError(rc);
  ObjectPtr commit(target);
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  opts.checkout_strategy = GIT_CHECKOUT_SAFE;
  if (int rc = git_checkout_tree(repo, target, &opts); rc < 0) return GitError(rc);
  if (int rc = git_repository_set_head(repo, ref_name.c_str()); rc < 0) return GitError(rc);
  return {};
}

// The repository's own configuration file, the level every write goes to.
base::Result<ConfigPtr> LocalConfig(git_repository* repo) {
  git_config* all = nullptr;
  if (int rc = git_repository_config(&all, repo); rc < 0) return GitError(rc);
  ConfigPtr owned(all);
  git_config* local = nullptr;
  if (int rc = git_config_open_level(&local, all, GIT_CONFIG_LEVEL_LOCAL); rc < 0) return GitError(rc);
  return ConfigPtr(local);
}

base::Error SetConfig(git_config* cfg, const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& [name, value] : entries) {
    if (int rc = git_config_set_string(cfg, name.c_str(), value.c_str()); rc < 0) return GitError(rc);
  }
  return {};
}

base::Error SetIdentity(const Manager& m, git_repository* repo) {
  base::Result<ConfigPtr> cfg = LocalConfig(repo);
  if (!cfg.ok()) return Errorf("read repo config: {}", W{cfg.error()});
  if (base::Error err = SetConfig(cfg->get(), {{"user.name", m.bot_user},
                                               {"user.email", m.bot_email},
                                               {"commit.gpgsign", "false"}})) {
    return Errorf("write repo config: {}", W{err});
  }
  return {};
}

// The author and committer of CommitAll. Built field by field: the library's
// constructor refuses the empty name and address that the worker's manager
// has, which git itself accepts ("author  <> ..."). Angle brackets and line
// breaks would break the commit header and are refused as the constructor does.
base::Result<git_signature> Signature(const Manager& m) {
  for (const std::string* s : {&m.bot_user, &m.bot_email}) {
    if (s->find_first_of("<>\n") != std::string::npos) {
      return base::Error::New("author name and e-mail address cannot hold angle brackets or line breaks");
    }
  }
  time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  int offset = static_cast<int>(local.tm_gmtoff / 60);
  git_signature sig{};
  sig.name = const_cast<char*>(m.bot_user.c_str());
  sig.email = const_cast<char*>(m.bot_email.c_str());
  sig.when.time = static_cast<git_time_t>(now);
  sig.when.offset = offset;
  sig.when.sign = offset < 0 ? '-' : '+';
  return sig;
}

// ---------------------------------------------------------------------------
// Talking to the remote.

// The state of one clone, fetch or push, handed to the library's callbacks.
// No exception leaves a callback.
struct RemoteCall {
  const base::Context& ctx;
  const Manager& m;
  std::string site;
  int offered = 0;        // credentials handed to the library
  std::string withheld;   // why the token was not sent
  std::string rejected;   // the first ref the server refused, with its reason

  // Continue (0) or abort (-1) a transfer.
  int Tick() const { return ctx.Done() ? -1 : 0; }
};

int OnCredentials(git_credential** out, const char* url, const char*, unsigned int allowed, void* payload) {
  auto* call = static_cast<RemoteCall*>(payload);
  const Manager& m = call->m;
  if (m.token.empty() || (allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) == 0) return GIT_PASSTHROUGH;
  try {
    std::string where = url != nullptr ? url : "";
    if (!MayCarryCredentials(where, call->site)) {
      call->withheld = fmt::format("credentials withheld from {}: the token goes only to {}, over https or to loopback",
                                   Redact(where, m.token), Redact(call->site, m.token));
      git_error_set_str(GIT_ERROR_NET, call->withheld.c_str());
      return GIT_EAUTH;
    }
    // One offer per call: a second request means the server refused it.
    if (++call->offered > 1) {
      git_error_set_str(GIT_ERROR_NET, "the remote refused the credentials");
      return GIT_EAUTH;
    }
    std::string user = m.bot_user.empty() ? "ostrel" : m.bot_user;
    return git_credential_userpass_plaintext_new(out, user.c_str(), m.token.c_str());
  } catch (...) {
    return -1;
  }
}

int OnTransfer(const git_indexer_progress*, void* payload) { return static_cast<RemoteCall*>(payload)->Tick(); }
int OnSideband(const char*, int, void* payload) { return static_cast<RemoteCall*>(payload)->Tick(); }
int OnPushTransfer(unsigned int, unsigned int, size_t, void* payload) {
  return static_cast<RemoteCall*>(payload)->Tick();
}
int OnPackProgress(int, uint32_t, uint32_t, void* payload) { return static_cast<RemoteCall*>(payload)->Tick(); }

// The server's verdict on each pushed ref arrives only here: git_remote_push
// itself succeeds when the server refuses a ref.
int OnPushUpdate(const char* refname, const char* status, void* payload) {
  auto* call = static_cast<RemoteCall*>(payload);
  if (status == nullptr || !call->rejected.empty()) return 0;
  try {
    call->rejected = fmt::format("{} rejected: {}", refname != nullptr ? refname : "ref", status);
  } catch (...) {
    return -1;
  }
  return 0;
}

git_remote_callbacks Callbacks(RemoteCall& call) {
  git_remote_callbacks cb = GIT_REMOTE_CALLBACKS_INIT;
  cb.credentials = OnCredentials;
  cb.transfer_progress = OnTransfer;
  cb.sideband_progress = OnSideband;
  cb.push_transfer_progress = OnPushTransfer;
  cb.pack_progress = OnPackProgress;
  cb.push_update_reference = OnPushUpdate;
  cb.payload = &call;
  return cb;
}

RemoteCall NewCall(const Manager& m, const base::Context& ctx) {
  return RemoteCall{.ctx = ctx, .m = m, .site = m.base_url.empty() ? std::string(kDefaultSiteURL) : m.base_url};
}

// Why a clone, fetch or push failed: the context's end, the withheld token, or
// the library's error.
base::Error RemoteError(int code, const RemoteCall& call) {
  if (base::Error err = call.ctx.Err()) return err;
  if (!call.withheld.empty()) return base::Error::New(call.withheld);
  return GitError(code, call.m.token);
}

// Remotes are always made here, never looked up by name, and never through
// url.<base>.insteadOf: the library's lookup scans the whole configuration for
// those rewrites with a regular expression, and libgit2 1.5 as Debian ships it
// leaks the match data (some 20 KiB) of every entry that does not match. The
// address used is the clone address given.
int OnCreateRemote(git_remote** out, git_repository* repo, const char* name, const char* url, void*) {
  git_remote_create_options o = GIT_REMOTE_CREATE_OPTIONS_INIT;
  o.repository = repo;
  o.name = name;
  o.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF;
  return git_remote_create_with_opts(out, url, &o);
}

// The remote of a fetch or push: an in-memory remote at `url`, which callers
// make from the clone address alone. Nothing of the copy's configuration
// applies to it (its url, pushurl, url.<base>.insteadOf and pushInsteadOf,
// fetch refspecs): whoever worked in the copy can write all of it.
base::Result<RemotePtr> SiteRemote(git_repository* repo, const std::string& url) {
  git_remote_create_options o = GIT_REMOTE_CREATE_OPTIONS_INIT;
  o.repository = repo;
  o.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
  git_remote* r = nullptr;
  if (int made = git_remote_create_with_opts(&r, url.c_str(), &o); made < 0) return GitError(made);
  return RemotePtr(r);
}

// The strings as the library's array; borrows them.
struct StrArray {
  explicit StrArray(std::vector<std::string>& v) {
    for (std::string& s : v) ptrs.push_back(s.data());
    array = {ptrs.data(), ptrs.size()};
  }
  std::vector<char*> ptrs;
  git_strarray array;
};

// Fetches every branch of `url` into refs/remotes/origin/.
base::Error Fetch(const Manager& m, const base::Context& ctx, git_repository* repo, const std::string& url) {
  base::Result<RemotePtr> remote = SiteRemote(repo, url);
  if (!remote.ok()) return remote.error();
  RemoteCall call = NewCall(m, ctx);
  git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
  opts.callbacks = Callbacks(call);
  opts.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
  std::vector<std::string> spec = {"+refs/heads/*:refs/remotes/origin/*"};
  StrArray specs(spec);
  if (int rc = git_remote_fetch(remote->get(), &specs.array, &opts, nullptr); rc < 0) {
    return RemoteError(rc, call);
  }
  return {};
}

// Fails unless "origin" of the repository in dir has the address `url`.
base::Error RequireOrigin(const std::string& dir, const std::string& url, std::string_view token) {
  base::Result<RepoPtr> repo = OpenRepo(dir);
  if (!repo.ok()) return repo.error();
  git_config* c = nullptr;
  if (int rc = git_repository_config_snapshot(&c, repo->get()); rc < 0) return GitError(rc, token);
  ConfigPtr cfg(c);
  Buf have;
  if (int rc = git_config_get_string_buf(&have.b, c, "remote.origin.url"); rc < 0) return GitError(rc, token);
  if (url == have.b.ptr) return {};
  return base::Error::New(
      Redact(fmt::format("origin is {}, not {}", base::Quote(have.b.ptr), base::Quote(url)), token));
}

// ---------------------------------------------------------------------------
// Files.

base::Error RemoveAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::PathError("unlinkat", dir, ec.value());
  return {};
}

std::string SentinelPath(const std::string& dir) { return base::Join(dir, ".git", "ostrel-prepared"); }

// The marker in the copy's own ".git" directory: a ".git" that is a link or
// a file (which whoever worked in the copy can have put there) would lead the
// refresh into another repository, so such a copy counts as not prepared.
bool IsPrepared(const std::string& dir) {
  struct stat st {};
  return ::lstat(base::Join(dir, ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::lstat(SentinelPath(dir).c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// Measuring the change.

// The change of HEAD against its merge base with the base branch, renames
// detected as git's -M does.
struct Change {
  RepoPtr repo;
  DiffPtr diff;
};

int OnDiffProgress(const git_diff*, const char*, const char*, void* payload) {
  return static_cast<const base::Context*>(payload)->Done() ? -1 : 0;
}

// git's rename limit for diffs unless the repository sets its own.
int RenameLimit(git_repository* repo) {
  git_config* cfg = nullptr;
  if (git_repository_config_snapshot(&cfg, repo) < 0) return 1000;
  ConfigPtr owned(cfg);
  int32_t limit = 0;
  if (git_config_get_int32(&limit, cfg, "diff.renameLimit") < 0 || limit <= 0) return 1000;
  return limit;
}

// A path's last element.
std::string_view BaseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// A committed file's content signature for similarity; none for a file too
// small to be compared (as the library's own measure).
base::Result<git_hashsig*> ContentSignature(git_repository* repo, const git_oid& id) {
  git_blob* blob = nullptr;
  if (int rc = git_blob_lookup(&blob, repo, &id); rc < 0) return GitError(rc);
  Owned<git_blob, git_blob_free> owned(blob);
  git_hashsig* sig = nullptr;
  int rc = git_hashsig_create(&sig, static_cast<const char*>(git_blob_rawcontent(blob)),
                              static_cast<size_t>(git_blob_rawsize(blob)),
                              GIT_HASHSIG_SMART_WHITESPACE);
  if (rc == GIT_EBUFS) {
    git_error_clear();
    return static_cast<git_hashsig*>(nullptr);
  }
  if (rc < 0) return GitError(rc);
  return sig;
}

// Which deleted file each added file is a rename of, decided as git decides:
// identical files first, then files whose name occurs once among the deleted
// and once among the added files left (paired when at least 75% alike, git's
// bar for such pairs at its default 50% rename score), then the rest by
// content, but only while deleted times added files left stay within the
// square of the rename limit (beyond it git pairs none of them; the library
// alone compares each added file with the first `limit` deleted ones and
// pairs some). The library then applies it in one pass, through a measure
// that scores the chosen pairs and, when the rest is open, the pairs left.
struct Pairing {
  std::unordered_map<std::string_view, std::string_view> source_of;  // added path -> deleted path
  std::unordered_map<std::string_view, int> score_of;                // added path -> similarity of a name pair
  std::unordered_set<std::string_view> deleted_left, added_left;     // open to the rest
  bool rest = false;
};

struct PairSignature {
  std::string_view path;
  git_hashsig* sig = nullptr;
};

int PairSignatureOf(void** out, const git_diff_file* file, const char* buf, size_t len, void*) {
  git_hashsig* sig = nullptr;
  if (int rc = git_hashsig_create(&sig, buf, len, GIT_HASHSIG_SMART_WHITESPACE); rc == GIT_EBUFS) {
    git_error_clear();
  } else if (rc < 0) {
    return rc;
  }
  *out = new (std::nothrow) PairSignature{file->path, sig};
  if (*out == nullptr) {
    git_hashsig_free(sig);
    return -1;
  }
  return 0;
}

// Only committed files are compared; a file on disk gets no signature.
int PairSignatureOfFile(void** out, const git_diff_file*, const char*, void*) {
  *out = nullptr;
  return 0;
}

void FreePairSignature(void* sig, void*) {
  auto* s = static_cast<PairSignature*>(sig);
  git_hashsig_free(s->sig);
  delete s;
}

// `a` is the deleted side, `b` the added one.
int PairSimilarity(int* score, void* a, void* b, void* payload) {
  const auto* src = static_cast<PairSignature*>(a);
  const auto* dst = static_cast<PairSignature*>(b);
  const auto* pairing = static_cast<Pairing*>(payload);
  *score = 0;
  if (auto it = pairing->source_of.find(dst->path); it != pairing->source_of.end()) {
    if (it->second == src->path) *score = pairing->score_of.at(dst->path);
    return 0;
  }
  if (!pairing->rest || !pairing->added_left.contains(dst->path) || !pairing->deleted_left.contains(src->path) ||
      src->sig == nullptr || dst->sig == nullptr) {
    return 0;
  }
  int similarity = git_hashsig_compare(src->sig, dst->sig);
  if (similarity < 0) return similarity;
  *score = similarity;
  return 0;
}

// The pairs of deleted and added files compared each with each: beyond it the
// library's own detection runs, so that a change of many thousand files
// cannot hold the measure for minutes.
constexpr uint64_t kPairBudget = 100'000'000;

// Regular files, the only ones the library pairs as renames.
bool IsRegularFile(uint16_t mode) { return (mode & 0170000) == 0100000; }

int FindRenames(git_repository* repo, git_diff* d, int limit) {
  std::vector<const git_diff_delta*> deleted, added;
  for (size_t i = 0, n = git_diff_num_deltas(d); i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(d, i);
    if (delta->status == GIT_DELTA_DELETED && IsRegularFile(delta->old_file.mode)) deleted.push_back(delta);
    if (delta->status == GIT_DELTA_ADDED && IsRegularFile(delta->new_file.mode)) added.push_back(delta);
  }
  if (deleted.empty() || added.empty()) return 0;
  git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
  find.flags = GIT_DIFF_FIND_RENAMES;
  if (static_cast<uint64_t>(deleted.size()) * added.size() > kPairBudget) {
    find.rename_limit = static_cast<size_t>(limit);
    return git_diff_find_similar(d, &find);
  }

  Pairing pairing;
  try {
    // Identical files, a deleted file of the same name first.
    std::unordered_map<std::string, std::vector<const git_diff_delta*>> by_content;
    for (const git_diff_delta* del : deleted) by_content[std::string(git_oid_tostr_s(&del->old_file.id))].push_back(del);
    std::unordered_set<const git_diff_delta*> used;
    for (const git_diff_delta* add : added) {
      auto it = by_content.find(git_oid_tostr_s(&add->new_file.id));
      if (it == by_content.end()) continue;
      const git_diff_delta* pick = nullptr;
      for (const git_diff_delta* del : it->second) {
        if (used.contains(del)) continue;
        if (pick == nullptr) pick = del;
        if (BaseName(del->old_file.path) == BaseName(add->new_file.path)) {
          pick = del;
          break;
        }
      }
      if (pick == nullptr) continue;
      used.insert(pick);
      pairing.source_of[add->new_file.path] = pick->old_file.path;
      pairing.score_of[add->new_file.path] = 100;
    }
    // Names that occur once on each side among the files left.
    std::unordered_map<std::string_view, std::vector<const git_diff_delta*>> del_names, add_names;
    for (const git_diff_delta* del : deleted) {
      if (!used.contains(del)) del_names[BaseName(del->old_file.path)].push_back(del);
    }
    for (const git_diff_delta* add : added) {
      if (!pairing.source_of.contains(add->new_file.path)) add_names[BaseName(add->new_file.path)].push_back(add);
    }
    for (const auto& [name, adds] : add_names) {
      auto it = del_names.find(name);
      if (adds.size() != 1 || it == del_names.end() || it->second.size() != 1) continue;
      const git_diff_delta* add = adds[0];
      const git_diff_delta* del = it->second[0];
      base::Result<git_hashsig*> a = ContentSignature(repo, del->old_file.id);
      if (!a.ok()) return -1;
      Owned<git_hashsig, git_hashsig_free> sig_a(*a);
      base::Result<git_hashsig*> b = ContentSignature(repo, add->new_file.id);
      if (!b.ok()) return -1;
      Owned<git_hashsig, git_hashsig_free> sig_b(*b);
      if (!sig_a || !sig_b) continue;
      int similarity = git_hashsig_compare(sig_a.get(), sig_b.get());
      if (similarity < 75) continue;
      used.insert(del);
      pairing.source_of[add->new_file.path] = del->old_file.path;
      pairing.score_of[add->new_file.path] = similarity;
    }
    // The rest, within the limit.
    for (const git_diff_delta* del : deleted) {
      if (!used.contains(del)) pairing.deleted_left.insert(del->old_file.path);
    }
    for (const git_diff_delta* add : added) {
      if (!pairing.source_of.contains(add->new_file.path)) pairing.added_left.insert(add->new_file.path);
    }
    const auto max = static_cast<uint64_t>(limit);
    pairing.rest = static_cast<uint64_t>(pairing.deleted_left.size()) * pairing.added_left.size() <= max * max;
  } catch (...) {
    git_error_set_str(GIT_ERROR_NOMEMORY, "out of memory");
    return -1;
  }

  git_diff_similarity_metric metric{PairSignatureOfFile, PairSignatureOf, FreePairSignature, PairSimilarity,
                                    &pairing};
  find.rename_limit = SIZE_MAX;
  find.metric = &metric;
  return git_diff_find_similar(d, &find);
}

base::Result<Change> MakeChange(const base::Context& ctx, const std::string& dir, std::string_view base) {
  Setup();
  // Opened without its working tree: the measure compares commits, and the
  // library would take the diff attributes of the working tree's
  // ".gitattributes" files through symbolic links, which git never follows
  // (a link there must not make counted text uncounted binary). Attributes
  // come from the index, which holds what was committed.
  base::Result<RepoPtr> repo = OpenRepo(dir);
  if (repo.ok()) repo = OpenRepo(git_repository_path(repo->get()), GIT_REPOSITORY_OPEN_BARE);
  if (!repo.ok()) return Errorf("open worktree: {}", W{repo.error()});
  git_repository* r = repo->get();
  base::Result<git_oid> base_id = ResolveBase(r, base);
  if (!base_id.ok()) return base_id.error();
  base::Result<git_oid> head_id = HeadCommit(r);
  if (!head_id.ok()) return Errorf("resolve HEAD: {}", W{head_id.error()});
  base::Result<CommitPtr> base_commit = LookupCommit(r, *base_id);
  if (!base_commit.ok()) return Errorf("load base commit: {}", W{base_commit.error()});
  base::Result<CommitPtr> head_commit = LookupCommit(r, *head_id);
  if (!head_commit.ok()) return Errorf("load head commit: {}", W{head_commit.error()});

  const git_commit* start = base_commit->get();
  CommitPtr merge_base;
  git_oid mb{};
  if (git_merge_base(&mb, r, &*base_id, &*head_id) == 0) {
    base::Result<CommitPtr> c = LookupCommit(r, mb);
    if (c.ok()) {
      merge_base = std::move(*c);
      start = merge_base.get();
    }
  }
  git_error_clear();

  auto fail = [&](const base::Error& err) { return Errorf("diff {}...HEAD: {}", RemoteBaseRef(base), W{err}); };
  base::Result<TreePtr> old_tree = CommitTree(start);
  if (!old_tree.ok()) return fail(old_tree.error());
  base::Result<TreePtr> new_tree = CommitTree(head_commit->get());
  if (!new_tree.ok()) return fail(new_tree.error());

  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INDENT_HEURISTIC;
  opts.progress_cb = OnDiffProgress;
  opts.payload = const_cast<base::Context*>(&ctx);
  git_diff* d = nullptr;
  if (int rc = git_diff_tree_to_tree(&d, r, old_tree->get(), new_tree->get(), &opts); rc < 0) {
    return fail(ctx.Err() ? ctx.Err() : GitError(rc));
  }
  DiffPtr diff(d);
  if (int rc = FindRenames(r, d, RenameLimit(r)); rc < 0) return fail(GitError(rc));
  if (base::Error err = ctx.Err()) return fail(err);
  return Change{std::move(*repo), std::move(diff)};
}

// Text and line counts come from the library's streaming walk over the change:
// building a patch object per file first costs twice as much. The walk checks
// the context at each file.
struct Walk {
  const base::Context& ctx;
  std::string text;
  int64_t lines = 0;
  bool truncated = false;  // the text reached kMaxDiffBytes
  // Called before the text of each file; a non-zero result ends the walk.
  std::function<int(const git_diff_delta*)> before_file{};
};

// What a print callback returns to end the walk once the text is full.
constexpr int kWalkFull = 1;

// Whether `piece` (with `extra` bytes it may gain) fits into the text with
// the line break the marker may need; marks the walk truncated otherwise.
bool Fits(Walk& walk, size_t piece, size_t extra = 0) {
  if (walk.text.size() + piece + extra + 1 <= kMaxDiffBytes) return true;
  walk.truncated = true;
  return false;
}

int OnWalkFile(const git_diff_delta*, float, void* payload) {
  return static_cast<Walk*>(payload)->ctx.Done() ? -1 : 0;
}

int OnWalkLine(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto* walk = static_cast<Walk*>(payload);
  if (line->origin == GIT_DIFF_LINE_ADDITION || line->origin == GIT_DIFF_LINE_DELETION) ++walk->lines;
  return 0;
}

// A file header as git writes it: its "--- " and "+++ " lines end in a tab
// when the name they give holds a blank, which the library leaves out.
void AppendFileHeader(std::string& out, std::string_view header) {
  while (!header.empty()) {
    size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    out.append(line);
    if ((line.starts_with("--- ") || line.starts_with("+++ ")) && line.find(' ', 4) != std::string_view::npos) {
      out.push_back('\t');
    }
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    header.remove_prefix(end + 1);
  }
}

// Appends one piece of the patch (a line, a hunk header, a file header) as
// git prints it; ends the walk before a piece that would take the text (and
// the line break the marker may need) past kMaxDiffBytes.
int OnPrintLine(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto* walk = static_cast<Walk*>(payload);
  if (line->origin == GIT_DIFF_LINE_FILE_HDR) {
    if (walk->ctx.Done()) return -1;
    if (walk->before_file) {
      if (int rc = walk->before_file(delta); rc != 0) return rc;
    }
  }
  // A file header can gain a tab per line; the origin takes one byte.
  if (!Fits(*walk, line->content_len + 1, line->origin == GIT_DIFF_LINE_FILE_HDR ? 2 : 0)) return kWalkFull;
  try {
    if (line->origin == GIT_DIFF_LINE_ADDITION || line->origin == GIT_DIFF_LINE_DELETION ||
        line->origin == GIT_DIFF_LINE_CONTEXT) {
      walk->text.push_back(line->origin);
    }
    if (line->origin == GIT_DIFF_LINE_FILE_HDR) {
      AppendFileHeader(walk->text, std::string_view(line->content, line->content_len));
    } else {
      walk->text.append(line->content, line->content_len);
    }
  } catch (...) {
    return -1;
  }
  return 0;
}

struct Staging {
  git_index* index = nullptr;
  std::vector<std::string> embedded;
};

// Staging: an entry outside a sparse checkout (marked skip-worktree) is left
// as it is, as git does: the library would drop it, its file being absent.
// An embedded repository's path, which ends in "/", is set aside (without the
// "/") for a separate add; every other path is added.
int OnStagePath(const char* path, const char*, void* payload) {
  auto* staging = static_cast<Staging*>(payload);
  const git_index_entry* entry = git_index_get_bypath(staging->index, path, 0);
  if (entry != nullptr && (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0) return 1;
  std::string_view p(path);
  if (!p.ends_with('/')) return 0;
  try {
    staging->embedded.emplace_back(p.substr(0, p.size() - 1));
  } catch (...) {
    return -1;
  }
  return 1;
}

// Whether the ".git" in `path` (below `dir`) makes it a repository for git:
// a directory or a file naming one. An empty directory or a file of other
// text there does not; the library sets such a directory aside all the same.
bool NamesNoRepository(const std::string& dir, const std::string& path) {
  git_repository* sub = nullptr;
  int rc = git_repository_open_ext(&sub, base::Join(dir, path).c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  RepoPtr owned(sub);
  if (rc == GIT_ENOTFOUND) return true;
  if (rc == 0) return false;
  // Only the start of the file is read: it may be of any size.
  constexpr std::string_view kLink = "gitdir: ";
  std::string dot_git = base::Join(dir, path, ".git");
  base::UniqueFd fd(::open(dot_git.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char head[kLink.size()] = {};
  return ::read(fd.get(), head, sizeof head) != static_cast<ssize_t>(sizeof head) ||
         std::string_view(head, sizeof head) != kLink;
}

// An embedded repository can be linked only at a commit, as git says; the
// check comes first because the library's own add leaks the repository it
// opened when there is none.
base::Error RequireCheckedOutCommit(const std::string& dir, const std::string& path) {
  base::Result<RepoPtr> sub = OpenRepo(base::Join(dir, path));
  if (!sub.ok()) return sub.error();
  if (git_repository_head_unborn(sub->get()) != 0) {
    return base::Error::New(fmt::format("'{}/' does not have a commit checked out", path));
  }
  return {};
}

// Stages the untracked directory `path` as git's "add -A" walks an ordinary
// directory: every file and link that is not ignored, nothing named ".git",
// no other kind of file; a directory below that holds a ".git" is queued in
// `embedded` for the same treatment as the library's own finds. Symbolic
// links are added as links, never followed.
base::Error StageDirectory(git_repository* repo, git_index* idx, const std::string& dir, const std::string& path,
                           std::vector<std::string>& embedded) {
  std::vector<std::string> pending = {path};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    std::string full = base::Join(dir, current);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(full, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name == ".git") continue;
      std::string rel = current + "/" + name;
      struct stat st {};
      if (::lstat(base::Join(dir, rel).c_str(), &st) != 0) return base::PathError("lstat", base::Join(dir, rel), errno);
      bool is_dir = S_ISDIR(st.st_mode);
      if (!is_dir && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
      int ignored = 0;
      std::string probe = is_dir ? rel + "/" : rel;
      if (int rc = git_ignore_path_is_ignored(&ignored, repo, probe.c_str()); rc < 0) return GitError(rc);
      if (ignored) continue;
      struct stat git_st {};
      if (!is_dir) {
        if (int rc = git_index_add_bypath(idx, rel.c_str()); rc < 0) return GitError(rc);
      } else if (::lstat(base::Join(dir, rel, ".git").c_str(), &git_st) == 0) {
        embedded.push_back(rel);
      } else {
        pending.push_back(rel);
      }
    }
    if (ec) return base::PathError("readdir", full, ec.value());
  }
  return {};
}

// Whole files, counted here: the library counts the lines of an added or
// deleted file through a diff against nothing, which holds the file and a
// record of every line at once (some 600 MiB for a 200 MiB file). Its rules
// for telling binary files apart are kept: the "diff" attribute as the index
// gives it (unset: binary; set: text; a driver's name: binary or text as
// diff.<name>.binary says, else as for no attribute), then larger than
// kMaxTextBytes, then a NUL byte among the first kBinaryProbeBytes.
constexpr uint64_t kMaxTextBytes = 512u << 20;
// The largest added or deleted file the library's walk writes into a diff
// text. Its record of every line costs about 100 bytes a line, so a file of
// short lines far below the bound of the text would still take hundreds of
// MiB (4 MiB of empty lines: some 400 MiB); up to this size, some 110 MiB.
constexpr uint64_t kLibraryFileBytes = 1u << 20;
constexpr size_t kBinaryProbeBytes = 8000;

enum class TextRule { kAuto, kText, kBinary };

base::Result<TextRule> DiffAttribute(git_repository* repo, const char* path) {
  const char* value = nullptr;
  if (int rc = git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path, "diff"); rc < 0) return GitError(rc);
  switch (git_attr_value(value)) {
    case GIT_ATTR_VALUE_FALSE:
      return TextRule::kBinary;
    case GIT_ATTR_VALUE_TRUE:
      return TextRule::kText;
    case GIT_ATTR_VALUE_STRING:
      break;
    default:
      return TextRule::kAuto;
  }
  git_config* c = nullptr;
  if (int rc = git_repository_config_snapshot(&c, repo); rc < 0) return GitError(rc);
  ConfigPtr cfg(c);
  int binary = 0;
  std::string key = fmt::format("diff.{}.binary", value);
  int rc = git_config_get_bool(&binary, c, key.c_str());
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return TextRule::kAuto;
  }
  if (rc < 0) return GitError(rc);
  return binary ? TextRule::kBinary : TextRule::kText;
}

// Hands `take` the bytes of the blob `id` in order until it returns false:
// as a stream where the object database allows (a loose object), else whole,
// as the library would read it.
base::Error ReadBlob(const base::Context& ctx, git_repository* repo, const git_oid& id,
                     const std::function<bool(std::string_view)>& take) {
  git_odb* o = nullptr;
  if (int rc = git_repository_odb(&o, repo); rc < 0) return GitError(rc);
  Owned<git_odb, git_odb_free> odb(o);
  git_odb_stream* st = nullptr;
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_open_rstream(&st, &size, &type, odb.get(), &id) == 0) {
    Owned<git_odb_stream, git_odb_stream_free> stream(st);
    std::vector<char> buf(size_t{1} << 16);
    for (;;) {
      if (base::Error err = ctx.Err()) return err;
      int n = git_odb_stream_read(st, buf.data(), buf.size());
      if (n < 0) return GitError(n);
      if (n == 0 || !take(std::string_view(buf.data(), static_cast<size_t>(n)))) return {};
    }
  }
  git_error_clear();
  git_blob* b = nullptr;
  if (int rc = git_blob_lookup(&b, repo, &id); rc < 0) return GitError(rc);
  Owned<git_blob, git_blob_free> blob(b);
  take(std::string_view(static_cast<const char*>(git_blob_rawcontent(b)), static_cast<size_t>(git_blob_rawsize(b))));
  return {};
}

base::Result<uint64_t> BlobSize(git_repository* repo, const git_oid& id) {
  git_odb* o = nullptr;
  if (int rc = git_repository_odb(&o, repo); rc < 0) return GitError(rc);
  Owned<git_odb, git_odb_free> odb(o);
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (int rc = git_odb_read_header(&size, &type, odb.get(), &id); rc < 0) return GitError(rc);
  return static_cast<uint64_t>(size);
}

// Whether the library takes the blob of `file` for binary (the rules above).
base::Result<bool> IsBinary(const base::Context& ctx, git_repository* repo, const git_diff_file& file) {
  base::Result<TextRule> rule = DiffAttribute(repo, file.path);
  if (!rule.ok()) return rule.error();
  if (*rule != TextRule::kAuto) return *rule == TextRule::kBinary;
  base::Result<uint64_t> size = BlobSize(repo, file.id);
  if (!size.ok()) return size.error();
  if (*size > kMaxTextBytes) return true;
  bool nul = false;
  size_t seen = 0;
  base::Error err = ReadBlob(ctx, repo, file.id, [&](std::string_view piece) {
    nul = piece.substr(0, kBinaryProbeBytes - seen).find('\0') != std::string_view::npos;
    seen += std::min(piece.size(), kBinaryProbeBytes - seen);
    return !nul && seen < kBinaryProbeBytes;
  });
  if (err) return err;
  return nul;
}

// The lines of a text blob (a last line without a line break counts), or 0
// for a binary one.
base::Result<int64_t> CountBlobLines(const base::Context& ctx, git_repository* repo, const git_diff_file& file) {
  base::Result<bool> binary = IsBinary(ctx, repo, file);
  if (!binary.ok()) return binary.error();
  if (*binary) return 0;
  int64_t lines = 0;
  char last = '\n';
  base::Error err = ReadBlob(ctx, repo, file.id, [&](std::string_view piece) {
    for (size_t at = piece.find('\n'); at != std::string_view::npos; at = piece.find('\n', at + 1)) ++lines;
    if (!piece.empty()) last = piece.back();
    return true;
  });
  if (err) return err;
  return lines + (last != '\n' ? 1 : 0);
}

// The side of an added or deleted regular file that holds it; none for
// other changes.
const git_diff_file* WholeFileSide(const git_diff_delta* delta) {
  const git_diff_file* side = delta->status == GIT_DELTA_ADDED     ? &delta->new_file
                              : delta->status == GIT_DELTA_DELETED ? &delta->old_file
                                                                   : nullptr;
  return side != nullptr && IsRegularFile(side->mode) ? side : nullptr;
}

// A path as the library's patch shows it: quoted, with C escapes and octal
// bytes, when it holds a quote, a backslash or a byte outside "!".."~" and
// the blank.
std::string PatchPath(std::string_view prefix, std::string_view path) {
  std::string plain = std::string(prefix) + std::string(path);
  auto needs = [](unsigned char c) { return c == '"' || c == '\\' || c < ' ' || c > '~'; };
  if (std::none_of(plain.begin(), plain.end(), needs)) return plain;
  constexpr std::string_view kControl = "abtnvfr";  // \a (7) to \r (13)
  std::string out = "\"";
  for (unsigned char c : plain) {
    if (c >= '\a' && c <= '\r') {
      out += '\\';
      out += kControl[c - '\a'];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c != ' ' && (c < '!' || c > '~')) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// An added or deleted text file larger than kLibraryFileBytes, taken out of
// the library's walk (which would hold it and a record of every line) and
// written here, as the library writes it, up to the bound.
struct LargeFile {
  size_t index = 0;  // in the diff
  bool added = false;
  git_diff_file file{};
};

// The abbreviation of object names in patches: core.abbrev, else 7.
int AbbrevLength(git_repository* repo) {
  git_config* cfg = nullptr;
  if (git_repository_config_snapshot(&cfg, repo) < 0) return 7;
  ConfigPtr owned(cfg);
  int32_t n = 0;
  if (git_config_get_int32(&n, cfg, "core.abbrev") < 0 || n < 4 || n > GIT_OID_HEXSZ) {
    git_error_clear();
    return 7;
  }
  return n;
}

// Appends the patch of `large` to the walk until the text is full.
base::Error AppendLargeFile(Walk& walk, git_repository* repo, const LargeFile& large, int abbrev) {
  base::Result<int64_t> lines = CountBlobLines(walk.ctx, repo, large.file);
  if (!lines.ok()) return lines.error();
  const std::string a = PatchPath("a/", large.file.path), b = PatchPath("b/", large.file.path);
  char id[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(id, static_cast<size_t>(abbrev) + 1, &large.file.id);
  const std::string zeros(static_cast<size_t>(abbrev), '0');
  const std::string count = *lines == 1 ? "1" : fmt::format("1,{}", *lines);
  std::string header = fmt::format("diff --git {} {}\n", a, b);
  if (large.added) {
    header += fmt::format("new file mode {:o}\nindex {}..{}\n--- /dev/null\n+++ {}\n", large.file.mode, zeros, id,
                          b);
  } else {
    header += fmt::format("deleted file mode {:o}\nindex {}..{}\n--- {}\n+++ /dev/null\n", large.file.mode, id,
                          zeros, a);
  }
  const std::string hunk =
      large.added ? fmt::format("@@ -0,0 +{} @@\n", count) : fmt::format("@@ -{} +0,0 @@\n", count);
  if (!Fits(walk, header.size(), 2)) return {};
  AppendFileHeader(walk.text, header);
  if (!Fits(walk, hunk.size())) return {};
  walk.text += hunk;

  const char origin = large.added ? '+' : '-';
  std::string line;  // the line being read, with its origin
  base::Error err = ReadBlob(walk.ctx, repo, large.file.id, [&](std::string_view piece) {
    while (!piece.empty()) {
      if (line.empty()) line.push_back(origin);
      size_t end = piece.find('\n');
      std::string_view part = piece.substr(0, end == std::string_view::npos ? piece.size() : end + 1);
      if (!Fits(walk, line.size() + part.size())) return false;
      line.append(part);
      piece.remove_prefix(part.size());
      if (line.back() == '\n') {
        walk.text += line;
        line.clear();
      }
    }
    return true;
  });
  if (err || walk.truncated || line.empty()) return err;
  constexpr std::string_view kNoNewline = "\n\\ No newline at end of file\n";
  if (!Fits(walk, line.size())) return {};
  walk.text += line;
  if (Fits(walk, kNoNewline.size())) walk.text += kNoNewline;
  return {};
}

// Counts every added or deleted regular file of the change here and takes it
// out of the library's walk: its status becomes "unmodified", which a walk
// of a diff made without unmodified entries passes over.
base::Result<int64_t> CountWholeFiles(const base::Context& ctx, git_repository* repo, git_diff* diff) {
  int64_t lines = 0;
  for (size_t i = 0, n = git_diff_num_deltas(diff); i < n; ++i) {
    auto* delta = const_cast<git_diff_delta*>(git_diff_get_delta(diff, i));
    const git_diff_file* side = WholeFileSide(delta);
    if (side == nullptr) continue;
    base::Result<int64_t> counted = CountBlobLines(ctx, repo, *side);
    if (!counted.ok()) return counted.error();
    lines += *counted;
    delta->status = GIT_DELTA_UNMODIFIED;
  }
  return lines;
}

base::Error WalkError(int code, const Walk& walk, std::string_view base) {
  base::Error cause = walk.ctx.Err() ? walk.ctx.Err() : GitError(code);
  return Errorf("diff {}...HEAD: {}", RemoteBaseRef(base), W{cause});
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations.

base::Result<bool> Manager::CommitAll(const base::Context&, const std::string& dir, std::string_view message) const {
  Setup();
  base::Result<RepoPtr> repo = OpenRepo(dir);
  if (!repo.ok()) return Errorf("open worktree: {}", W{repo.error()});
  git_repository* r = repo->get();
  if (base::Error err = RequireWorkTree(r, dir)) return Errorf("open worktree: {}", W{err});

  git_index* idx = nullptr;
  if (int rc = git_repository_index(&idx, r); rc < 0) return Errorf("stage changes: {}", W{GitError(rc)});
  IndexPtr index(idx);
  // Adds new and modified files and drops deleted ones, as "git add -A".
  // A repository inside the worktree comes with its path ending in "/",
  // which the library refuses as a path; it is added afterwards by its name,
  // as git's link to its checked-out commit.
  Staging staging{.index = idx};
  if (int rc = git_index_add_all(idx, nullptr, GIT_INDEX_ADD_DEFAULT, OnStagePath, &staging); rc < 0) {
    return Errorf("stage changes: {}", W{GitError(rc)});
  }
  while (!staging.embedded.empty()) {
    std::string path = std::move(staging.embedded.back());
    staging.embedded.pop_back();
    if (NamesNoRepository(dir, path)) {
      if (base::Error err = StageDirectory(r, idx, dir, path, staging.embedded)) {
        return Errorf("stage changes: {}", W{err});
      }
      continue;
    }
    if (base::Error err = RequireCheckedOutCommit(dir, path)) return Errorf("stage changes: {}", W{err});
    if (int rc = git_index_add_bypath(idx, path.c_str()); rc < 0) return Errorf("stage changes: {}", W{GitError(rc)});
  }
  if (int rc = git_index_write(idx); rc < 0) return Errorf("stage changes: {}", W{GitError(rc)});

  // Nothing to commit when the staged tree is HEAD's (or empty on an unborn
  // branch).
  git_oid tree_id{};
  if (int rc = git_index_write_tree(&tree_id, idx); rc < 0) return Errorf("read status: {}", W{GitError(rc)});
  std::optional<git_oid> parent_id;
  if (git_repository_head_unborn(r) != 1) {
    base::Result<git_oid> head = HeadCommit(r);
    if (!head.ok()) return Errorf("read status: {}", W{head.error()});
    parent_id = *head;
  }
  CommitPtr parent;
  if (parent_id) {
    base::Result<CommitPtr> c = LookupCommit(r, *parent_id);
    if (!c.ok()) return Errorf("read status: {}", W{c.error()});
    parent = std::move(*c);
    if (git_oid_equal(&tree_id, git_commit_tree_id(parent.get()))) return false;
  } else if (git_index_entrycount(idx) == 0) {
    return false;
  }

  // The library takes the message as a C string and would cut it at a NUL
  // byte, dropping what follows (the issue reference); git refuses it.
  if (message.find('\0') != std::string_view::npos) {
    return Errorf("commit: {}", W{base::Error::New("a NUL byte in commit log message not allowed")});
  }
  base::Result<git_signature> sig = Signature(*this);
  if (!sig.ok()) return Errorf("commit: {}", W{sig.error()});
  git_tree* t = nullptr;
  if (int rc = git_tree_lookup(&t, r, &tree_id); rc < 0) return Errorf("commit: {}", W{GitError(rc)});
  TreePtr tree(t);
  std::string msg(message);
  const git_commit* parents[1] = {parent.get()};
  git_oid commit_id{};
  if (int rc = git_commit_create(&commit_id, r, "HEAD", &*sig, &*sig, nullptr, msg.c_str(), t, parent ? 1 : 0,
                                 parents);
      rc < 0) {
    return Errorf("commit: {}", W{GitError(rc)});
  }
  return true;
}

base::Error Manager::Push(const base::Context& ctx, const std::string& dir, std::string_view owner,
                          std::string_view repo_name, std::string_view branch) const {
  Setup();
  for (std::string_view name : {owner, repo_name}) {
    if (base::Error err = CheckName(name)) return Errorf("push {}: {}", branch, W{err});
  }
  base::Result<RepoPtr> repo = OpenRepo(dir);
  if (!repo.ok()) return Errorf("open worktree: {}", W{repo.error()});
  git_repository* r = repo->get();
  std::string ref = "refs/heads/" + std::string(branch);
  int valid = 0;
  if (git_reference_name_is_valid(&valid, ref.c_str()) < 0 || !valid) {
    return Errorf("push {}: {}", branch, W{base::Error::New("not a valid branch name")});
  }

  base::Result<RemotePtr> remote = SiteRemote(r, CloneURL(*this, owner, repo_name));
  if (!remote.ok()) return Errorf("push {}: {}", branch, W{remote.error()});
  RemoteCall call = NewCall(*this, ctx);
  git_push_options opts = GIT_PUSH_OPTIONS_INIT;
  opts.callbacks = Callbacks(call);
  opts.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
  std::vector<std::string> spec = {ref + ":" + ref};
  StrArray refspecs(spec);
  if (int rc = git_remote_push(remote->get(), &refspecs.array, &opts); rc < 0) {
    return Errorf("push {}: {}", branch, W{RemoteError(rc, call)});
  }
  if (!call.rejected.empty()) return Errorf("push {}: {}", branch, W{base::Error::New(Redact(call.rejected, token))});

  base::Result<ConfigPtr> cfg = LocalConfig(r);
  if (!cfg.ok()) return Errorf("read repo config: {}", W{cfg.error()});
  std::string section = "branch." + std::string(branch);
  if (base::Error err = SetConfig(cfg->get(), {{section + ".remote", "origin"}, {section + ".merge", ref}})) {
    return Errorf("record branch upstream: {}", W{err});
  }
  return {};
}

base::Result<std::string> Manager::Diff(const base::Context& ctx, const std::string& dir, std::string_view base) const {
  base::Result<Change> change = MakeChange(ctx, dir, base);
  if (!change.ok()) return change.error();
  git_repository* repo = change->repo.get();
  git_diff* diff = change->diff.get();
  // Added and deleted files larger than kLibraryFileBytes: a binary one is
  // marked binary before the library reads it, a text one is written here.
  std::vector<LargeFile> large;
  std::unordered_map<const git_diff_delta*, size_t> index;
  for (size_t i = 0, n = git_diff_num_deltas(diff); i < n; ++i) {
    auto* delta = const_cast<git_diff_delta*>(git_diff_get_delta(diff, i));
    index[delta] = i;
    auto* side = const_cast<git_diff_file*>(WholeFileSide(delta));
    if (side == nullptr) continue;
    base::Result<uint64_t> size = BlobSize(repo, side->id);
    if (!size.ok()) return Errorf("diff {}...HEAD: {}", RemoteBaseRef(base), W{size.error()});
    if (*size <= kLibraryFileBytes) continue;
    base::Result<bool> binary = IsBinary(ctx, repo, *side);
    if (!binary.ok()) return Errorf("diff {}...HEAD: {}", RemoteBaseRef(base), W{binary.error()});
    if (*binary) {
      side->flags |= GIT_DIFF_FLAG_BINARY;
      delta->flags |= GIT_DIFF_FLAG_BINARY;
      continue;
    }
    large.push_back({.index = i, .added = delta->status == GIT_DELTA_ADDED, .file = *side});
    delta->status = GIT_DELTA_UNMODIFIED;  // passed over by the walk
  }
  Walk walk{.ctx = ctx};
  size_t next = 0;
  base::Error large_err;
  const int abbrev = large.empty() ? 0 : AbbrevLength(repo);
  // Writes the large files that come before the diff's entry `until`.
  auto write_large = [&](size_t until) {
    for (; next < large.size() && large[next].index < until && !walk.truncated; ++next) {
      if ((large_err = AppendLargeFile(walk, repo, large[next], abbrev))) return -1;
    }
    return walk.truncated ? kWalkFull : 0;
  };
  walk.before_file = [&](const git_diff_delta* delta) {
    auto it = index.find(delta);
    return write_large(it == index.end() ? 0 : it->second);
  };
  int rc = git_diff_print(diff, GIT_DIFF_FORMAT_PATCH, OnPrintLine, &walk);
  if (rc >= 0 && write_large(SIZE_MAX) < 0) rc = -1;
  if (large_err) return Errorf("diff {}...HEAD: {}", RemoteBaseRef(base), W{ctx.Err() ? ctx.Err() : large_err});
  if (walk.truncated) {
    git_error_clear();
    if (!walk.text.empty() && walk.text.back() != '\n') walk.text.push_back('\n');
    walk.text.append(kDiffTruncatedMarker);
  } else if (rc < 0) {
    return WalkError(rc, walk, base);
  }
  return std::move(walk.text);
}

base::Result<std::vector<std::string>> Manager::ChangedFiles(const base::Context& ctx, const std::string& dir,
                                                             std::string_view base) const {
  base::Result<Change> change = MakeChange(ctx, dir, base);
  if (!change.ok()) return change.error();
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  size_t n = git_diff_num_deltas(change->diff.get());
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(change->diff.get(), i);
    const char* path = d->status == GIT_DELTA_DELETED ? d->old_file.path : d->new_file.path;
    if (path == nullptr || *path == '\0') continue;
    if (seen.insert(path).second) paths.emplace_back(path);
  }
  return paths;
}

base::Result<int64_t> Manager::ChangedLines(const base::Context& ctx, const std::string& dir,
                                            std::string_view base) const {
  base::Result<Change> change = MakeChange(ctx, dir, base);
  if (!change.ok()) return change.error();
  base::Result<int64_t> whole = CountWholeFiles(ctx, change->repo.get(), change->diff.get());
  if (!whole.ok()) {
    return Errorf("diff {}...HEAD: {}", RemoteBaseRef(base), W{ctx.Err() ? ctx.Err() : whole.error()});
  }
  Walk walk{.ctx = ctx};
  if (int rc = git_diff_foreach(change->diff.get(), OnWalkFile, nullptr, nullptr, OnWalkLine, &walk); rc < 0) {
    return WalkError(rc, walk, base);
  }
  return *whole + walk.lines;
}

base::Result<Prepared> Manager::Prepare(const base::Context& ctx, std::string_view owner, std::string_view repo,
                                        std::string_view base, int64_t issue, std::string_view title,
                                        std::string_view body, std::string_view labels) const {
  Setup();
  for (std::string_view name : {owner, repo}) {
    if (base::Error err = CheckName(name)) return err;
  }
  std::string dir = Dir(owner, repo, issue);
  if (base::Error err = CheckUnderWorkDir(work_dir, dir)) return err;
  std::string branch = OstrelBranch(issue, title, body, labels);

  if (IsPrepared(dir)) {
    // Directory names can be shared ("a-b/c" and "a/b-c"): a copy cloned from
    // another repository is neither refreshed nor handed out as this one.
    if (base::Error err = RequireOrigin(dir, CloneURL(*this, owner, repo), token)) {
      return Errorf("open prepared worktree: {}", W{err});
    }
    if (base::Error err = Refresh(*this, ctx, dir, owner, repo, base, branch)) return err;
    return Prepared{dir, branch};
  }

  if (base::Error err = RemoveAll(dir)) return Errorf("clear stale worktree: {}", W{err});
  if (base::Error err = base::MkdirAll(base::Dir(dir), 0755)) return Errorf("create worktree parent: {}", W{err});

  RemoteCall call = NewCall(*this, ctx);
  git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
  opts.fetch_opts.callbacks = Callbacks(call);
  opts.fetch_opts.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
  std::string base_branch(base);
  opts.checkout_branch = base_branch.c_str();  // the library wants the short name
  opts.remote_cb = OnCreateRemote;
  std::string url = CloneURL(*this, owner, repo);
  git_repository* cloned = nullptr;
  if (int rc = git_clone(&cloned, url.c_str(), dir.c_str(), &opts); rc < 0) {
    return Errorf("clone {}/{}: {}", owner, repo, W{RemoteError(rc, call)});
  }
  RepoPtr r(cloned);
  if (base::Error err = SetIdentity(*this, cloned)) return err;
  if (base::Error err = RequireWorkTree(cloned, dir)) return Errorf("open worktree: {}", W{err});
  if (base::Error err = CreateBranchAtHead(cloned, branch)) return Errorf("create branch {}: {}", branch, W{err});
  if (base::Error err = WriteSentinel(dir)) return err;
  return Prepared{dir, branch};
}

base::Error Manager::Cleanup(std::string_view owner, std::string_view repo, int64_t issue) const {
  for (std::string_view name : {owner, repo}) {
    if (base::Error err = CheckName(name)) return err;
  }
  std::string dir = Dir(owner, repo, issue);
  if (base::Error err = CheckUnderWorkDir(work_dir, dir)) return err;
  return RemoveAll(dir);
}

namespace {

// The links a checkout must not pass: the library's forced checkout writes a
// file through a symbolic link standing where a file is tracked, and writes
// and removes files through a link standing where a directory is. Whoever
// worked in the copy can have left such links; each one found where the
// index or `tree` has a file or a directory (not a link) is removed first.
struct LinksInTheWay {
  const std::string& dir;
  std::unordered_set<std::string> checked_dirs;
  base::Error err;

  // Removes a link at `path` (relative to dir) when `tracked_link` is false.
  bool Clear(const std::string& path, bool tracked_link) {
    struct stat st {};
    std::string full = base::Join(dir, path);
    if (tracked_link || ::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
      err = base::PathError("unlink", full, errno);
      return false;
    }
    return true;
  }

  bool ClearPath(const std::string& path, bool tracked_link) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string parent = path.substr(0, slash);
      if (checked_dirs.insert(parent).second && !Clear(parent, false)) return false;
    }
    return Clear(path, tracked_link);
  }
};

int OnTreeEntry(const char* root, const git_tree_entry* entry, void* payload) {
  auto* links = static_cast<LinksInTheWay*>(payload);
  try {
    std::string path = std::string(root) + git_tree_entry_name(entry);
    return links->ClearPath(path, git_tree_entry_filemode(entry) == GIT_FILEMODE_LINK) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

base::Error ClearLinksInTheWay(git_repository* repo, const std::string& dir, const git_object* target) {
  LinksInTheWay links{.dir = dir};
  git_index* idx = nullptr;
  if (int rc = git_repository_index(&idx, repo); rc < 0) return GitError(rc);
  IndexPtr index(idx);
  for (size_t i = 0, n = git_index_entrycount(idx); i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(idx, i);
    if (!links.ClearPath(e->path, e->mode == GIT_FILEMODE_LINK)) return links.err;
  }
  git_object* tree = nullptr;
  if (int rc = git_object_peel(&tree, target, GIT_OBJECT_TREE); rc < 0) return GitError(rc);
  ObjectPtr owned(tree);
  if (int rc = git_tree_walk(reinterpret_cast<git_tree*>(tree), GIT_TREEWALK_PRE, OnTreeEntry, &links); rc < 0) {
    return links.err ? links.err : GitError(rc);
  }
  return {};
}

}  // namespace

base::Error Refresh(const Manager& m, const base::Context& ctx, const std::string& dir, std::string_view owner,
                    std::string_view repo_name, std::string_view base, std::string_view branch) {
  Setup();
  base::Result<RepoPtr> repo = OpenRepo(dir);
  if (!repo.ok()) return Errorf("open prepared worktree: {}", W{repo.error()});
  git_repository* r = repo->get();
  if (base::Error err = Fetch(m, ctx, r, CloneURL(m, owner, repo_name))) return Errorf("fetch origin: {}", W{err});
  if (base::Error err = RequireWorkTree(r, dir)) return Errorf("open worktree: {}", W{err});

  std::string name(branch);
  if (SwitchBranch(r, name)) {
    if (base::Error err = CreateBranchAtHead(r, name)) return Errorf("checkout branch {}: {}", branch, W{err});
  }
  base::Result<git_oid> base_id = ResolveBase(r, base);
  if (!base_id.ok()) return {};
  git_object* target = nullptr;
  if (int rc = git_object_lookup(&target, r, &*base_id, GIT_OBJECT_COMMIT); rc < 0) {
    return Errorf("reset to {}: {}", RemoteBaseRef(base), W{GitError(rc)});
  }
  ObjectPtr owned(target);
  if (base::Error err = ClearLinksInTheWay(r, dir, target)) {
    return Errorf("reset to {}: {}", RemoteBaseRef(base), W{err});
  }
  if (int rc = git_reset(r, target, GIT_RESET_HARD, nullptr); rc < 0) {
    return Errorf("reset to {}: {}", RemoteBaseRef(base), W{GitError(rc)});
  }
  return {};
}

namespace {

// Whether the configuration entry `name` (as the library spells it) can
// change where a push of `branch` goes.
bool SteersPush(std::string_view name, std::string_view branch) {
  if (name == "remote.origin.url" || name == "remote.origin.pushurl" || name == "remote.pushdefault" ||
      name == "include.path" || name.starts_with("includeif.")) {
    return true;
  }
  if (name.starts_with("url.") && (name.ends_with(".insteadof") || name.ends_with(".pushinsteadof"))) return true;
  std::string_view key = name;
  if (!key.starts_with("branch.")) return false;
  key.remove_prefix(std::string_view("branch.").size());
  if (!key.starts_with(branch) || key.size() <= branch.size() || key[branch.size()] != '.') return false;
  key.remove_prefix(branch.size() + 1);
  return key == "remote" || key == "pushremote";
}

}  // namespace

base::Result<std::vector<ConfigEntry>> PushSettings(const std::string& dir, std::string_view branch) {
  Setup();
  git_repository* r = nullptr;
  int rc = git_repository_open_ext(&r, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  RepoPtr repo(r);
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return std::vector<ConfigEntry>{};
  }
  if (rc < 0) return GitError(rc);
  git_config* c = nullptr;
  if (rc = git_repository_config_snapshot(&c, r); rc < 0) return GitError(rc);
  ConfigPtr cfg(c);
  git_config_iterator* it = nullptr;
  if (rc = git_config_iterator_new(&it, c); rc < 0) return GitError(rc);
  Owned<git_config_iterator, git_config_iterator_free> owned(it);
  std::vector<ConfigEntry> settings;
  git_config_entry* entry = nullptr;
  while ((rc = git_config_next(&entry, it)) == 0) {
    if (SteersPush(entry->name, branch)) settings.push_back({entry->name, entry->value ? entry->value : ""});
  }
  if (rc != GIT_ITEROVER) return GitError(rc);
  git_error_clear();
  return settings;
}

std::optional<std::string> FirstChangedSetting(const std::vector<ConfigEntry>& before,
                                               const std::vector<ConfigEntry>& after) {
  using Values = std::unordered_map<std::string_view, std::vector<std::string_view>>;
  auto group = [](const std::vector<ConfigEntry>& entries) {
    Values by_name;
    for (const ConfigEntry& e : entries) by_name[e.name].push_back(e.value);
    return by_name;
  };
  const Values was = group(before), is = group(after);
  for (const std::vector<ConfigEntry>* side : {&before, &after}) {
    for (const ConfigEntry& e : *side) {
      auto a = was.find(e.name), b = is.find(e.name);
      if (a == was.end() || b == is.end() || a->second != b->second) return e.name;
    }
  }
  return std::nullopt;
}

base::Error WriteSentinel(const std::string& dir) {
  std::string path = SentinelPath(dir);
  // A fresh file, never a write through whatever already sits at the path.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("write prepared sentinel: {}", W{base::PathError("unlink", path, errno)});
  }
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return Errorf("write prepared sentinel: {}", W{base::PathError("open", path, errno)});
  return {};
}

}  // namespace ostrel::worktree
