/*
 * Runs the save and load commands for secure data inside a CommandWorld: a fresh temporary root
 * with counting, fault-injecting services. After each command the tests inspect the disk directly.
 * They cover exact round trips, that only protected bytes reach the disk, and that plain files
 * still load. They also cover name checks made before any file call, folder creation, and failed
 * saves that keep the old content. Further cases are the one-time sweep of crash leftovers and, on
 * Linux alone, refusing non-regular files and running out of memory inside child processes.
 */
#include <gtest/gtest.h>

#include "lib/command_handler.h"
#include "lib/command_test_support.h"
#include "lib/commands.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/linux_services.h"
#endif

namespace lorvex::testing {
namespace {

using DataStore = CommandWorld;

// The error expected when a name holds an embedded NUL.
const std::string kWinApiNul = texts::kNulInName;

// The texts are multi-byte UTF-8 with an emoji, the empty text, and 5 MiB followed by a Korean
// tail. Each save overwrites the same file, so each load checks only the latest content.
TEST_F(DataStore, SavedTextsLoadBackExactly) {
  const std::string texts[] = {
      R"({"username":"김민준","note":"안녕하세요 👋"})",
      "",
      std::string(5 * 1024 * 1024, 'x') + "끝",
  };
  for (const auto& text : texts) {
    ASSERT_TRUE(save_secure_data(*handle, "history.json", text));
    auto loaded = load_secure_data(*handle, "history.json");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, text);
  }
}

// The secret must not appear in the stored bytes, and the file must be larger than the text
// because protection adds bytes.
TEST_F(DataStore, DiskHoldsOnlyTheProtectedBlock) {
  const std::string text = R"({"priv":"secret-private-key-material"})";
  ASSERT_TRUE(save_secure_data(*handle, "identity_keypair.json", text));
  const std::string on_disk = read_file(data_folder() / "identity_keypair.json");
  EXPECT_EQ(on_disk.find("secret-private-key"), std::string::npos);
  EXPECT_GT(on_disk.size(), text.size());
  // Nothing but the data file is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(data_folder()), fs::directory_iterator{}), 1);
#if !defined(_WIN32)
  // On Linux the growth is exactly the protection's fixed overhead, and the data folder is
  // owner-only (0700).
  EXPECT_EQ(on_disk.size(), text.size() + linux_platform::KeyFileProtection::kOverhead);
  EXPECT_EQ(fs::status(data_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

// A file written unprotected still loads. After the next save the Korean text no longer appears in
// plain bytes, yet it loads the same.
TEST_F(DataStore, PlainFormLoadsAndTheNextSaveProtectsIt) {
  fs::create_directories(data_folder());
  write_file(data_folder() / "friends.json", R"({"peer":"민지"})");
  EXPECT_EQ(*load_secure_data(*handle, "friends.json"), R"({"peer":"민지"})");
  ASSERT_TRUE(save_secure_data(*handle, "friends.json", R"({"peer":"민지"})"));
  EXPECT_EQ(read_file(data_folder() / "friends.json").find("민지"), std::string::npos);
  EXPECT_EQ(*load_secure_data(*handle, "friends.json"), R"({"peer":"민지"})");
}

// 255 bytes is the usual longest file name on Linux file systems.
TEST_F(DataStore, LongestFileNameSaves) {
  const std::string name(255, 'n');
  ASSERT_TRUE(save_secure_data(*handle, name, "x"));
  EXPECT_EQ(*load_secure_data(*handle, name), "x");
}

// If the 1000-byte content were overwritten in place without truncation, its tail would follow the
// "b" and the load would differ.
TEST_F(DataStore, ShorterSaveLeavesOnlyTheNewContent) {
  ASSERT_TRUE(save_secure_data(*handle, "config.json", std::string(1000, 'a')));
  ASSERT_TRUE(save_secure_data(*handle, "config.json", "b"));
  EXPECT_EQ(*load_secure_data(*handle, "config.json"), "b");
}

// A missing file must fail the load before any folder is made: neither the data root nor the key's
// state root may appear.
TEST_F(DataStore, LoadNeverCreatesAnythingAndSaveCreatesTheFolders) {
  auto loaded = load_secure_data(*handle, "config.json");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), texts::kFileNotFound);
  EXPECT_FALSE(fs::exists(root / "data")) << "a load created the data folder";
  EXPECT_FALSE(fs::exists(root / "state")) << "a load created the key folder";

  ASSERT_TRUE(save_secure_data(*handle, "config.json", "{}"));
  EXPECT_TRUE(fs::is_regular_file(data_folder() / "config.json"));
#if !defined(_WIN32)
  // The key lives in the state folder, private, never beside the data.
  const fs::path key = root / "state" / kAppIdentifier / "protect.key";
  // A 32-byte key file, readable and writable by its owner only (0600).
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  // A deleted folder is made again by the next save.
  fs::remove_all(root / "data");
  // The data folder was removed above, so this save must create it again.
  ASSERT_TRUE(save_secure_data(*handle, "config.json", "{}"));
  EXPECT_EQ(*load_secure_data(*handle, "config.json"), "{}");
}

// A row names its test instance, gives the bytes written unprotected, and says whether a load must
// accept them.
struct Utf8Row {
  const char* what;
  std::string bytes;
  bool valid;
};

class DataStoreUtf8 : public CommandWorld, public ::testing::WithParamInterface<Utf8Row> {};

// Strict UTF-8 plain files come back byte for byte, a BOM included. Anything else fails with
// kInvalidUtf8.
TEST_P(DataStoreUtf8, PlainBytesMustBeStrictUtf8) {
  fs::create_directories(data_folder());
  write_file(data_folder() / "history.json", GetParam().bytes);
  auto loaded = load_secure_data(*handle, "history.json");
  if (GetParam().valid) {
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, GetParam().bytes) << "returned unchanged, BOM included";
  } else {
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), texts::kInvalidUtf8);
  }
}

