#include "vantry/toolkit/rg/rg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "base/testsupport/temp.h"

namespace vantry::toolkit::rg {
namespace {

TEST(RgTest, CarriesTheHostRipgrep) {
  char real[PATH_MAX];
  base::Result<std::string> host = base::LookPath("rg");
  ASSERT_TRUE(host.ok());
  ASSERT_NE(::realpath(host->c_str(), real), nullptr);
  std::ifstream in(real, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_EQ(Binary().size(), s.str().size());
  EXPECT_TRUE(Binary() == s.str());
}

TEST(RgTest, PathPreparesOncePerProcess) {
  std::vector<std::string> got(4);
  {
    std::vector<std::jthread> threads;
    for (auto& g : got) threads.emplace_back([&g] {
      base::Result<std::string> p = Path();
      g = p.ok() ? *p : "error: " + p.error().message();
    });
  }
  for (const std::string& g : got) EXPECT_EQ(g, got[0]);
  const std::string& path = got[0];
  ASSERT_TRUE(base::Base(base::Dir(path)).starts_with("kivo-rg-")) << path;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  base::RunOptions o;
  o.argv = {path, "--version"};
  base::RunResult run = base::Run(base::Context::Background(), o);
  EXPECT_TRUE(run.out.data.starts_with("ripgrep ")) << run.out.data;
  // The directory is the process's for good; this test removes what it made.
  ::unlink(path.c_str());
  ::rmdir(base::Dir(path).c_str());
}

TEST(RgTest, ExtractFailures) {
  base::testsupport::TempDir tmp;
  base::Result<std::string> p = extract(tmp.path() + "/missing");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().message().starts_with("create rg temp dir: mkdir " + tmp.path() + "/missing/kivo-rg-"))
      << p.error().message();
  EXPECT_TRUE(p.error().message().ends_with(": no such file or directory"));

  base::Result<std::string> ok = extract(tmp.path());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(base::Base(*ok), "rg");
}

}  // namespace
}  // namespace vantry::toolkit::rg
