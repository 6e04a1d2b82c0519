// The protection key where the state folder's file system has no hard links
// (vfat, exFAT, some FUSE file systems). This test program's own link(2) and
// renameat2(2) stand in front of the C library's, so such a file system's
// refusals can be played on any disk.
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "lib/command_test_support.h"
#include "lib/commands.h"
#include "platform/linux/linux_services.h"

namespace {

// Empty: the system call itself. Otherwise the refusal to give, or a stand-in.
std::function<int(const char*, const char*)> link_stand_in;
std::function<int(const char*, const char*, unsigned)> rename_stand_in;

}  // namespace

extern "C" int link(const char* from, const char* to) noexcept {
  if (link_stand_in) return link_stand_in(from, to);
  return static_cast<int>(::syscall(SYS_link, from, to));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  if (rename_stand_in) return rename_stand_in(from, to, flags);
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace lorvex::testing {
namespace {

int refuse(int error) {
  errno = error;
  return -1;
}

class KeyPlacement : public CommandWorld {
 protected:
  void TearDown() override {
    link_stand_in = nullptr;
    rename_stand_in = nullptr;
    CommandWorld::TearDown();
  }
  fs::path key_folder() const { return root / "state" / kAppIdentifier; }
  fs::path key() const { return key_folder() / linux_platform::KeyFileProtection::kKeyFileName; }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(key_folder()), fs::directory_iterator{}));
  }
};

TEST_F(KeyPlacement, AKeyIsMadeWhereTheFileSystemHasNoHardLinks) {
  struct Row {
    const char* what;
    int link_error;
    int rename_error;  // 0: the rename that refuses to replace works
  };
  const Row rows[] = {
      {"vfat: no links, rename works", EPERM, 0},
      {"no links, rename works", EOPNOTSUPP, 0},
      {"no links, no rename that refuses to replace", EPERM, EINVAL},
      {"neither call known", ENOSYS, ENOSYS},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(root / "state");
    link_stand_in = [&](const char*, const char*) { return refuse(row.link_error); };
    rename_stand_in = nullptr;
    if (row.rename_error != 0)
      rename_stand_in = [&](const char*, const char*, unsigned) { return refuse(row.rename_error); };
    linux_platform::KeyFileProtection protection(*folders, kAppIdentifier);
    auto block = protection.protect(bytes_of("비밀 열쇠"));
    ASSERT_TRUE(block) << block.error();
    EXPECT_EQ(fs::file_size(key()), 32u);
    EXPECT_EQ(fs::status(key()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(), 1u) << "no temporary key file is left";
    // Another run reads the same key.
    linux_platform::KeyFileProtection again(*folders, kAppIdentifier);
    auto back = again.unprotect(*block);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "비밀 열쇠");
    // And the save and load through the commands work on it.
    ASSERT_TRUE(save_secure_data(*handle, "history.json", "{\"h\":1}"));
    EXPECT_EQ(*load_secure_data(*handle, "history.json"), "{\"h\":1}");
  }
}

TEST_F(KeyPlacement, AKeyAnotherProcessPlacedFirstWinsWithoutHardLinks) {
  // The other process's key appears just as this one tries to place its own.
  const std::string theirs(32, 'k');
  const auto placed_meanwhile = [&] {
    if (!fs::exists(key())) write_file(key(), theirs);
  };
  struct Row {
    const char* what;
    bool rename_works;
  };
  for (const Row& row : {Row{"rename that refuses to replace", true}, Row{"exclusive create", false}}) {
    SCOPED_TRACE(row.what);
    fs::remove_all(root / "state");
    link_stand_in = [&](const char*, const char*) {
      placed_meanwhile();
      return refuse(EPERM);
    };
    rename_stand_in = nullptr;
    if (!row.rename_works) rename_stand_in = [](const char*, const char*, unsigned) { return refuse(EINVAL); };
    linux_platform::KeyFileProtection protection(*folders, kAppIdentifier);
    auto block = protection.protect(bytes_of("x"));
    ASSERT_TRUE(block) << block.error();
    EXPECT_EQ(read_file(key()), theirs) << "the key already there is never replaced";
    EXPECT_EQ(entries(), 1u);
    ASSERT_TRUE(protection.unprotect(*block));
  }
}

}  // namespace
}  // namespace lorvex::testing
