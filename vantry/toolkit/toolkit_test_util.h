// Helpers of the workspace tools' tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/file.h"
#include "base/testsupport/temp.h"
#include "vantry/toolkit/tool.h"

namespace vantry::toolkit::testing {

// Runs one call through a headless bridge; the built-in tools never fail the host.
inline Result Call(const Tool& t, const std::string& args,
                   const base::Context& ctx = base::Context::Background()) {
  HeadlessBridge bridge(std::nullopt, "");
  base::Result<Result> r = t.execute(ctx, args, bridge);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Result{};
}

inline std::string ReadFile(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  return data.ok() ? std::move(*data) : std::string();
}

inline void Write(const std::string& path, std::string_view content) {
  ASSERT_FALSE(base::testsupport::WriteFile(path, content)) << path;
}

inline mode_t Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vantry::toolkit::testing
