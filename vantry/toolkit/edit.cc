#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/json.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"

namespace vantry::toolkit {

base::Error FromJSON(const base::json::Value& v, EditAction& a) {
  return base::json::DecodeObject(
      v, "EditAction", {{"old_text", a.old_text}, {"new_text", a.new_text}, {"replace_all", a.replace_all}});
}

base::Result<ParsedEdit> parseEditParams(const std::string& args) {
  ParsedEdit out;
  base::json::RawMessage edits;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  bool replace_all = false;
  base::Result<base::json::Document> doc = base::json::Parse(args);
  if (!doc.ok()) return doc.error();
  if (base::Error err = base::json::DecodeObject(doc->root(), "",
                                                 {{"path", out.path},
                                                  {"edits", edits},
                                                  {"old_text", old_text},
                                                  {"new_text", new_text},
                                                  {"replace_all", replace_all}})) {
    return err;
  }
  if (!edits.text.empty() && edits.text != "null") {
    base::Result<base::json::Document> list = base::json::Parse(edits.text);
    if (list.ok() && list->root().is_string()) list = base::json::Parse(list->root().str());
    base::Error err = list.error();
    if (!err) err = base::json::Decode(list->root(), out.edits);
    if (err) return base::Errorf("invalid edits: {}", base::W{err});
  }
  if (old_text && new_text) out.edits.push_back(EditAction{*old_text, *new_text, replace_all});
  return out;
}

std::vector<std::pair<size_t, size_t>> indexAll(std::string_view text, std::string_view needle) {
  std::vector<std::pair<size_t, size_t>> out;
  if (needle.empty()) return out;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos)) {
    out.emplace_back(pos, pos + needle.size());
    pos += needle.size();
  }
  return out;
}

std::string stripTrailingWhitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (true) {
    size_t nl = s.find('\n', i);
    std::string_view line = s.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    size_t keep = line.find_last_not_of(" \t");
    out.append(line.substr(0, keep == std::string_view::npos ? 0 : keep + 1));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    i = nl + 1;
  }
  return out;
}

namespace {

// The text with blanks and tabs at line ends removed, and for each line where
// its kept bytes start in both texts and where its line feed is in the text.
struct StrippedIndex {
  std::string stripped;
  struct Line {
    size_t stripped_start;
    size_t text_start;
    size_t kept;
    size_t text_nl;
  };
  std::vector<Line> lines;

