// A received file's later chunks where the file system gives neither an inode
// generation nor a birth time (as some FUSE and network file systems do). This
// test program's own statx(2) and ioctl(2) stand in front of the C library's and
// take both away, so such a file system can be played on any disk.
#include <linux/fs.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "lib/command_test_support.h"
#include "lib/commands.h"

namespace {

std::atomic<bool> no_generation_or_birth_time{false};

}  // namespace

extern "C" int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* out) noexcept {
  const int result = static_cast<int>(::syscall(SYS_statx, dir, path, flags, mask, out));
  if (result == 0 && no_generation_or_birth_time) out->stx_mask &= ~STATX_BTIME;
  return result;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (request == FS_IOC_GETVERSION && no_generation_or_birth_time) {
    errno = ENOTTY;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}

namespace lorvex::testing {
namespace {

class BlindFileSystem : public CommandWorld {
 protected:
  void SetUp() override {
    CommandWorld::SetUp();
    no_generation_or_birth_time = true;
  }
  void TearDown() override {
    no_generation_or_birth_time = false;
    CommandWorld::TearDown();
  }
};

ino_t inode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(BlindFileSystem, ANewFileThatTakesTheRemovedFilesNumberGetsNothingOfTheTransfer) {
  auto first = write_received_chunk(*handle, "a.txt", bytes_of("1"), true);
  ASSERT_TRUE(first) << first.error();
  const fs::path file(*first);
  const ino_t number = inode_of(file);
  // Removed, and a new file of someone else's made in its place: the system
  // hands out the freed number again.
  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    fs::remove(file);
    write_file(file, "someone else's");
    reused = inode_of(file) == number;
  }
  if (!reused) GTEST_SKIP() << "the file system gave the new file another number";

  auto later = write_received_chunk(*handle, "a.txt", bytes_of("2"), false);
  ASSERT_TRUE(later) << later.error();
  EXPECT_NE(*later, *first) << "the chunk was appended to the newer file";
  EXPECT_EQ(read_file(file), "someone else's");
  EXPECT_EQ(read_file(*later), "2");
}

}  // namespace
}  // namespace lorvex::testing
