// The Windows platform layer on its own: error texts, known folders, files,
// data protection, and a save whose replace the system refuses.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "lib/command_test_support.h"
#include "lib/commands.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_services.h"

namespace lorvex::testing {
namespace {

namespace win = windows_platform;

// Gives each test its own folder: SetUp creates it under the system's temporary folder and
// TearDown removes it with everything inside, ignoring removal errors so a leftover file does not
// fail the test.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_root("lorvex-platform");
    // An empty root means no folder was created; the test stops before any path is built from it.
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
};

// Each code's text must begin and end with a non-space character and end in " (os error N)", with
// N equal to the code. sys_error must carry exactly the same text.
TEST(SystemErrorText, IsTheSystemsMessageThenOsErrorNumber) {
  const std::regex form(R"(^\S(.*\S)? \(os error (\d+)\)$)");
  for (unsigned long code : {2ul, 3ul, 5ul, 32ul, 80ul, 112ul, 183ul}) {
    const std::string text = win::system_error_text(code);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, form)) << text;
    EXPECT_EQ(match[2].str(), std::to_string(code));
    // No CR, LF or tab may appear anywhere in the text, not only at its end.
    EXPECT_EQ(text.find_first_of("\r\n\t"), std::string::npos) << "trailing white space is removed";
    EXPECT_EQ(win::sys_error(code).text, text);
  }
  // Both the file-exists and the already-exists codes set already_exists; access denied does not.
  EXPECT_TRUE(win::sys_error(ERROR_FILE_EXISTS).already_exists);
  EXPECT_TRUE(win::sys_error(ERROR_ALREADY_EXISTS).already_exists);
  EXPECT_FALSE(win::sys_error(ERROR_ACCESS_DENIED).already_exists);
  // A number the system has no message for.
  EXPECT_TRUE(std::regex_match(win::system_error_text(0x3FFFFFFF),
                               std::regex(R"(^OS Error 1073741823 \(FormatMessageW\(\) returned error \d+\) \(os error 1073741823\)$)")))
      << win::system_error_text(0x3FFFFFFF);
}

TEST(KnownFolders, TheThreeFoldersAreNamedAsAbsolutePaths) {
  win::WindowsKnownFolders folders;
  auto roaming = folders.roaming_app_data();
  auto local = folders.local_app_data();
  auto downloads = folders.downloads();
  ASSERT_TRUE(roaming && local && downloads);
  // Pointers to the three values let one loop check all of them.
  for (const fs::path* path : {&*roaming, &*local, &*downloads}) {
    EXPECT_TRUE(path->is_absolute()) << text_of(*path);
    EXPECT_NE(path->native().find(L'\\'), std::wstring::npos) << "the system's form, with \\";
  }
  EXPECT_NE(*roaming, *local);
  EXPECT_EQ(downloads->filename(), fs::path(L"Downloads"));
}

using Win32Files = TempRoot;

// Names compare without letter case, so FILE.TXT and Dir clash with file.txt and dir. The clash
// must be reported as already_exists, and the existing file keeps its content.
TEST_F(Win32Files, CreateNewClashesWithAFileOrFolderInAnyLetterCase) {
  win::Win32Files files;
  write_file(root / "file.txt", "x");
  fs::create_directory(root / "dir");
  for (const char* name : {"file.txt", "FILE.TXT", "dir", "Dir"}) {
    auto created = files.create_new(root / name);
    ASSERT_FALSE(created) << name;
    EXPECT_TRUE(created.error().already_exists) << name << ": " << created.error().text;
  }
  EXPECT_EQ(read_file(root / "file.txt"), "x");
  // A non-ASCII name checks that the UTF-8 given through u8path reaches the system as the right
  // wide characters.
  auto fresh = files.create_new(root / u8path("새 파일.txt"));
  ASSERT_TRUE(fresh);
  const std::uint8_t bytes[] = {'o', 'k'};
  // write returns the count of bytes written: 2 for "ok".
  EXPECT_EQ(*(*fresh)->write(bytes), 2u);
  ASSERT_TRUE((*fresh)->close());
  EXPECT_EQ(read_file(root / u8path("새 파일.txt")), "ok");
}

