/*
 * Finds a directory's Go files, has the script helper parse each one, and counts the tool
 * registrations it reports. Discover drives the work: Glob lists the paths through a SourceFS,
 * ReadFacts sends one file's text to the helper and decodes the reply, and each literal entry is
 * offered to the registry. A file that cannot be read or parsed adds an error and the loop goes
 * on, while a bad pattern ends the run before any file is read.
 */
#include "internal/tools/discover.h"

#include <utility>

#include "base/path.h"
#include "base/repo_file.h"
#include "internal/scripthost/scripthost.h"

namespace ostrel::tools {
namespace {

// A backslash counts too: it escapes the next character, so such a pattern is not a literal name
// and has to go through base::Match.
bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// The matches of the one-element pattern `file` among the entries of dir,
// appended to m; a directory that cannot be listed adds nothing.
base::Error GlobIn(const base::Context& ctx, const SourceFS& fs, const std::string& dir, std::string_view file,
                   std::vector<std::string>& m) {
  auto names = fs.ReadDir(ctx, dir);
  if (!names.ok()) return {};
  for (const std::string& n : *names) {
    auto matched = base::Match(file, n);
    if (!matched.ok()) return matched.error();
    if (*matched) m.push_back(base::Join(dir, n));
  }
  return {};
}

base::Result<std::vector<std::string>> GlobDepth(const base::Context& ctx, const SourceFS& fs,
                                                 std::string_view pattern, int depth) {
  // Each level of recursion strips one path element, so this bounds the stack for a pattern with
  // very many of them.
  if (depth > 10000) return base::Error(base::ErrBadPattern);
  // Matched against an empty name only for the error, so a malformed pattern is reported even
  // where no directory can be listed.
  if (auto ok = base::Match(pattern, ""); !ok.ok()) return ok.error();
  if (!HasMeta(pattern)) {
    // Whether the name exists: its directory lists it.
    std::vector<std::string> m;
    auto names = fs.ReadDir(ctx, base::Dir(pattern));
    if (names.ok()) {
      for (const auto& n : *names) {
        if (n == base::Base(pattern)) m.emplace_back(pattern);
      }
    }
    return m;
  }
  auto [dir_part, file] = base::Split(pattern);
  std::string dir = dir_part.empty() ? "." : dir_part.substr(0, dir_part.size() - 1);
  std::vector<std::string> m;
  if (!HasMeta(dir)) {
    if (auto err = GlobIn(ctx, fs, dir, file, m)) return err;
    return m;
  }
  // Without progress the recursion below would repeat itself on the same pattern.
  if (dir == pattern) return base::Error(base::ErrBadPattern);
  auto dirs = GlobDepth(ctx, fs, dir, depth + 1);
  if (!dirs.ok()) return dirs.error();
  for (const std::string& d : *dirs) {
    if (auto err = GlobIn(ctx, fs, d, file, m)) return err;
  }
  return m;
}

class OsFS final : public SourceFS {
 public:
  explicit OsFS(std::string root) : root_(std::move(root)) {}

  base::Result<std::vector<std::string>> ReadDir(const base::Context&, const std::string& dir) const override {
    auto entries = base::ReadRepoDir(root_, dir);
    if (!entries.ok()) return entries.error();
    std::vector<std::string> names;
    for (auto& e : *entries) names.push_back(std::move(e.name));
    return names;
  }

  base::Result<std::string> ReadFile(const base::Context& ctx, const std::string& name) const override {
    return base::ReadRepoFile(ctx, root_, name, base::kMaxRepoScriptBytes);
  }

