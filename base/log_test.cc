#include "base/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/json.h"

namespace base {
namespace {

using std::chrono::system_clock;

// Lines captured from a logger, with a fixed clock and time zone.
class LogTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  LoggerOptions Capture(Level level = Level::kInfo) {
    return {.level = level,
            .sink = [this](std::string_view line) { lines.emplace_back(line); },
            .now = [this] { return now; }};
  }

  // 2026-12-17T20:30:09.123456789Z
  system_clock::time_point now = system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(1797539409123456789)));
  std::vector<std::string> lines;
};

TEST_F(LogTest, JSONLinesAsSlog) {
  SetZone("UTC");
  Logger log = Logger::JSON(Capture());
  Logger task = log.With({{"task", 12}, {"repo", "a<b>&c"}});
  task.Info("stage complete", {{"status", "passed"},
                               {"elapsed", std::chrono::milliseconds(1500)},
                               {"ratio", 0.5},
                               {"ok", true},
                               {"big", uint64_t{18446744073709551615u}},
                               {"err", Error::New("boom \u2028")},
                               Attr::JSON("meta", R"( {"b": [1.50], "a": "<x>"} )")});
  log.Debug("dropped");
  log.Warn("odd", {{"nan", std::nan("")}, Attr::JSON("bad", "{")});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"time":"2026-12-17T20:30:09.123456789Z","level":"INFO","msg":"stage complete",)"
            R"("task":12,"repo":"a<b>&c","status":"passed","elapsed":1500000000,"ratio":0.5,"ok":true,)"
            R"("big":18446744073709551615,"err":"boom \u2028","meta":{"b":[1.50],"a":"<x>"}})"
            "\n");
  EXPECT_EQ(lines[1],
            R"({"time":"2026-12-17T20:30:09.123456789Z","level":"WARN","msg":"odd",)"
            R"("nan":"!ERROR:json: unsupported value: NaN","bad":"!ERROR:unexpected end of JSON input"})"
            "\n");
}

TEST_F(LogTest, TimeIsRFC3339NanoInLocalZone) {
  struct Case {
    const char* tz;
    int64_t ns;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"UTC", 1797539409000000000, "2026-12-17T20:30:09Z"},
                                         {"UTC", 1797539409120000000, "2026-12-17T20:30:09.12Z"},
                                         {"XST-5:30", 1797539409000000100, "2026-12-18T02:00:09.0000001+05:30"},
                                         {"YST7", 1797539409500000000, "2026-12-17T13:30:09.5-07:00"}}) {
    SCOPED_TRACE(c.tz);
    SetZone(c.tz);
    lines.clear();
    now = system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(c.ns)));
    Logger::JSON(Capture()).Error("x");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(R"({"time":")") + c.want + R"(","level":"ERROR","msg":"x"})" + "\n");
  }
}

TEST_F(LogTest, TextLinesAsGoDefaultLogger) {
  SetZone("UTC");
  Logger log = Logger::Text(Capture(Level::kDebug)).With({{"stage", "plan"}});
  log.Warn("task.json present but unparseable", {{"path", "/data/worktree/task.json"},
                                                  {"err", Error::New("invalid character 'x'")},
                                                  {"empty", ""},
                                                  {"eq", "a=b"},
                                                  {"tab", "a\tb"},
                                                  {"uni", "né"},
                                                  {"nbsp", "a\u00a0b"},
                                                  {"wait", std::chrono::milliseconds(1500)},
                                                  {"f", 1e21},
                                                  {"n", -3},
                                                  {"key with space", true}});
  log.Debug("debug shown");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "2026/12/17 20:30:09 WARN task.json present but unparseable stage=plan "
            "path=/data/worktree/task.json err=\"invalid character 'x'\" empty=\"\" eq=\"a=b\" "
            "tab=\"a\\tb\" uni=né nbsp=\"a\\u00a0b\" wait=1.5s f=1e+21 n=-3 \"key with space\"=true\n");
  EXPECT_EQ(lines[1], "2026/12/17 20:30:09 DEBUG debug shown stage=plan\n");
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::mutex mu;
  std::vector<std::string> got;
  Logger log = Logger::JSON({.sink = [&](std::string_view line) {
    std::lock_guard lock(mu);  // the logger already serialises; this guards `got` for the test
    got.emplace_back(line);
  }});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&log, t] {
        Logger l = log.With({{"thread", t}});
        for (int i = 0; i < 200; ++i) l.Info("tick", {{"i", i}, {"pad", std::string(100, 'x')}});
      });
    }
  }
  ASSERT_EQ(got.size(), 1600u);
  for (const std::string& line : got) {
    ASSERT_EQ(line.back(), '\n');
    EXPECT_TRUE(json::Parse(line).ok()) << line;
  }
}

}  // namespace
}  // namespace base