// Valid: F4 8F BF BF is U+10FFFF, the highest code point, and an embedded NUL is valid UTF-8.
// Invalid: FF never occurs in UTF-8; C0 80 and E0 80 AF are overlong encodings; ED A0 80 encodes a
// surrogate; F4 90 80 80 lies above U+10FFFF; the last sequence is cut short; 80 is a continuation
// byte with no lead.
INSTANTIATE_TEST_SUITE_P(Rows, DataStoreUtf8,
                         ::testing::Values(Utf8Row{"empty", "", true}, Utf8Row{"bom", "\xEF\xBB\xBF{}", true},
                                           Utf8Row{"emoji", "\xF0\x9F\x98\x80", true},
                                           Utf8Row{"max", "\xF4\x8F\xBF\xBF", true},
                                           Utf8Row{"nul", std::string("a\0b", 3), true},
                                           Utf8Row{"ff", "\xFF", false}, Utf8Row{"overlong", "\xC0\x80", false},
                                           Utf8Row{"overlong3", "\xE0\x80\xAF", false},
                                           Utf8Row{"surrogate", "\xED\xA0\x80", false},
                                           Utf8Row{"above_max", "\xF4\x90\x80\x80", false},
                                           Utf8Row{"truncated", "ab\xE2\x82", false},
                                           Utf8Row{"lone_continuation", "\x80", false}),
                         [](const auto& info) { return std::string(info.param.what); });

// Names with separators, dot names and absolute paths are all refused before any file call, since
// files->calls stays 0. The file planted one level up therefore keeps its content, and the data
// folder is never made.
TEST_F(DataStore, NamesMustBeBareFileNames) {
  fs::create_directories(root / "data");
  write_file(root / "data" / "outside.json", "secret");
  for (std::string name : {"../outside.json", "sub/x.json", "sub\\x.json", ".", "..", "/etc/passwd"}) {
    auto saved = save_secure_data(*handle, name, "x");
    auto loaded = load_secure_data(*handle, name);
    ASSERT_FALSE(saved) << name;
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(saved.error(), kRefusedDataFileName);
    EXPECT_EQ(loaded.error(), kRefusedDataFileName);
  }
  EXPECT_EQ(files->calls, 0);
  EXPECT_FALSE(fs::exists(data_folder()));
  EXPECT_EQ(read_file(root / "data" / "outside.json"), "secret");
}

