#include "core/base/pid_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(PidFile, WritesThePidTextOverLongerContents) {
  TempDir dir;
  const std::string path = dir.write("relay.pid", "1234567890\nold\n");
  ASSERT_EQ(writePidFile(path.c_str(), 42), PidFileWrite::Written);
  EXPECT_EQ(readFile(path), "42\n");

  const std::string fresh = dir.file("fresh.pid");
  const mode_t old = umask(0);
  const PidFileWrite written = writePidFile(fresh.c_str(), 7);
  umask(old);
  ASSERT_EQ(written, PidFileWrite::Written);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);  // other users' runs of the hooks read it
}

// The pid files live in directories other users can write to: a link planted there names a file of
// the planter's choosing, which must stay as it was.
TEST(PidFile, DoesNotFollowALinkAtItsPath) {
  TempDir dir;
  const std::string victim = dir.write("victim", "keep\n");
  const std::string link = dir.file("corvantis.pid");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_EQ(writePidFile(link.c_str(), 42), PidFileWrite::OpenFailed);
  EXPECT_EQ(readFile(victim), "keep\n");
}

// A lock file keeps its descriptor (and so its lock) for the life of the process; rewriting it after
// the process changed must replace the text wherever the descriptor's position stands.
TEST(PidFile, ReplacesContentsOfAnOpenFileFromTheStart) {
  TempDir dir;
  const std::string path = dir.file("lock.pid");
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(replacePidFileContents(fd.get(), 123456), PidFileWrite::Written);
  ASSERT_EQ(replacePidFileContents(fd.get(), 9), PidFileWrite::Written);
  EXPECT_EQ(readFile(path), "9\n");

  UniqueFd readOnly(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(replacePidFileContents(readOnly.get(), 1), PidFileWrite::TruncateFailed);
}

}  // namespace
