#include "base/path.h"

#include <cstdint>

#include "base/text.h"

namespace base {
namespace {

constexpr char kSep = '/';

// The next chunk of a pattern: a run of non-star terms, after any stars that
// precede it. A '*' inside brackets does not end the chunk.
struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      // A trailing backslash is reported by MatchChunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// A possibly escaped rune of a class, consumed from the front of chunk.
// Malformed: nothing left, an unescaped '-' or ']', a trailing backslash, an
// invalid UTF-8 byte, or a class that ends with the pattern.
Result<char32_t> GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return ErrBadPattern;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return ErrBadPattern;
  }
  auto [r, n] = base::DecodeRune(chunk);
  chunk.remove_prefix(n);
  if ((r == kRuneError && n == 1) || chunk.empty()) return ErrBadPattern;
  return r;
}

// Whether the chunk matches the front of s, and what of s is left. The whole
// chunk is parsed even after a mismatch, so a malformed chunk is reported
// whenever it is reached.
struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
};

Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rune, n] = base::DecodeRune(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          Result<char32_t> lo = GetEsc(chunk);
          if (!lo.ok()) return lo.error();
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            Result<char32_t> h = GetEsc(chunk);
            if (!h.ok()) return h.error();
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kSep) failed = true;
          s.remove_prefix(base::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ErrBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

// The output of Clean, copied from the input only once it first differs.
class LazyBuf {
 public:
  explicit LazyBuf(std::string_view path) : path_(path) {}
  char At(size_t i) const { return copied_ ? buf_[i] : path_[i]; }
  void Append(char c) {
    if (!copied_) {
      if (w_ < path_.size() && path_[w_] == c) {
        ++w_;
        return;
      }
      buf_.assign(path_.substr(0, w_));
      copied_ = true;
    }
    buf_.resize(w_);
    buf_.push_back(c);
    ++w_;
  }
  size_t& w() { return w_; }
  std::string String() const {
    return copied_ ? buf_.substr(0, w_) : std::string(path_.substr(0, w_));
  }

 private:
  std::string_view path_;
  std::string buf_;
  bool copied_ = false;
  size_t w_ = 0;
};

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == kSep;
  const size_t n = path.size();
  LazyBuf out(path);
  // r: next byte to read; dotdot: where ".." must stop backtracking (after
  // the root, or after a leading run of ".." elements).
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.Append(kSep);
    r = dotdot = 1;
  }
  auto sep_at = [&](size_t i) { return i == n || path[i] == kSep; };
  while (r < n) {
    if (path[r] == kSep) {
      ++r;
    } else if (path[r] == '.' && sep_at(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && sep_at(r + 2)) {
      r += 2;
      if (out.w() > dotdot) {
        --out.w();
        while (out.w() > dotdot && out.At(out.w()) != kSep) --out.w();
      } else if (!rooted) {
        if (out.w() > 0) out.Append(kSep);
        out.Append('.');
        out.Append('.');
        dotdot = out.w();
      }
    } else {
      if ((rooted && out.w() != 1) || (!rooted && out.w() != 0)) out.Append(kSep);
      for (; r < n && path[r] != kSep; ++r) out.Append(path[r]);
    }
  }
  if (out.w() == 0) out.Append('.');
  return out.String();
}

std::string Join(const std::vector<std::string_view>& elems) {
  size_t i = 0;
  while (i < elems.size() && elems[i].empty()) ++i;
  if (i == elems.size()) return "";
  std::string joined(elems[i]);
  for (++i; i < elems.size(); ++i) {
    joined += kSep;
    joined += elems[i];
  }
  return Clean(joined);
}

std::string Join(const std::vector<std::string>& elems) {
  return Join(std::vector<std::string_view>(elems.begin(), elems.end()));
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto cannot = [&] {
    return Error::New("Rel: can't make " + std::string(targpath) + " relative to " +
                      std::string(basepath));
  };
  const bool base_slashed = !base.empty() && base[0] == kSep;
  const bool targ_slashed = !targ.empty() && targ[0] == kSep;
  if (base_slashed != targ_slashed) return cannot();

  // Advance [b0, bi) and [t0, ti) to the first elements that differ.
  const std::string_view b(base), t(targ);
  const size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && b[bi] != kSep) ++bi;
    while (ti < tl && t[ti] != kSep) ++ti;
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (b.substr(b0, bi - b0) == "..") return cannot();
  if (b0 == bl) return std::string(t.substr(t0));
  // Elements of base are left: climb out of each before descending.
  std::string up = "..";
  for (size_t i = b0; i < bl; ++i) {
    if (b[i] == kSep) up += "/..";
  }
  if (t0 != tl) {
    up += kSep;
    up += t.substr(t0);
  }
  return up;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == kSep) path.remove_suffix(1);
  const size_t i = path.rfind(kSep);
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const size_t i = path.rfind(kSep);
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != kSep; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == kSep; }

std::pair<std::string, std::string> Split(std::string_view path) {
  const size_t i = path.rfind(kSep);
  const size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest of the name unless it holds a '/'.
      return name.find(kSep) == std::string_view::npos;
    }
    // The chunk right here; as the last chunk it must also end the name,
    // otherwise a star before it may still find a later place.
    Result<ChunkMatch> here = MatchChunk(c.chunk, name);
    if (here.ok() && here->ok && (here->rest.empty() || !pattern.empty())) {
      name = here->rest;
      continue;
    }
    if (!here.ok()) return here.error();
    bool found = false;
    if (c.star) {
      // The star may take one more byte at a time, but never a '/'.
      for (size_t i = 0; i < name.size() && name[i] != kSep; ++i) {
        Result<ChunkMatch> later = MatchChunk(c.chunk, name.substr(i + 1));
        if (later.ok() && later->ok) {
          if (pattern.empty() && !later->rest.empty()) continue;
          name = later->rest;
          found = true;
          break;
        }
        if (!later.ok()) return later.error();
      }
    }
    // A mismatch ends here, without checking the syntax of what follows.
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace base