// The NUL must not cut the name down to "a". The save fails, "a" keeps its content and no other
// file appears, and the load reports not found.
TEST_F(DataStore, NamesWithNulNeverReachAShorterName) {
  fs::create_directories(data_folder());
  write_file(data_folder() / "a", "plain a");
  const std::string name("a\0b", 3);
  auto saved = save_secure_data(*handle, name, "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kWinApiNul);
  EXPECT_EQ(read_file(data_folder() / "a"), "plain a");
  EXPECT_EQ(std::distance(fs::directory_iterator(data_folder()), fs::directory_iterator{}), 1);
  auto loaded = load_secure_data(*handle, name);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), texts::kFileNotFound);
}

// The empty name resolves to the data folder itself. Before the folder exists a load gives not
// found, and afterwards the system's is-a-folder text. A save fails with a system error and leaves
// the folder empty.
TEST_F(DataStore, TheEmptyNameAddressesTheFolderItself) {
  EXPECT_EQ(load_secure_data(*handle, "").error(), texts::kFileNotFound);
  fs::create_directories(data_folder());
  EXPECT_EQ(load_secure_data(*handle, "").error(), os_text(kIsAFolder));
  auto saved = save_secure_data(*handle, "", "x");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("(os error "), std::string::npos) << saved.error();
  EXPECT_TRUE(fs::is_empty(data_folder())) << "no temporary file is left";
}

// The app's data folder is a regular file here. The save fails with the system text and leaves
// that file untouched.
TEST_F(DataStore, RegularFileWhereTheFolderShouldBe) {
  fs::create_directories(root / "data");
  write_file(data_folder(), "not a folder");
  auto saved = save_secure_data(*handle, "config.json", "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), os_text(kFileAsFolder));
  EXPECT_EQ(read_file(data_folder()), "not a folder");
  EXPECT_EQ(load_secure_data(*handle, "config.json").error(), texts::kFileNotFound);
}

// Here the parent "data" is the file, so creating the folders fails with a different system text
// than in the case above.
TEST_F(DataStore, FolderThatCannotBeCreated) {
  fs::create_directories(root);
  write_file(root / "data", "a file where the parent folder should be");
  EXPECT_EQ(save_secure_data(*handle, "config.json", "x").error(), os_text(kFileAsParentFolder));
}

// FakeFolders::unknown makes every folder lookup fail, and both commands pass that error on.
TEST_F(DataStore, UnknownFolderGivesUnknownPath) {
  folders->unknown = true;
  EXPECT_EQ(save_secure_data(*handle, "config.json", "x").error(), texts::kUnknownPath);
  EXPECT_EQ(load_secure_data(*handle, "config.json").error(), texts::kUnknownPath);
}

// Every way a save can fail after the folder exists keeps the old content whole.
struct SaveFault {
  const char* what;
  // Sets one fault after the first, clean save has succeeded.
  std::function<void(FaultyFiles&, SwitchableProtection&)> inject;
  std::string error;
};

class FailedSave : public CommandWorld, public ::testing::WithParamInterface<SaveFault> {};

// A 100000-byte save must fail with the expected text while the earlier content stays loadable.
TEST_P(FailedSave, KeepsTheOldContentWhole) {
  ASSERT_TRUE(save_secure_data(*handle, "history.json", "old history"));
  GetParam().inject(*files, *protection);
  auto saved = save_secure_data(*handle, "history.json", std::string(100000, 'n'));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), GetParam().error);
  // Every fault is cleared, not only the one injected, so the load below runs with working
  // services.
  files->writes_take_nothing = false;
  files->fail_write_with.reset();
  files->fail_rename_with.reset();
  protection->failing = false;
  EXPECT_EQ(*load_secure_data(*handle, "history.json"), "old history");
  EXPECT_EQ(std::distance(fs::directory_iterator(data_folder()), fs::directory_iterator{}), 1)
      << "no temporary file is left behind";
}