TEST_F(Win32Files, FolderCreationAndItsFailures) {
  win::Win32Files files;
  // Three levels are made in one call, the middle one with a non-ASCII name.
  ASSERT_TRUE(files.create_directories(root / "a" / u8path("받은 파일") / "c"));
  EXPECT_TRUE(fs::is_directory(root / "a" / u8path("받은 파일") / "c"));
  EXPECT_TRUE(files.create_directories(root / "a")) << "an existing folder counts as created";
  // A trailing backslash still names the existing folder a.
  EXPECT_TRUE(files.create_directories(fs::path(root.native() + L"\\a\\")));
  write_file(root / "f", "x");
  // A regular file in the way fails both as a parent and as the target itself, and it keeps its
  // content.
  EXPECT_FALSE(files.create_directories(root / "f" / "sub"));
  EXPECT_FALSE(files.create_directories(root / "f"));
  EXPECT_EQ(read_file(root / "f"), "x");
}

TEST_F(Win32Files, AttributesReadsAndNamesThatHoldANul) {
  win::Win32Files files;
  EXPECT_TRUE(files.attributes(root));
  // A missing path fails with the system's own code, not a translated one.
  EXPECT_EQ(files.attributes(root / "missing").error().code, ERROR_FILE_NOT_FOUND);
  auto folder = files.open_read(root);
  ASSERT_FALSE(folder) << "a folder does not open as a file";
  // The whole access-denied text is compared, built the same way through system_error_text.
  EXPECT_EQ(folder.error().text, win::system_error_text(ERROR_ACCESS_DENIED));

  write_file(root / "a", "keep");
  // fs::path keeps the embedded NUL, so the native string is root\a, NUL, x. Any call that stopped
  // reading at the NUL would reach the existing file a.
  const fs::path with_nul(root.native() + L"\\a" + std::wstring(1, L'\0') + L"x");
  EXPECT_FALSE(files.open_append(with_nul)) << "a NUL never shortens a path to another file";
  EXPECT_FALSE(files.attributes(with_nul));
  EXPECT_FALSE(files.create_new(with_nul));
  // None of the three refused calls touched the file a.
  EXPECT_EQ(read_file(root / "a"), "keep");

  auto file = files.open_read(root / "a");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->size(), 4u);
  std::uint8_t buffer[16];
  // A 16-byte buffer takes all 4 bytes in one read; the next read returns 0 at the end of the
  // file.
  EXPECT_EQ(*(*file)->read(buffer), 4u);
  EXPECT_EQ(*(*file)->read(buffer), 0u) << "end of file";
}

// A file open for appending must share reading, writing and deletion with other programs.
TEST_F(Win32Files, OpenFilesShareReadingWritingAndDeleting) {
  win::Win32Files files;
  auto log = files.open_append(root / "shared.log");
  ASSERT_TRUE(log);
  const std::uint8_t line[] = {'a', '\n'};
  ASSERT_EQ(*(*log)->write(line), 2u);
  // Another program reads and writes the file while it is open...
  HANDLE other = CreateFileW((root / "shared.log").c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);
  // ...and may delete it.
  EXPECT_TRUE(DeleteFileW((root / "shared.log").c_str()));
  // Closing still succeeds after the deletion, and only then is the file checked to be gone.
  ASSERT_TRUE((*log)->close());
  EXPECT_FALSE(fs::exists(root / "shared.log"));
}

TEST_F(Win32Files, AppendingWritesAtTheEnd) {
  win::Win32Files files;
  write_file(root / "log", "one\n");
  auto file = files.open_append(root / "log");
  ASSERT_TRUE(file);
  // Before anything is written, size reports the existing 4 bytes of "one\n".
  EXPECT_EQ((*file)->size(), 4u);
  const std::uint8_t two[] = {'t', 'w', 'o', '\n'};
  ASSERT_EQ(*(*file)->write(two), 4u);
  ASSERT_TRUE((*file)->close());
  EXPECT_EQ(read_file(root / "log"), "one\ntwo\n");
}