 private:
  std::string root_;
};

// What the helper read from one file: the registration calls and the literal
// entries among them, or Go's parse error.
struct Facts {
  int calls = 0;
  std::vector<ToolEntry> entries;
};

// Fills an entry from the helper's description of one literal. No handler is set, since source
// text cannot supply one.
base::Result<ToolEntry> DecodeEntry(scripthost::Value& j) {
  ToolEntry e;
  for (auto [key, field] : {std::pair{"name", &e.name}, std::pair{"toolset", &e.toolset},
                            std::pair{"description", &e.description}, std::pair{"emoji", &e.emoji}}) {
    if (auto err = scripthost::DecodeField(j, key, *field)) return err;
  }
  if (auto err = scripthost::DecodeField(j, "requiresEnv", e.requires_env)) return err;
  if (auto err = scripthost::DecodeField(j, "isAsync", e.is_async)) return err;
  if (auto err = scripthost::DecodeField(j, "maxResultSizeChars", e.max_result_size_chars)) return err;
  std::string schema;
  if (auto err = scripthost::DecodeField(j, "schema", schema)) return err;
  if (!schema.empty()) {
    // JSON text; its members are moved, never copied: a schema can nest as
    // deep as Go's parser allows.
    Value parsed = Value::parse(schema, nullptr, false);
    // Parsing runs with exceptions off, so malformed text gives a discarded value, which is no
    // object either. Both cases end here.
    if (!parsed.is_object()) return base::Error::New("schema: not a JSON object");
    for (auto& [k, v] : parsed.items()) e.schema.emplace(k, std::move(v));
  }
  return e;
}

base::Result<Facts> ReadFacts(const base::Context& ctx, scripthost::Interpreter& helper, const std::string& path,
                              const std::string& src) {
  // The helper gets the text itself along with the path, which turns up in parse errors such as
  // "tools/b.go:3:6".
  scripthost::Value args{{"path", scripthost::EncodeText(path)}, {"src", scripthost::EncodeText(src)}};
  auto r = helper.Command(ctx, "discoverTools", std::move(args));
  if (!r.ok()) return r.error();
  scripthost::Value& reply = *r;
  if (!reply.is_object()) return base::Error::New("discover: bad reply");
  std::string parse_error;
  if (auto err = scripthost::DecodeField(reply, "parseError", parse_error)) return err;
  if (!parse_error.empty()) return base::Error::New(std::move(parse_error));
  Facts facts;
  if (auto err = scripthost::DecodeField(reply, "calls", facts.calls)) return err;
  // A reply without an entries array means no literals, but an element that is not an object fails
  // the whole file, and its calls then go uncounted.
  if (auto it = reply.find("entries"); it != reply.end() && it->is_array()) {
    for (auto& j : *it) {
      if (!j.is_object()) return base::Error::New("discover: bad entry");
      auto e = DecodeEntry(j);
      if (!e.ok()) return base::Errorf("discover: entry: {}", base::W{e.error()});
      facts.entries.push_back(std::move(*e));
    }
  }
  return facts;
}

}  // namespace

base::Result<std::vector<std::string>> Glob(const base::Context& ctx, const SourceFS& fs, std::string_view pattern) {
  return GlobDepth(ctx, fs, pattern, 0);
}

std::unique_ptr<SourceFS> DirFS(std::string root) { return std::make_unique<OsFS>(std::move(root)); }

Discovery Registry::Discover(const base::Context& ctx, const SourceFS& fs, std::string_view dir) {
  auto paths = Glob(ctx, fs, base::Join(dir, "*.go"));
  if (!paths.ok()) return {0, paths.error()};
  Discovery out;
  std::vector<base::Error> errs;
  std::shared_ptr<scripthost::Interpreter> helper;  // started for the first file read
  for (const std::string& path : *paths) {
    auto src = fs.ReadFile(ctx, path);
    if (!src.ok()) {
      errs.push_back(base::Errorf("read {}: {}", path, base::W{src.error()}));
      continue;
    }
    // With no readable file the helper is never started. If a start fails, the pointer stays null
    // and the next readable file tries again.
    if (!helper) {
      auto started = scripthost::StartHelper(ctx);
      if (!started.ok()) {
        errs.push_back(base::Errorf("parse {}: {}", path, base::W{started.error()}));
        continue;
      }
      helper = std::move(*started);
    }
    base::Result<Facts> facts = ReadFacts(ctx, *helper, path, *src);
    if (!facts.ok()) {
      errs.push_back(base::Errorf("parse {}: {}", path, base::W{facts.error()}));
      continue;
    }
    // Counts every reported call, whether or not it had a literal entry and whether or not the
    // registry accepts that entry.
    out.count += facts->calls;
    for (ToolEntry& e : facts->entries) {
      // Each entry goes in a batch of its own, so a refused one does not affect the others. The
      // result is dropped, so a refusal does not appear in out.err.
      std::vector<ToolEntry> one;
      one.push_back(std::move(e));
      (void)RegisterBatch(one);
    }
  }
  out.err = base::Join(std::move(errs));
  return out;
}

}  // namespace ostrel::tools
