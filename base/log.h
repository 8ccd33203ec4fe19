// Structured logging as Go's log/slog does it: a JSON-lines logger (slog's
// JSON handler) for the worker's own log on standard error, and the process's
// default plain-text logger (slog's default handler through the log package:
// "2026/12/17 20:30:09 WARN message key=value").
//
// Loggers are cheap values sharing one output; every method is thread-safe and
// each line is written whole under the output's lock.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace base {

// slog's levels; a logger writes records at its minimum level and above.
enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key/value attribute of a record. Values: text, integers, floats, bools,
// durations (JSON: integer nanoseconds; text: "1.5s"), errors (their text),
// and raw JSON (Attr::JSON; embedded compactly, as text in the plain form).
class Attr {
 public:
  struct ErrorText {
    std::string text;
  };
  struct RawJSON {
    std::string text;
  };
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Duration, ErrorText, RawJSON>;

  Attr(std::string_view key, std::string_view v) : key_(key), value_(std::string(v)) {}
  Attr(std::string_view key, const char* v) : key_(key), value_(std::string(v)) {}
  Attr(std::string_view key, const std::string& v) : key_(key), value_(v) {}
  Attr(std::string_view key, bool v) : key_(key), value_(v) {}
  Attr(std::string_view key, double v) : key_(key), value_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view key, T v) : key_(key) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(v);
    } else {
      value_ = static_cast<uint64_t>(v);
    }
  }
  template <typename Rep, typename Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key_(key), value_(std::chrono::duration_cast<Duration>(d)) {}
  Attr(std::string_view key, const Error& err) : key_(key), value_(ErrorText{err.message()}) {}

  // A JSON text embedded as a value (compacted; an invalid text is logged as
  // the string "!ERROR:<parse error>").
  static Attr JSON(std::string_view key, std::string_view json_text) {
    Attr a(key, std::string_view());
    a.value_ = RawJSON{std::string(json_text)};
    return a;
  }

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

// Receives each complete line, ending in '\n', under the output's lock.
using LoggerSink = std::function<void(std::string_view line)>;

struct LoggerOptions {
  Level level = Level::kInfo;
  // Where lines go; standard error when empty.
  LoggerSink sink{};
  // The clock of the "time" field; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now{};
};

class Logger {
 public:
  using Sink = LoggerSink;

  using Options = LoggerOptions;

  // slog's JSON handler: {"time":"2026-12-17T20:30:09.123456789+01:00",
  // "level":"INFO","msg":"...",<attributes in order>} with the local zone's
  // offset ("Z" in UTC) and RFC 3339 nanoseconds without trailing zeros.
  static Logger JSON(Options opts = {});
  // Go's default logger: "2006/01/02 15:04:05 LEVEL msg key=value ..." in
  // local time; values with spaces, '=', quotes or unprintable runes quoted
  // as Go's strconv.Quote does.
  static Logger Text(Options opts = {});

  // A logger whose records carry attrs before their own, on the same output.
  Logger With(std::initializer_list<Attr> attrs) const;

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  // Log with attributes gathered at run time.
  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

 private:
  struct Output;
  Logger(std::shared_ptr<Output> out, bool json) : out_(std::move(out)), json_(json) {}
  void AppendAttrs(std::string& line, const Attr* begin, const Attr* end) const;

  std::shared_ptr<Output> out_;
  bool json_ = true;
  // The With attributes, already rendered in this logger's form.
  std::string prefix_;
};

// Go's time.Format(time.RFC3339Nano) in the local zone ("Z" in UTC, the
// fraction without trailing zeros); truncate the time to seconds for
// time.RFC3339. Thread-safe.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// The process's default logger: plain text on standard error at info and
// above (Go's log package default). Lives for the whole process.
const Logger& DefaultLogger();

}  // namespace base