TEST_F(Win32Files, FolderListingIdentitiesAndAppendingToWhatExists) {
  win::Win32Files files;
  write_file(root / u8path("보고서.txt"), "x");
  fs::create_directory(root / "sub");
  auto listed = files.list_folder(root);
  ASSERT_TRUE(listed);
  std::map<std::string, bool> entries;
  // The entries are gathered into a map from name to regular_file, so listing order does not
  // matter. The exact two-entry match also proves that neither "." nor ".." is listed.
  for (const FolderEntry& entry : *listed) entries[entry.name] = entry.regular_file;
  EXPECT_EQ(entries, (std::map<std::string, bool>{{"보고서.txt", true}, {"sub", false}}));
  EXPECT_FALSE(files.list_folder(root / "missing"));

  // open_append_existing on a missing file fails as not_found instead of creating it.
  auto missing = files.open_append_existing(root / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_FALSE(fs::exists(root / "missing.txt")) << "nothing is created";

  auto one = files.open_append_existing(root / u8path("보고서.txt"));
  auto again = files.open_read(root / u8path("보고서.txt"));
  write_file(root / "other.txt", "y");
  auto other = files.open_read(root / "other.txt");
  ASSERT_TRUE(one && again && other);
  // identity follows the underlying file: a handle opened for appending and one opened for reading
  // on the same file agree, while a different file differs.
  EXPECT_EQ(*(*one)->identity(), *(*again)->identity());
  EXPECT_NE(*(*one)->identity(), *(*other)->identity());
}

// The stream a mark lives in, by its own name as written, in the \\?\ form
// that MAX_PATH does not limit (wine, which keeps no streams, makes it a file
// of that name). `file` is absolute and backslashed.
fs::path zone_stream(const fs::path& file) { return fs::path(L"\\\\?\\" + file.native() + L":Zone.Identifier"); }

// Whether anything exists at `path`, which may be in the \\?\ form.
bool exists_at(const fs::path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Opens only for attributes (backup semantics lets a folder open too) and asks the volume for its
// flags. Any failure to open or query counts as no named streams.
bool volume_keeps_streams(const fs::path& file) {
  HANDLE handle = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD flags = 0;
  const bool read = handle != INVALID_HANDLE_VALUE &&
                    GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
  // The handle is closed whether or not the query succeeded.
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  return read && (flags & FILE_NAMED_STREAMS);
}

// write_zone_identifier is called directly, with no volume check, on a file of known content.
TEST_F(Win32Files, TheDownloadedMarkIsTheInternetZoneAsBrowsersWriteIt) {
  const fs::path file = root / "tool.exe";
  write_file(file, "MZ");
  ASSERT_TRUE(win::write_zone_identifier(file));
  EXPECT_EQ(read_file(zone_stream(file)), "[ZoneTransfer]\r\nZoneId=3\r\n");
  ASSERT_TRUE(win::write_zone_identifier(file)) << "marked again";
  // Marking twice must replace the stream's content, not add to it.
  EXPECT_EQ(read_file(zone_stream(file)), "[ZoneTransfer]\r\nZoneId=3\r\n") << "one mark, not two";
  EXPECT_EQ(read_file(file), "MZ") << "the file itself is untouched";
}

TEST_F(Win32Files, AReceivedFileIsMarkedOnlyWhereItsVolumeKeepsTheMark) {
  win::Win32Files files;
  const fs::path file = root / u8path("받은 설치 파일.exe");
  write_file(file, "MZ");
  const bool streams = volume_keeps_streams(file);
  // mark_downloaded reports whether a mark was written, and that must match the volume's own
  // answer.
  auto marked = files.mark_downloaded(file);
  ASSERT_TRUE(marked) << marked.error().text;
  EXPECT_EQ(*marked, streams);
  if (streams) {
    EXPECT_EQ(read_file(zone_stream(file)), win::kZoneIdentifier);
  }
  // Where the volume keeps no streams, no file of the stream's name appears beside it.
  std::vector<fs::path> beside;
  // Bare file names are collected, so the comparison is with the one expected name.
  for (const auto& entry : fs::directory_iterator(root)) beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<fs::path>{file.filename()});
  EXPECT_EQ(read_file(file), "MZ");

  // A missing file is an error rather than an unmarked false, and marking does not create it.
  auto missing = files.mark_downloaded(root / "gone.exe");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(root / "gone.exe")) << "nothing is created";
}

// A volume that keeps named streams, standing in for NTFS under wine, which
// keeps none (there a stream becomes a file of the stream's name). It holds the
// path rules Windows has and wine lacks: a plain path of MAX_PATH characters or
// more is refused, and a \\?\ path is taken as written, so one holding "/" or a
// "." or ".." step names nothing. Its writes can be made to fail.
class StreamKeepingVolume final : public win::StreamVolume {
 public:
  // When set, every write_stream fails with this error before any path check.
  std::optional<SysError> fail_writes_with;

