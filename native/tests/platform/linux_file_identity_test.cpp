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

// The transfer's file is held open while the transfer lasts, so its number
// cannot go to a newer file: its chunks all reach it, and a file put in its
// place gets none of them.
TEST_F(BlindFileSystem, ATransferArrivesWholeAndAFileInItsPlaceGetsNothing) {
  auto first = write_received_chunk(*handle, "a.txt", bytes_of("1"), true);
  ASSERT_TRUE(first) << first.error();
  auto second = write_received_chunk(*handle, "a.txt", bytes_of("2"), false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  const fs::path file(*first);
  EXPECT_EQ(read_file(file), "12");

  const ino_t number = inode_of(file);
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::remove(file);
    write_file(file, "someone else's");
    ASSERT_NE(inode_of(file), number) << "a newer file took the held file's number";
  }
  auto later = write_received_chunk(*handle, "a.txt", bytes_of("3"), false);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "The received file was replaced by another file");
  EXPECT_EQ(read_file(file), "someone else's");
}

TEST_F(BlindFileSystem, PastThirtyTwoHeldFilesTheOldestTransfersLaterChunksAreRefusedNotWrittenBlind) {
  for (int n = 0; n < 33; ++n) {
    auto first = write_received_chunk(*handle, "f" + std::to_string(n) + ".txt", bytes_of("a"), true);
    ASSERT_TRUE(first) << first.error();
  }
  auto oldest = write_received_chunk(*handle, "f0.txt", bytes_of("b"), false);
  ASSERT_FALSE(oldest);
  EXPECT_EQ(oldest.error(), "The received file can no longer be checked; receive it again");
  auto newest = write_received_chunk(*handle, "f32.txt", bytes_of("b"), false);
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(read_file(*newest), "ab");
}

}  // namespace
}  // namespace lorvex::testing
