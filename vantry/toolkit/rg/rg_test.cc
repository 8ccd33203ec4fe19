/*
 * Checks the carried executable from three sides: its bytes equal the rg on the host's search
 * path, the descriptor from Program is one read-only sealed image, and the fileImage fallback
 * leaves its directory empty. Version serves the last two: it executes a descriptor through
 * base::Run and returns the first output line, so an image is proved by running it and not just by
 * its flags. The first test needs an rg on the host, since that is what it compares with.
 */
#include "vantry/toolkit/rg/rg.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
  // Sizes come first because a mismatch then prints two numbers. The bytes go through a plain ==
  // so that a failure does not dump the whole image into the log.
  EXPECT_EQ(Binary().size(), s.str().size());
  EXPECT_TRUE(Binary() == s.str());
}

// The version line the program at `fd` prints.
std::string Version(int fd) {
  base::RunOptions o;
  o.argv = {"rg", "--version"};
  o.exec_fd = fd;
  base::RunResult run = base::Run(base::Context::Background(), o);
  EXPECT_FALSE(run.err) << run.err.message() << run.err_out.data;
  return run.out.data.substr(0, run.out.data.find('\n'));
}

// One descriptor for the process, read-only and sealed: nothing, not even a
// writer reopening it, changes what runs.
TEST(RgTest, ProgramPreparesOneSealedImagePerProcess) {
  // -2 is neither a descriptor nor the -1 stored for a failure, so a slot no thread wrote would
  // stand out.
  std::vector<int> got(4, -2);
  {
    // The inner scope ends by joining the threads, so got is complete before it is read.
    std::vector<std::jthread> threads;
    for (int& g : got) threads.emplace_back([&g] {
      base::Result<int> p = Program();
      g = p.ok() ? *p : -1;
    });
  }
  for (int g : got) EXPECT_EQ(g, got[0]);
  const int fd = got[0];
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  const int seals = fcntl(fd, F_GET_SEALS);
  // The sign is tested first because a failed call gives -1, in which every seal bit would look
  // set.
  EXPECT_TRUE(seals >= 0 && (seals & F_SEAL_WRITE) != 0) << seals;
  {
    base::UniqueFd writer(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_CLOEXEC));
    // The open may itself be refused; only when it succeeds is there a write for the seal to
    // reject.
    if (writer) {
      EXPECT_LT(::write(writer.get(), "x", 1), 0) << "the image took a write";
    }
  }
  EXPECT_TRUE(Version(fd).starts_with("ripgrep ")) << Version(fd);
}

// The fallback leaves no name behind, in success and in failure.
TEST(RgTest, FileImage) {
  base::testsupport::TempDir tmp;
  base::Result<base::UniqueFd> img = fileImage(tmp.path());
  ASSERT_TRUE(img.ok()) << img.error().message();
  struct stat st;
  ASSERT_EQ(fstat(img->get(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(fcntl(img->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(Version(img->get()).starts_with("ripgrep "));

  base::Result<base::UniqueFd> missing = fileImage(tmp.path() + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("create rg temp file: open " + tmp.path() + "/missing"))
      << missing.error().message();
  EXPECT_TRUE(missing.error().message().ends_with(": no such file or directory"));
}

}  // namespace
}  // namespace vantry::toolkit::rg