  // The real volume's error is passed on; otherwise streams are claimed whatever the real answer.
  SysResult<bool> keeps_named_streams(const fs::path& file) override {
    auto real = win::system_stream_volume().keeps_named_streams(file);
    if (!real) return real;
    return true;
  }
  SysResult<void> write_stream(const fs::path& stream, std::string_view content) override {
    if (fail_writes_with) return lorvex::unexpected(*fail_writes_with);
    const std::wstring& text = stream.native();
    if (!text.starts_with(L"\\\\?\\")) {
      // With a MAX_PATH of 260, a 255-character file path plus ":Zone.Identifier" (16) is 271
      // characters and is refused here.
      if (text.size() >= MAX_PATH) return lorvex::unexpected(win::sys_error(ERROR_FILENAME_EXCED_RANGE));
    } else if (text.find(L'/') != std::wstring::npos || text.find(L"\\.\\") != std::wstring::npos ||
               text.find(L"\\..\\") != std::wstring::npos) {
      return lorvex::unexpected(win::sys_error(ERROR_INVALID_NAME));
    }
    // Paths that pass the checks are written through the real volume.
    return win::system_stream_volume().write_stream(stream, content);
  }
};

// A folder under `root` whose name makes `root`\<folder>\`name` exactly `length` characters long.
fs::path folder_for_path_length(const fs::path& root, std::wstring_view name, std::size_t length) {
  // Subtracts the root's length, two backslashes and the name's length. For example, a
  // 40-character root, "tool.exe" (8) and length 255 give 205 'd's: 40+1+205+1+8 = 255. length
  // must exceed root, name and separators together.
  return root / std::wstring(length - root.native().size() - 2 - name.size(), L'd');
}

TEST(ExtendedLengthPath, IsTheFullPathInTheFormThatMaxPathDoesNotLimit) {
  const std::pair<std::wstring, std::wstring> rows[] = {
      {L"C:\\users\\x\\Downloads\\a.txt", L"\\\\?\\C:\\users\\x\\Downloads\\a.txt"},
      // Normalised as the system would any plain path first.
      {L"C:/users/x/./Downloads/y/../a.txt. .", L"\\\\?\\C:\\users\\x\\Downloads\\a.txt"},
      {L"\\\\server\\share\\Downloads\\a.txt", L"\\\\?\\UNC\\server\\share\\Downloads\\a.txt"},
      {L"\\\\?\\C:\\already\\a.txt", L"\\\\?\\C:\\already\\a.txt"},
  };
  for (const auto& [plain, extended] : rows) {
    auto made = win::extended_length_path(fs::path(plain));
    ASSERT_TRUE(made) << text_of(fs::path(plain));
    EXPECT_EQ(made->native(), extended) << text_of(fs::path(plain));
  }
}

// The file's path fits MAX_PATH, its stream's path (":Zone.Identifier" more) does not.
TEST_F(Win32Files, AFileWhosePathLeavesNoRoomForTheStreamNameIsMarkedAllTheSame) {
  // Win32Files is built on the test volume, so the strict path rules apply even where the real
  // volume lacks them.
  StreamKeepingVolume volume;
  win::Win32Files files(volume);
  // At MAX_PATH - 5 the file's path still fits, while the 16 characters of the stream name push
  // the stream's path past MAX_PATH, as the two assertions confirm.
  const fs::path folder = folder_for_path_length(root, L"tool.exe", MAX_PATH - 5);
  fs::create_directories(folder);
  const fs::path file = folder / "tool.exe";
  ASSERT_LT(file.native().size(), MAX_PATH);
  ASSERT_GE(file.native().size() + std::wstring_view(L":Zone.Identifier").size(), MAX_PATH);
  // Also when the path is written as the system would not take it in the \\?\ form.
  const fs::path written_loosely(root.native() + L"/./" + folder.filename().native() + L"/tool.exe");
  // Each pass deletes the previous stream and rewrites the file, so each form of the path is
  // judged on its own.
  for (const fs::path& given : {file, written_loosely}) {
    SCOPED_TRACE(text_of(given));
    DeleteFileW(zone_stream(file).c_str());
    write_file(file, "MZ");
    auto marked = files.mark_downloaded(given);
    ASSERT_TRUE(marked) << marked.error().text;
    EXPECT_TRUE(*marked);
    EXPECT_EQ(read_file(zone_stream(file)), win::kZoneIdentifier);
    EXPECT_EQ(read_file(file), "MZ");
  }

  // Once marking works, writes are made to fail to check that the volume's code comes back
  // unchanged.
  volume.fail_writes_with = win::sys_error(ERROR_ACCESS_DENIED);
  auto failed = files.mark_downloaded(file);
  ASSERT_FALSE(failed) << "a volume that keeps marks and took none is no volume without marks";
  EXPECT_EQ(failed.error().code, ERROR_ACCESS_DENIED);
}

