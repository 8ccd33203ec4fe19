#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/json.h"
#include "base/strconv.h"
#include "base/text.h"

namespace base {

struct Logger::Output {
  std::mutex mu;
  Options opts;

  void Write(std::string_view line) {
    std::lock_guard lock(mu);
    if (opts.sink) {
      opts.sink(line);
      return;
    }
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::chrono::system_clock::time_point Now() const {
    return opts.now ? opts.now() : std::chrono::system_clock::now();
  }
};

namespace {

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

struct LocalTime {
  std::tm tm;
  long nanos;
};

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long nanos = static_cast<long>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  LocalTime lt{};
  localtime_r(&secs, &lt.tm);
  lt.nanos = nanos;
  return lt;
}

// Go's time.RFC3339Nano: fraction without trailing zeros, "Z" for UTC.
void AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t) {
  LocalTime lt = ToLocal(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt.tm);
  out += buf;
  if (lt.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", lt.nanos);
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  long off = lt.tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  out += buf;
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

namespace {

// slog's text rule: empty strings, and strings with space, '=', '"', control
// bytes or unprintable runes, are written as Go-quoted strings.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < kRuneSelf) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError || IsSpace(d.rune) || !IsPrint(d.rune)) return true;
    i += static_cast<size_t>(d.size);
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void AppendJSONValue(json::Writer& w, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x)) {
            w.Float64(x);
          } else {
            w.String("!ERROR:json: unsupported value: " + FormatFloat(x, 'g', -1, 64));
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, Duration>) {
          w.Int(x.count());
        } else if constexpr (std::is_same_v<T, Attr::ErrorText>) {
          w.String(x.text);
        } else {
          Result<std::string> c = json::Compact(x.text, false);
          if (c.ok()) {
            w.Raw(*c);
          } else {
            w.String("!ERROR:" + c.error().message());
          }
        }
      },
      v);
}

void AppendTextValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendTextString(out, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += FormatInt(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          out += FormatUint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, x, 'g', -1, 64);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += FormatDuration(x);
        } else {
          AppendTextString(out, x.text);
        }
      },
      v);
}

}  // namespace

Logger Logger::JSON(Options opts) {
  auto out = std::make_shared<Output>();
  out->opts = std::move(opts);
  return Logger(std::move(out), true);
}

Logger Logger::Text(Options opts) {
  auto out = std::make_shared<Output>();
  out->opts = std::move(opts);
  return Logger(std::move(out), false);
}

void Logger::AppendAttrs(std::string& line, const Attr* begin, const Attr* end) const {
  if (json_) {
    json::Writer w({.escape_html = false});
    for (const Attr* a = begin; a != end; ++a) {
      w.Key(a->key());
      AppendJSONValue(w, a->value());
    }
    if (begin != end) {
      line.push_back(',');
      line += w.str();
    }
    return;
  }
  for (const Attr* a = begin; a != end; ++a) {
    line.push_back(' ');
    AppendTextString(line, a->key());
    line.push_back('=');
    AppendTextValue(line, a->value());
  }
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  l.AppendAttrs(l.prefix_, attrs.begin(), attrs.end());
  return l;
}

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(out_->opts.level);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  LogAttrs(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128 + prefix_.size());
  auto now = out_->Now();
  if (json_) {
    line += "{\"time\":\"";
    AppendRFC3339Nano(line, now);
    line += "\",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":";
    json::Writer w({.escape_html = false});
    w.String(msg);
    line += w.str();
    line += prefix_;
    AppendAttrs(line, attrs.data(), attrs.data() + attrs.size());
    line += "}\n";
  } else {
    LocalTime lt = ToLocal(now);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &lt.tm);
    line += buf;
    line += LevelName(level);
    line.push_back(' ');
    line += msg;
    line += prefix_;
    AppendAttrs(line, attrs.data(), attrs.data() + attrs.size());
    line.push_back('\n');
  }
  out_->Write(line);
}

const Logger& DefaultLogger() {
  static const Logger* logger = new Logger(Logger::Text());
  return *logger;
}

}  // namespace base
