/*
 * Checks the Linux platform layer piece by piece: where XDG data, state and Downloads folders
 * resolve, the wording of system errors, POSIX file operations, protection of data blocks with a
 * key file, and the app handle that carries these services. XdgKnownFolders is built through
 * folders_for from lambdas, so no real environment or passwd entry is read. File tests run in a
 * fresh /tmp folder from TempRoot, removed after each test. Key-file tests point a FakeFolders at
 * that folder and check the key's permissions, its refusals, and that it survives the objects that
 * made it.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "lib/command_test_support.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/linux_services.h"

namespace lorvex::testing {
namespace {

using linux_platform::XdgKnownFolders;

// A temporary root, for tests of the platform layer alone.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lorvex-platform-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700; it returns
    // nullptr if that fails.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
};

// A name absent from env reads as nullopt, like an unset variable. Both lambdas capture by copy,
// so the folders object stays valid after the arguments are gone.
XdgKnownFolders folders_for(std::map<std::string, std::string> env, std::optional<std::string> passwd_home) {
  return XdgKnownFolders(
      [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [passwd_home] { return passwd_home; });
}

TEST(XdgKnownFolders, DataAndStateFollowXdgRules) {
  struct Row {
    std::map<std::string, std::string> env;
    std::optional<std::string> passwd;
    std::string data, state;
  };
  // Relative or empty XDG values are ignored, and so is a relative HOME, in which case the passwd
  // home is used. "unknown path" is the error text, expected when neither an absolute XDG value
  // nor an absolute home is left.
  const Row rows[] = {
      {{{"HOME", "/home/u"}}, std::nullopt, "/home/u/.local/share", "/home/u/.local/state"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}}, std::nullopt, "/d", "/s"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel/d"}, {"XDG_STATE_HOME", ""}}, std::nullopt,
       "/home/u/.local/share", "/home/u/.local/state"},
      {{{"HOME", "relative"}}, "/home/pw", "/home/pw/.local/share", "/home/pw/.local/state"},
      {{}, "/home/pw", "/home/pw/.local/share", "/home/pw/.local/state"},
      {{{"XDG_DATA_HOME", "/d"}}, std::nullopt, "/d", "unknown path"},
      {{}, "not/absolute", "unknown path", "unknown path"},
  };
  for (const auto& row : rows) {
    auto folders = folders_for(row.env, row.passwd);
    auto data = folders.roaming_app_data();
    auto state = folders.local_app_data();
    // Each column compares either the resolved path or the error text, so one table covers both
    // outcomes.
    EXPECT_EQ(data ? data->string() : data.error(), row.data);
    EXPECT_EQ(state ? state->string() : state.error(), row.state);
  }
}

using XdgDownloads = TempRoot;

// A single folders object is kept while the file is rewritten before each call, so a match on
// every row shows the file is read again each time.
TEST_F(XdgDownloads, ReadsUserDirsAnewOnEveryCall) {
  const std::string home = (root / "home").string();
  auto folders = folders_for({{"HOME", home}, {"XDG_CONFIG_HOME", (root / "cfg").string()}}, std::nullopt);
  EXPECT_EQ(folders.downloads()->string(), home + "/Downloads") << "no user-dirs file";
  fs::create_directories(root / "cfg");
  // The 23-character row keeps its embedded NUL, where a plain C string would end, and stops
  // before the newline. The other rows cover a commented line, the last assignment winning, a
  // relative value, an unclosed quote, an escaped quote, and names that only look alike; each
  // falls back unless it names an absolute folder.
  const std::pair<std::string, std::string> rows[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/받은 파일\"\n", home + "/받은 파일"},
      {"# XDG_DOWNLOAD_DIR=\"/commented\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"/first\"\n  XDG_DOWNLOAD_DIR = \"/second\"\n", "/second"},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/unterminated\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/with \\\"quote\\\"\"", "/with \"quote\""},
      {"XDG_DOWNLOAD_DIRX=\"/other\"\nXDG_DESKTOP_DIR=\"/desk\"\n", home + "/Downloads"},
      {std::string("XDG_DOWNLOAD_DIR=\"/a\0b\"\n", 23), home + "/Downloads"},
      // The home folder or a folder above it, however written, is never the Downloads folder.
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"" + home + "//\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads/..\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/./\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/.\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"" + root.string() + "\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"" + (root / "link-to-home").string() + "\"\n", home + "/Downloads"},
      // Folders beside or below it are.
      {"XDG_DOWNLOAD_DIR=\"" + home + "-other\"\n", home + "-other"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/.hidden-dl\"\n", home + "/.hidden-dl"},
  };
  // The home and a link to it are made before the loop, so the link-to-home row tests a path that
  // reaches the home through a symbolic link.
  fs::create_directories(home);
  fs::create_directory_symlink(home, root / "link-to-home");
  for (const auto& [text, expected] : rows) {
    write_file(root / "cfg" / "user-dirs.dirs", text);
    EXPECT_EQ(folders.downloads()->string(), expected) << text;
  }
  // With no HOME and no passwd home, Downloads has no answer, only kUnknownPath.
  auto homeless = folders_for({}, std::nullopt);
  EXPECT_EQ(homeless.downloads().error(), texts::kUnknownPath);
}

// The format is the system message followed by "(os error N)"; 9999 has no message of its own, so
// the C library's "Unknown error" text appears.
TEST(SystemErrorText, IsMessageThenOsErrorNumber) {
  EXPECT_EQ(linux_platform::system_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(linux_platform::system_error_text(EISDIR), "Is a directory (os error 21)");
  EXPECT_EQ(linux_platform::system_error_text(ENOTDIR), "Not a directory (os error 20)");
  EXPECT_EQ(linux_platform::system_error_text(ENOSPC), "No space left on device (os error 28)");
  EXPECT_EQ(linux_platform::system_error_text(9999), "Unknown error 9999 (os error 9999)");
}

using PosixFiles = TempRoot;

// A regular file, a folder and a dangling link all count as existing (EEXIST is 17). The link's
// target is never created, and the file keeps its content.
TEST_F(PosixFiles, CreateNewClashesWithAnythingThatExists) {
  linux_platform::PosixFiles files;
  write_file(root / "file", "x");
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "nowhere", root / "dangling");
  for (const char* name : {"file", "dir", "dangling"}) {
    auto created = files.create_new(root / name);
    ASSERT_FALSE(created) << name;
    EXPECT_TRUE(created.error().already_exists) << name;
    EXPECT_EQ(created.error().text, "File exists (os error 17)");
  }
  EXPECT_FALSE(fs::exists(root / "nowhere"));
  EXPECT_EQ(read_file(root / "file"), "x");
}

TEST_F(PosixFiles, FolderCreationAndItsFailures) {
  linux_platform::PosixFiles files;
  ASSERT_TRUE(files.create_directories(root / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  // Only the permission bits are compared: new folders are 0700.
  EXPECT_EQ(fs::status(root / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(files.create_directories(root / "a" / "b")) << "an existing folder counts as created";
  write_file(root / "f", "x");
  EXPECT_EQ(files.create_directories(root / "f" / "sub").error().text, "Not a directory (os error 20)");
  // A file at the very end of the path is EEXIST, unlike a file in the middle, which gives
  // ENOTDIR.
  EXPECT_EQ(files.create_directories(root / "f").error().code, EEXIST);
}

TEST_F(PosixFiles, ReadsWritesAndRealErrors) {
  linux_platform::PosixFiles files;
  // /dev/full opens without trouble, but every write to it fails with ENOSPC, which checks the
  // error path of write.
  auto full = files.open_append("/dev/full");
  ASSERT_TRUE(full);
  const std::uint8_t byte = 1;
  EXPECT_EQ((*full)->write(std::span(&byte, 1)).error().text, "No space left on device (os error 28)");

  std::uint8_t buffer[8];
  write_file(root / "r", "abc");
  auto regular = files.open_read(root / "r");
  ASSERT_TRUE(regular);
  EXPECT_EQ((*regular)->size(), 3u);
  EXPECT_EQ((*regular)->read(buffer), 3u);
  EXPECT_EQ(files.open_read(root).error().text, "Is a directory (os error 21)");

  write_file(root / "a", "keep");
  // The path has "\0x" appended. Refusing it, rather than opening root/a, shows the NUL and what
  // follows count as part of the path.
  auto nul = files.open_append(fs::path(std::string((root / "a").string() + std::string("\0x", 2))));
  ASSERT_FALSE(nul) << "a NUL never shortens a path to another file";
  EXPECT_EQ(read_file(root / "a"), "keep");
  EXPECT_FALSE(files.attributes(fs::path(std::string((root / "a").string() + std::string("\0", 1)))));
  EXPECT_EQ(files.attributes(root / "missing").error().code, ENOENT);
}

TEST_F(PosixFiles, ReadingOpensOnlyRegularFilesAndNeverWaits) {
  linux_platform::PosixFiles files;
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // The result is empty if the open blocked; inside it, the open itself must fail as not a regular
  // file.
  auto fifo = unless_blocked_on(root / "fifo", [&] { return files.open_read(root / "fifo"); });
  ASSERT_TRUE(fifo) << "the open waited for a writer";
  ASSERT_FALSE(*fifo);
  EXPECT_EQ(fifo->error().text, texts::kNotRegularFile);
  // The link is followed to a character device, which open_read also refuses.
  fs::create_symlink("/dev/null", root / "device");
  EXPECT_EQ(files.open_read(root / "device").error().text, texts::kNotRegularFile);
}

TEST_F(PosixFiles, AppendToExistingFollowsNoLinkWaitsOnNothingAndNamesItsFile) {
  linux_platform::PosixFiles files;
  write_file(root / "own", "a");
  auto created = files.open_append_existing(root / "own");
  ASSERT_TRUE(created);
  const std::uint8_t byte = 'b';
  ASSERT_EQ((*created)->write(std::span(&byte, 1)), 1u);
  (void)(*created)->close();
  EXPECT_EQ(read_file(root / "own"), "ab") << "writes go to the end";
  auto again = files.open_append_existing(root / "own");
  ASSERT_TRUE(again);
  // Kept to compare against the file that later takes this one's place.
  const FileIdentity own = *(*again)->identity();

  auto missing = files.open_append_existing(root / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_FALSE(fs::exists(root / "missing")) << "nothing is created";

  fs::create_symlink(root / "own", root / "link");
  fs::create_symlink(root / "nowhere", root / "dangling");
  // A link is refused even when its target exists, and a dangling link is never reported as not
  // found, so a caller cannot mistake it for a missing file.
  for (const char* link : {"link", "dangling"}) {
    auto opened = files.open_append_existing(root / link);
    ASSERT_FALSE(opened) << link;
    EXPECT_FALSE(opened.error().not_found) << link;
  }
  EXPECT_FALSE(fs::exists(root / "nowhere"));

  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // Only returning matters here: the open must not wait for a reader, whatever it returns.
  auto fifo = unless_blocked_on(root / "fifo", [&] { return files.open_append_existing(root / "fifo").has_value(); });
  ASSERT_TRUE(fifo) << "the open waited for a reader";

  // A new file that takes the removed file's place, and its inode number, is another file.
  fs::remove(root / "own");
  write_file(root / "own", "new");
  auto replaced = files.open_append_existing(root / "own");
  ASSERT_TRUE(replaced);
  EXPECT_NE(*(*replaced)->identity(), own);
  auto same = files.open_read(root / "own");
  ASSERT_TRUE(same);
  // The same file opened for reading and for appending yields equal identities.
  EXPECT_EQ(*(*same)->identity(), *(*replaced)->identity());
}

TEST_F(PosixFiles, FolderListingDescribesEachEntryItself) {
  linux_platform::PosixFiles files;
  write_file(root / "file", "x");
  // The modification time is set two hours back; the 119–121 minute window below allows for the
  // test's own running time.
  fs::last_write_time(root / "file", fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "file", root / "link");
  auto listed = files.list_folder(root);
  ASSERT_TRUE(listed);
  std::map<std::string, FolderEntry> by_name;
  for (const auto& entry : *listed) by_name[entry.name] = entry;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_TRUE(by_name["file"].regular_file);
  EXPECT_FALSE(by_name["dir"].regular_file);
  // The link to a regular file is reported as not regular, so entries describe themselves, not
  // their targets.
  EXPECT_FALSE(by_name["link"].regular_file) << "a link is not followed";
  const auto age = std::chrono::system_clock::now() - by_name["file"].modified;
  EXPECT_GT(age, std::chrono::minutes(119));
  EXPECT_LT(age, std::chrono::minutes(121));
  EXPECT_LT(std::chrono::system_clock::now() - by_name["dir"].modified, std::chrono::minutes(1));
  EXPECT_EQ(files.list_folder(root / "file").error().text, "Not a directory (os error 20)");
  EXPECT_TRUE(files.list_folder(root / "missing").error().not_found);
}

using KeyFileProtection = TempRoot;

// Places the key file under root/state. folders is declared before protection, so it is built
// first and protection receives a fully built FakeFolders.
class Fixture {
 public:
  explicit Fixture(const fs::path& root) {
    folders.local = root / "state";
    folders.roaming = root / "data";
  }
  FakeFolders folders;
  linux_platform::KeyFileProtection protection{folders, kAppIdentifier};
  fs::path key() const { return folders.local / kAppIdentifier / "protect.key"; }
};

TEST_F(KeyFileProtection, RoundTripsAndHidesThePlainText) {
  Fixture f(root);
  for (std::string text : {"", "x", R"({"priv":"비밀 열쇠 private"})"}) {
    auto block = f.protection.protect(bytes_of(text));
    ASSERT_TRUE(block) << block.error();
    // The output is always the input plus kOverhead, even for the empty text.
    EXPECT_EQ(block->size(), text.size() + linux_platform::KeyFileProtection::kOverhead);
    if (text.size() > 8) {  // a short text may occur in random bytes by chance
      EXPECT_EQ(std::search(block->begin(), block->end(), text.begin(), text.end()), block->end());
    }
    auto back = f.protection.unprotect(*block);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), text);
  }
  // The key file is 0600 and its folder is 0700.
  EXPECT_EQ(fs::status(f.key()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(f.key().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(KeyFileProtection, RefusesEverythingThatIsNotItsOwnBlock) {
  Fixture f(root);
  auto block = f.protection.protect(bytes_of("secret"));
  ASSERT_TRUE(block);
  // Besides these outright foreign inputs, each byte of a real block is tried with its lowest bit
  // flipped, giving block->size() more inputs, so every byte position is shown to be checked.
  std::vector<std::vector<std::uint8_t>> foreign = {
      {}, bytes_of("{}"), bytes_of("\xEF\xBB\xBF{\"a\":1}"), {0xFF}, bytes_of("LXP1"),
      std::vector<std::uint8_t>(block->begin(), block->end() - 1),
  };
  for (std::size_t i = 0; i < block->size(); ++i) {
    auto tampered = *block;
    tampered[i] ^= 0x01;
    foreign.push_back(tampered);
  }
  for (const auto& bytes : foreign) EXPECT_FALSE(f.protection.unprotect(bytes));

  // Another user's key (a different key file) opens nothing of ours.
  Fixture other(root / "other");
  ASSERT_TRUE(other.protection.protect(bytes_of("theirs")));
  EXPECT_FALSE(other.protection.unprotect(*block));
}

TEST_F(KeyFileProtection, UnprotectNeverCreatesAKeyAndABrokenKeyIsNeverReplaced) {
  Fixture f(root);
  // The block starts with "LXP1" and is padded to 64 bytes of 7, so it looks like a block without
  // being one.
  std::vector<std::uint8_t> lookalike = bytes_of("LXP1");
  lookalike.resize(64, 7);
  EXPECT_FALSE(f.protection.unprotect(lookalike));
  EXPECT_FALSE(fs::exists(f.folders.local)) << "unprotect created the key folder";

  fs::create_directories(f.key().parent_path());
  write_file(f.key(), "short");
  // A key file of the wrong length makes protect fail and is left untouched, not overwritten with
  // a new key.
  EXPECT_EQ(f.protection.protect(bytes_of("x")).error(), texts::kProtectionFailed);
  EXPECT_EQ(read_file(f.key()), "short");

  // Once the folders report unknown, there is nowhere to keep a key, so protect fails.
  f.folders.unknown = true;
  EXPECT_EQ(f.protection.protect(bytes_of("x")).error(), texts::kProtectionFailed);
}

TEST_F(KeyFileProtection, KeyOutlivesTheProcessObjects) {
  std::vector<std::uint8_t> block;
  {
    Fixture f(root);
    block = *f.protection.protect(bytes_of("kept across runs"));
  }
  // A new object on the same root reads the same key file from disk, so a block made before opens.
  Fixture again(root);
  auto back = again.protection.unprotect(block);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "kept across runs");
}

TEST(LinuxAppHandle, CarriesTheIdentifierAndEveryService) {
  auto handle = make_linux_app_handle(kAppIdentifier);
  EXPECT_EQ(handle->app_identifier(), "com.lorvex.messenger");
  std::array<std::uint8_t, 8> a{}, b{};
  ASSERT_TRUE(handle->random().fill(a));
  ASSERT_TRUE(handle->random().fill(b));
  // Two 8-byte fills match only with chance 2^-64, so equal values mean the source repeats.
  EXPECT_NE(a, b);
  // Downloads resolves or reports kUnknownPath, depending on the machine's environment.
  EXPECT_TRUE(handle->folders().downloads() || handle->folders().downloads().error() == texts::kUnknownPath);
}

}  // namespace
}  // namespace lorvex::testing