// The received-file writer on the real Win32 files, on a volume that keeps named streams.
class StreamKeepingWorld : public TempRoot {
 protected:
  // The fake folders stay reachable through a raw pointer after PlatformServices takes ownership,
  // so tests can repoint Downloads later. The Win32Files share the fixture's volume, so setting
  // fail_writes_with reaches them.
  void SetUp() override {
    TempRoot::SetUp();
    auto f = std::make_unique<FakeFolders>();
    folders = f.get();
    folders->download = root / "Downloads";
    PlatformServices services{std::move(f), std::make_unique<win::Win32Files>(volume),
                              std::make_unique<win::DpapiProtection>(), std::make_unique<win::CngRandom>(),
                              std::make_unique<win::CngCipher>()};
    handle = std::make_unique<AppHandle>(kAppIdentifier, std::move(services));
  }
  fs::path downloads() const { return folders->download; }

  // Members are destroyed in reverse order, so handle, declared last, goes before volume.
  StreamKeepingVolume volume;
  FakeFolders* folders = nullptr;
  std::unique_ptr<AppHandle> handle;
};

TEST_F(StreamKeepingWorld, AReceivedProgramIsKeptOnlyWithItsMark) {
  // In a Downloads folder whose path leaves no room for the stream's name.
  folders->download = folder_for_path_length(root, L"setup.exe", MAX_PATH - 3);
  auto setup = write_received_chunk(*handle, "setup.exe", bytes_of("MZ"), true);
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(*setup, text_of(downloads() / "setup.exe"));
  EXPECT_EQ(read_file(zone_stream(downloads() / "setup.exe")), win::kZoneIdentifier);

  // A name whose trailing dot Windows drops: the mark is the program's own.
  folders->download = root / "Downloads";
  auto evil = write_received_chunk(*handle, "evil.exe.", bytes_of("MZ"), true);
  ASSERT_TRUE(evil) << evil.error();
  EXPECT_EQ(*evil, text_of(downloads() / "evil.exe"));
  EXPECT_EQ(read_file(zone_stream(downloads() / "evil.exe")), win::kZoneIdentifier);
  EXPECT_FALSE(exists_at(zone_stream(downloads() / "evil.exe."))) << "no empty file of the undropped name holds the mark";
  EXPECT_EQ(read_file(*evil), "MZ");

  // A mark the volume does not take: the file goes and its chunk is refused.
  volume.fail_writes_with = win::sys_error(ERROR_DISK_FULL);
  auto refused = write_received_chunk(*handle, "tool.exe", bytes_of("MZ"), true);
  ASSERT_FALSE(refused) << *refused;
  // The error joins kReceivedFileUnmarked, ": " and the system's text for the failed write.
  EXPECT_EQ(refused.error(), std::string(texts::kReceivedFileUnmarked) + ": " + win::system_error_text(ERROR_DISK_FULL));
  // The received file is removed when its mark cannot be written.
  EXPECT_FALSE(fs::exists(downloads() / "tool.exe"));
  volume.fail_writes_with.reset();
  // With writes working again, the same name succeeds, and even with the last argument false the
  // file gets its mark.
  auto later = write_received_chunk(*handle, "tool.exe", bytes_of("MZ"), false);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(read_file(zone_stream(u8path(*later))), win::kZoneIdentifier);
}

// Records each request as "open" or "show" with its path instead of acting, and always reports
// success.
class FakeDesktop final : public Desktop {
 public:
  std::vector<std::pair<std::string, fs::path>> calls;
  bool open(const fs::path& file) override { return calls.emplace_back("open", file), true; }
  bool show_in_folder(const fs::path& file) override { return calls.emplace_back("show", file), true; }
};