// In write_takes_nothing, each write takes zero bytes, and the save must end with kWriteZero.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedSave,
    ::testing::Values(
        SaveFault{"disk_full", [](FaultyFiles& f, SwitchableProtection&) { f.fail_write_with = os_error(kDiskFull); },
                  os_text(kDiskFull)},
        SaveFault{"write_takes_nothing", [](FaultyFiles& f, SwitchableProtection&) { f.writes_take_nothing = true; },
                  texts::kWriteZero},
        SaveFault{"rename_fails", [](FaultyFiles& f, SwitchableProtection&) { f.fail_rename_with = os_error(kIoError); },
                  os_text(kIoError)},
        SaveFault{"protection_fails", [](FaultyFiles&, SwitchableProtection& p) { p.failing = true; },
                  texts::kProtectionFailed}),
    [](const auto& info) { return std::string(info.param.what); });

// A folder under the data file's name makes the read fail with the is-a-folder system text.
TEST_F(DataStore, ReadErrorsGiveTheSystemText) {
  fs::create_directories(data_folder() / "config.json");
  EXPECT_EQ(load_secure_data(*handle, "config.json").error(), os_text(kIsAFolder));
}

// A save cut short by a crash leaves its temporary file behind; a later save
// removes such leftovers, and nothing else.
TEST_F(DataStore, LeftoversOfInterruptedSavesAreRemoved) {
  fs::create_directories(data_folder());
  // Leftovers are aged one hour back, because a fresh one may belong to a save under way in
  // another instance.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto plant = [&](const std::string& name, bool old) {
    write_file(data_folder() / name, std::string(4096, 'x'));
    if (old) fs::last_write_time(data_folder() / name, hour_ago);
  };
  // A leftover's name is ".lorvex-save-", then twelve lowercase hex digits, then ".tmp".
  const std::string leftovers[] = {".lorvex-save-0123456789ab.tmp", ".lorvex-save-ffffffffffff.tmp"};
  for (const auto& name : leftovers) plant(name, true);
  // A save under way in another instance of the program: its file is fresh.
  plant(".lorvex-save-aaaaaaaaaaaa.tmp", false);
  // Names near the form, and data files, stay whatever their age.
  const std::string others[] = {
      "history.json",
      ".lorvex-save-0123456789a.tmp",     // one digit short
      ".lorvex-save-0123456789abc.tmp",   // one too many
#if !defined(_WIN32)  // on Windows this names the first leftover: letter case makes no other file
      ".lorvex-save-0123456789AB.tmp",    // not the form's digits
#endif
      ".lorvex-save-0123456789ab.tmp~",
      "x.lorvex-save-0123456789ab.tmp",
      ".lorvex-save-0123456789ab.json",
  };
  for (const auto& name : others) plant(name, true);
  // A folder with the leftover name must survive the sweep.
  fs::create_directory(data_folder() / ".lorvex-save-bbbbbbbbbbbb.tmp");
#if !defined(_WIN32)
  // The link target is written after the link, and its content must survive, so the sweep never
  // writes through a link.
  fs::create_symlink(root / "target", data_folder() / ".lorvex-save-cccccccccccc.tmp");
  write_file(root / "target", "kept");
#endif

  ASSERT_TRUE(save_secure_data(*handle, "config.json", "{}"));
  // symlink_status checks each name itself rather than whatever it points to.
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(data_folder() / name))) << name;
  EXPECT_TRUE(fs::exists(data_folder() / ".lorvex-save-aaaaaaaaaaaa.tmp"));
  for (const auto& name : others) EXPECT_EQ(read_file(data_folder() / name), std::string(4096, 'x')) << name;
  EXPECT_TRUE(fs::is_directory(data_folder() / ".lorvex-save-bbbbbbbbbbbb.tmp"));
#if !defined(_WIN32)
  EXPECT_EQ(read_file(root / "target"), "kept");
#endif
  EXPECT_EQ(load_secure_data(*handle, "config.json"), "{}");
}