  size_t ToText(size_t p) const {
    auto it = std::upper_bound(lines.begin(), lines.end(), p,
                               [](size_t v, const Line& l) { return v < l.stripped_start; });
    const Line& l = *std::prev(it);
    if (p < l.stripped_start + l.kept) return l.text_start + (p - l.stripped_start);
    return l.text_nl;
  }
};

StrippedIndex buildStrippedIndex(std::string_view text) {
  StrippedIndex idx;
  idx.stripped.reserve(text.size());
  size_t i = 0;
  while (true) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(i, end - i);
    size_t keep = line.find_last_not_of(" \t");
    keep = keep == std::string_view::npos ? 0 : keep + 1;
    idx.lines.push_back({idx.stripped.size(), i, keep, end});
    idx.stripped.append(line.substr(0, keep));
    if (nl == std::string_view::npos) break;
    idx.stripped.push_back('\n');
    i = nl + 1;
  }
  return idx;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> fuzzyIndexAll(std::string_view text, std::string_view needle) {
  std::string n = stripTrailingWhitespace(needle);
  if (n.empty()) return {};
  StrippedIndex idx = buildStrippedIndex(text);
  std::vector<std::pair<size_t, size_t>> out;
  for (auto [s, e] : indexAll(idx.stripped, n)) {
    out.emplace_back(idx.ToText(s), e < idx.stripped.size() ? idx.ToText(e) : text.size());
  }
  return out;
}

namespace {

struct editSpan {
  size_t start;
  size_t end;
  const std::string* repl;
  size_t editIdx;
};

base::Error editNotFoundError(size_t i) {
  return base::Error::New(fmt::format(
      "edit {}: old_text not found in file; it must match exactly, including whitespace and indentation", i + 1));
}

base::Error editAmbiguousError(size_t i, size_t count) {
  return base::Error::New(fmt::format(
      "edit {}: old_text appears {} times in file; add surrounding context to make it unique, or set replace_all",
      i + 1, count));
}

}  // namespace

base::Result<std::string> applyEdits(std::string_view text, const std::vector<EditAction>& edits) {
  std::vector<editSpan> spans;
  for (size_t i = 0; i < edits.size(); ++i) {
    const EditAction& e = edits[i];
    if (e.old_text.empty()) return base::Error::New(fmt::format("edit {}: old_text must not be empty", i + 1));
    if (e.old_text == e.new_text) {
      return base::Error::New(fmt::format("edit {}: old_text and new_text are identical", i + 1));
    }
    std::vector<std::pair<size_t, size_t>> found = indexAll(text, e.old_text);
    if (e.replace_all) {
      if (found.empty()) found = fuzzyIndexAll(text, e.old_text);
      if (found.empty()) return editNotFoundError(i);
      for (auto [s, en] : found) spans.push_back({s, en, &e.new_text, i});
      continue;
    }
    if (found.size() > 1) return editAmbiguousError(i, found.size());
    if (found.empty()) {
      found = fuzzyIndexAll(text, e.old_text);
      if (found.size() > 1) return editAmbiguousError(i, found.size());
      if (found.empty()) return editNotFoundError(i);
    }
    spans.push_back({found[0].first, found[0].second, &e.new_text, i});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const editSpan& a, const editSpan& b) { return a.start < b.start; });
  for (size_t k = 1; k < spans.size(); ++k) {
    if (spans[k].start < spans[k - 1].end) {
      return base::Error::New(fmt::format("edits {} and {} overlap in the file; merge them into a single edit",
                                          spans[k - 1].editIdx + 1, spans[k].editIdx + 1));
    }
  }
  // The result is sized before it is built: a short old_text replaced
  // everywhere by a long text could otherwise grow without bound.
  uint64_t size = text.size();
  for (const editSpan& s : spans) size += s.repl->size() - (s.end - s.start);
  if (size > static_cast<uint64_t>(maxWriteBytes)) {
    return base::Error::New(fmt::format("edits would make the file too large ({} > {})",
                                        FormatSize(static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX))),
                                        FormatSize(maxWriteBytes)));
  }
  std::string out;
  out.reserve(size);
  size_t pos = 0;
  for (const editSpan& s : spans) {
    out.append(text.substr(pos, s.start - pos));
    out.append(*s.repl);
    pos = s.end;
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

constexpr char kEditParameters[] =
    R"J({"type":"object","properties":{)J"
    R"J("path":{"type":"string","description":"Absolute or relative file path to edit"},)J"
    R"J("edits":{"type":"array","description":"One or more search-and-replace operations, each matched against the original file. Keep old_text as small as possible while still unique.",)J"
    R"J("items":{"type":"object","properties":{)J"
    R"J("old_text":{"type":"string","description":"Exact text to find (must match exactly including whitespace and be unique in the file unless replace_all is set)"},)J"
    R"J("new_text":{"type":"string","description":"Replacement text"},)J"
    R"J("replace_all":{"type":"boolean","description":"Replace all occurrences of old_text. Defaults to false (old_text must be unique)."}},)J"
    R"J("required":["old_text","new_text"]}}},)J"
    R"J("required":["path","edits"]})J";

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t i = s.find(from); i != std::string_view::npos; i = s.find(from, pos)) {
    out.append(s.substr(pos, i - pos));
    out.append(to);
    pos = i + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

Result editFile(const std::string& cwd, MutationQueue* queue, ReadTracker* tracker, const std::string& args) {
  base::Result<ParsedEdit> parsed = parseEditParams(args);
  if (!parsed.ok()) return ErrorResult(fmt::format("invalid parameters: {}", parsed.error()));
  ParsedEdit& p = *parsed;
  if (p.edits.empty()) return ErrorResult("at least one edit is required");
  std::string resolved = resolvePath(cwd, p.path);
  std::optional<Confined> target = confine(cwd, resolved);
  if (!target) return ErrorResult("path escapes working directory");
  if (tracker != nullptr) {
    if (base::Error err = tracker->CheckRead(cwd, p.path)) return ErrorResult(err.message());
  }
  base::Result<FileInfo> fi = statFile(*target, resolved);
  if (!fi.ok()) return fileFailure("error stating file", fi.error());
  auto tooLarge = [](int64_t size) {
    return ErrorResult(fmt::format("file too large to edit ({} > {})", FormatSize(size), FormatSize(maxReadBytes)));
  };
  if (fi->size > maxReadBytes) return tooLarge(fi->size);
  if (fi->is_dir) return ErrorResult(fmt::format("error reading file: {}", PathError("read", resolved, EISDIR)));
  if (!fi->is_regular) return ErrorResult(ErrNotRegular.text);

  MutationQueue::Lease lease;
  if (queue != nullptr) lease = queue->Acquire(target->real);
  base::Result<ReadOutcome> data = readRegularFile(*target, resolved, maxReadBytes);
  if (!data.ok()) {
    if (base::Is(data.error(), ErrNotRegular)) return ErrorResult(ErrNotRegular.text);
    return fileFailure("error reading file", data.error());
  }
  if (data->too_large) return tooLarge(data->size);

  std::string_view raw = data->data;
  const bool bom = raw.starts_with("\xEF\xBB\xBF");
  if (bom) raw.remove_prefix(3);
  const bool crlf = raw.find("\r\n") != std::string_view::npos;
  std::string text = crlf ? replaceAll(raw, "\r\n", "\n") : std::string(raw);
  if (crlf) {
    // Texts copied from the file carry its CR LF; match them as the file is matched.
    for (EditAction& e : p.edits) {
      e.old_text = replaceAll(e.old_text, "\r\n", "\n");
      e.new_text = replaceAll(e.new_text, "\r\n", "\n");
    }
  }
  base::Result<std::string> edited = applyEdits(text, p.edits);
  if (!edited.ok()) {
    std::string msg = edited.error().message();
    std::string kind = msg.find("old_text not found") != std::string::npos ? "stale_edit" : "invalid_arguments";
    return ErrorResult(msg + "; no edits were written; reread the smallest affected range before retrying", kind);
  }
  if (*edited == text) {
    return ErrorResult(fmt::format("no changes made to {}: the edits produced identical content", resolved));
  }
  std::string written = crlf ? replaceAll(*edited, "\n", "\r\n") : std::move(*edited);
  std::string out = bom ? "\xEF\xBB\xBF" + written : written;
  if (base::Error err = writeFileAtomic(*target, out, fi->perm)) return fileFailure("error writing file", err);
  Result r;
  r.content = fmt::format("applied {} edit(s) to {}", p.edits.size(), resolved);
  r.details = DiffDetails{resolved, std::move(text), std::move(written)};
  return r;
}

}  // namespace

Tool NewEditTool(const std::string& cwd, std::shared_ptr<MutationQueue> queue,
                 std::shared_ptr<ReadTracker> tracker) {
  // The same for every run.
  static const std::shared_ptr<const Schema> schema = std::make_shared<const Schema>(Schema{
      .name = "edit",
      .description =
          "Edit an existing file using exact text replacement. Each edit specifies old_text (must match exactly "
          "including whitespace) and new_text. Every old_text is matched against the original file and must be unique "
          "in it; set replace_all to true to replace every occurrence instead. Edits must not overlap - merge nearby "
          "changes into one edit. All edits are validated first and applied atomically: on any failure the file is "
          "left unchanged.",
      .parameters = kEditParameters,
  });
  Tool t;
  t.schema = schema;
  t.execute = [cwd, queue = std::move(queue), tracker = std::move(tracker)](
                  const base::Context&, const std::string& args, UIBridge&) -> base::Result<Result> {
    return editFile(cwd, queue.get(), tracker.get(), args);
  };
  return t;
}

}  // namespace vantry::toolkit