TEST(DangerousFileTypes, ProgramsScriptsInstallersAndShortcutsAreDangerous) {
  // The extension decides, without letter case. Trailing dots and spaces are dropped, and only the
  // last extension counts, so setup.exe.txt is harmless. Any "::$DATA" or named ":run.exe" stream
  // suffix makes even a .txt name dangerous.
  const std::pair<const char*, bool> rows[] = {
      {"setup.exe", true},      {"SETUP.EXE", true},     {"run.bat", true},      {"run.cmd", true},
      {"old.com", true},        {"link.lnk", true},      {"page.hta", true},     {"s.js", true},
      {"s.JSE", true},          {"s.vbs", true},         {"s.vbe", true},        {"s.wsf", true},
      {"s.wsh", true},          {"i.msi", true},         {"p.msp", true},        {"saver.scr", true},
      {"p.pif", true},          {"c.cpl", true},         {"s.ps1", true},        {"r.reg", true},
      {"j.jar", true},          {"site.url", true},      {"disk.iso", true},     {"a.b.exe", true},
      {"setup.exe.", true},     {"setup.exe . .", true}, {".bat", true},         {"설치.exe", true},
      {"setup.exe::$DATA", true}, {"notes.txt::$DATA", true}, {"notes.txt:run.exe", true},
      {"photo.jpg", false},     {"report.pdf", false},   {"notes.txt", false},   {"archive.zip", false},
      {"README", false},        {"setup.exe.txt", false}, {"exe", false},        {"song.mp3", false},
      {"보고서.hwp", false},    {"x.", false},           {"x.exe_", false},
  };
  for (const auto& [name, dangerous] : rows)
    EXPECT_EQ(win::is_dangerous_file_type(u8path(name)), dangerous) << name;
}

using ReceivedFileOpener = TempRoot;

TEST_F(ReceivedFileOpener, AProgramIsShownInItsFolderAndNeverRunWhileADocumentOpens) {
  for (const char* name : {"setup.exe", "notes.txt", "x.library-ms", "a.exeabc"}) write_file(root / name, "x");
  FakeDesktop desktop;
  EXPECT_TRUE(open_received_file(root / "setup.exe", desktop));
  EXPECT_TRUE(open_received_file(root / "notes.txt", desktop));
  // A program goes only to show_in_folder and a document only to open, once each, in call order.
  EXPECT_EQ(desktop.calls, (std::vector<std::pair<std::string, fs::path>>{{"show", root / "setup.exe"},
                                                                         {"open", root / "notes.txt"}}));

  // A short name states another type than the file's own: the long name decides, and is what is handed over.
  for (const auto& [name, kind] : {std::pair{"x.library-ms", "show"}, std::pair{"a.exeabc", "open"}}) {
    const fs::path file = root / name;
    wchar_t short_name[MAX_PATH];
    // Both names have extensions longer than three characters, so their 8.3 short names can carry
    // a different extension.
    const DWORD length = GetShortPathNameW(file.c_str(), short_name, MAX_PATH);
    // Skipped where the system gives no short name or the short name is the long one, as on a
    // volume that keeps no 8.3 names.
    if (length == 0 || length >= MAX_PATH || fs::path(short_name).filename() == file.filename()) continue;
    desktop.calls.clear();
    EXPECT_TRUE(open_received_file(fs::path(short_name), desktop)) << name;
    ASSERT_EQ(desktop.calls.size(), 1u) << name;
    EXPECT_EQ(desktop.calls.front().first, kind) << fs::path(short_name).filename().string();
    // What is handed over carries the long file name, not the short one.
    EXPECT_EQ(fs::path(desktop.calls.front().second).filename(), file.filename()) << name;
  }
}