// Leftovers come from a run that ended in a crash: the first save of a run
// looks for them, the later ones do not list the folder again.
TEST_F(DataStore, TheDataFolderIsSweptForLeftoversOnceARun) {
  for (const char* name : {"config.json", "history.json", "history.json", "friends.json"})
    ASSERT_TRUE(save_secure_data(*handle, name, "{}")) << name;
  // Four saves, one of them repeated, list the folder only once.
  EXPECT_EQ(files->listings, 1);
}

#if !defined(_WIN32)
// FIFOs and devices under a data file's name: Linux alone.
// Something that is not a file, planted under a data file's name, is refused at
// once: a FIFO without a writer would otherwise hold the window's thread forever.
TEST_F(DataStore, OnlyRegularFilesAreRead) {
  fs::create_directories(data_folder());
  const fs::path fifo = data_folder() / "history.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The outer optional is empty when the load hung on the FIFO. When it is set, the inner result
  // must be the refusal.
  auto loaded = unless_blocked_on(fifo, [&] { return load_secure_data(*handle, "history.json"); });
  ASSERT_TRUE(loaded) << "the load waited on the FIFO";
  ASSERT_FALSE(*loaded);
  EXPECT_EQ(loaded->error(), texts::kNotRegularFile);

  // A link to a device is not read either.
  fs::create_symlink("/dev/null", data_folder() / "friends.json");
  // /dev/null is a character device, so it is refused even though the link itself resolves.
  EXPECT_EQ(load_secure_data(*handle, "friends.json").error(), texts::kNotRegularFile);
  // A link to a regular file is, as before.
  write_file(root / "elsewhere.json", "{}");
  fs::create_symlink(root / "elsewhere.json", data_folder() / "config.json");
  EXPECT_EQ(load_secure_data(*handle, "config.json"), "{}");
}

// Address-space limits and child processes: Linux alone.

TEST_F(DataStore, FileTooLargeForMemoryGivesOutOfMemory) {
  fs::create_directories(data_folder());
  const fs::path big = data_folder() / "history.json";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // 1 << 32 is 4 GiB, far above the 512 MiB address-space limit set in the child.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);  // sparse: takes no disk space
  ::close(fd);
  // In a child, so the address-space limit cannot disturb the other tests.
  auto load_with_little_memory = [this] {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = std::size_t{512} << 20;
    setrlimit(RLIMIT_AS, &limit);
    auto loaded = load_secure_data(*handle, "history.json");
    // _exit reports the outcome as the exit code: 0 only for the out-of-memory error, 1 otherwise.
    _exit(!loaded && loaded.error() == texts::kOutOfMemory ? 0 : 1);
  };
  // EXPECT_EXIT runs the lambda in a child process, so the limit never reaches the other tests.
  EXPECT_EXIT(load_with_little_memory(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DataStore, FileThatFitsButWhoseReplyDoesNotGivesOutOfMemoryInsteadOfACrash) {
  fs::create_directories(data_folder());
  const fs::path big = data_folder() / "history.json";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // 64 MiB of NUL bytes: valid plain text that reads in whole, but its JSON
  // reply (six characters a byte) does not fit in what is left.
  ASSERT_EQ(::ftruncate(fd, off_t{64} << 20), 0);
  ::close(fd);
  auto load_with_little_memory = [this] {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      // The first field of statm is the process's current size in pages. If it cannot be read, the
      // limit is just the margin.
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    rlimit limit{};
    // The limit is the current size plus 192 MiB. The 64 MiB file reads in, but at six characters
    // a byte its reply needs about 384 MiB.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{192} << 20);
    setrlimit(RLIMIT_AS, &limit);
    // Goes through handle_command so that building the JSON reply is part of what must fail with
    // out of memory.
    auto reply = handle_command(*handle, "load_secure_data", R"({"filename":"history.json"})");
    _exit(!reply && reply.error() == texts::kOutOfMemory ? 0 : 1);
  };
  EXPECT_EXIT(load_with_little_memory(), ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace lorvex::testing