TEST(DpapiProtection, RoundTripsAndRefusesWhatIsNotItsBlock) {
  win::DpapiProtection protection;
  // Round trips an empty text, one byte, non-ASCII JSON and 200,000 bytes.
  for (std::string text : {std::string(), std::string("x"), std::string(R"({"priv":"비밀 열쇠 private key"})"),
                           std::string(200000, 'z')}) {
    auto block = protection.protect(bytes_of(text));
    ASSERT_TRUE(block) << block.error();
    // Only texts over 8 bytes are searched for in the block; shorter ones could match by chance.
    if (text.size() > 8) {
      EXPECT_EQ(std::search(block->begin(), block->end(), text.begin(), text.end()), block->end());
    }
    auto back = protection.unprotect(*block);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), text);
  }
  // None of these plain inputs, the empty one included, is taken as a block.
  for (std::string plain : {"", "{}", "\xEF\xBB\xBF{\"a\":1}", "\xFF"}) EXPECT_FALSE(protection.unprotect(bytes_of(plain)));

  // A block whose protected content or signature was changed is refused.
  const auto block = *protection.protect(bytes_of("secret text"));
  auto truncated = block;
  truncated.pop_back();
  EXPECT_FALSE(protection.unprotect(truncated));
  // Dropping the last byte, or flipping the low bit at 1, 8, 20 or 40 bytes from the end, must
  // each be refused.
  for (std::size_t from_end : {1u, 8u, 20u, 40u}) {
    auto tampered = block;
    tampered[tampered.size() - from_end] ^= 0x01;
    EXPECT_FALSE(protection.unprotect(tampered)) << from_end;
  }
}

TEST_F(CommandWorld, ASaveWhoseReplaceTheSystemRefusesKeepsTheOldFileWhole) {
  ASSERT_TRUE(save_secure_data(*handle, "history.json", "old history"));
  // Another program holds the data file open without sharing its deletion:
  // the replace fails, and the old content must survive it.
  HANDLE reader = CreateFileW((data_folder() / "history.json").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The reader shares only reading, so the save's replace of the data file is refused.
  auto saved = save_secure_data(*handle, "history.json", "new history");
  CloseHandle(reader);
  ASSERT_FALSE(saved);
  // The error must end in os error 5 (access denied) or 32 (sharing violation); either is
  // accepted.
  EXPECT_TRUE(std::regex_match(saved.error(), std::regex(R"(^.+ \(os error (5|32)\)$)"))) << saved.error();
  EXPECT_EQ(*load_secure_data(*handle, "history.json"), "old history");
  // Afterwards the data folder holds only history.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_folder()), fs::directory_iterator{}), 1)
      << "no temporary file is left behind";
}

TEST(WindowsAppHandle, CarriesTheIdentifierAndEveryService) {
  auto handle = make_windows_app_handle(kAppIdentifier);
  EXPECT_EQ(handle->app_identifier(), "com.lorvex.messenger");
  std::array<std::uint8_t, 8> a{}, b{};
  ASSERT_TRUE(handle->random().fill(a));
  ASSERT_TRUE(handle->random().fill(b));
  // Two 8-byte fills agree by chance only once in 2^64.
  EXPECT_NE(a, b);
  EXPECT_TRUE(handle->folders().downloads());
}

// Under wine the known folders lie in the build's own prefix, so the commands can
// run against the real ones there.
TEST(WindowsAppHandle, TheCommandsReachTheRealKnownFolders) {
  auto handle = make_windows_app_handle(kAppIdentifier);
  const auto roaming = handle->folders().roaming_app_data();
  const auto downloads = handle->folders().downloads();
  ASSERT_TRUE(roaming && downloads);
  // The data file lands in a folder named by the app identifier under roaming app data. It is
  // removed before and after the test, so reruns start clean.
  const fs::path data_file = *roaming / kAppIdentifier / "lorvex-test-data.json";
  std::error_code ignored;
  fs::remove(data_file, ignored);
  ASSERT_TRUE(save_secure_data(*handle, "lorvex-test-data.json", R"({"username":"민준"})"));
  EXPECT_TRUE(fs::is_regular_file(data_file));
  EXPECT_EQ(*load_secure_data(*handle, "lorvex-test-data.json"), R"({"username":"민준"})");
  fs::remove(data_file, ignored);

  auto written = write_received_chunk(*handle, "lorvex-test 받은 파일.txt", bytes_of("안녕"), true);
  ASSERT_TRUE(written) << written.error();
  // The received file goes straight into the real Downloads folder, joined with a backslash, with
  // its non-ASCII name kept.
  EXPECT_EQ(*written, text_of(*downloads) + "\\" + "lorvex-test 받은 파일.txt");
  EXPECT_EQ(read_file(*written), "안녕");
  fs::remove(u8path(*written), ignored);
}

}  // namespace
}  // namespace lorvex::testing
