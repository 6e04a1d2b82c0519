#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/command_test_support.h"
#include "lib/commands.h"

namespace lorvex::testing {
namespace {

using Writer = CommandWorld;

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}));
}

TEST_F(Writer, ChunksOfOneTransferMakeOneFile) {
  auto first = write_received_chunk(*handle, "보고서.pdf", bytes_of("one,"), true);
  auto second = write_received_chunk(*handle, "보고서.pdf", bytes_of("two,"), false);
  auto third = write_received_chunk(*handle, "보고서.pdf", bytes_of("three"), false);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*first, text_of(downloads() / u8path("보고서.pdf")));
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(*third, *first);
  EXPECT_EQ(read_file(downloads() / u8path("보고서.pdf")), "one,two,three");
}

TEST_F(Writer, ClashesNeverTouchWhatExists) {
  fs::create_directories(downloads() / "photo (1).jpg");  // a folder takes a name too
  write_file(downloads() / "photo.jpg", "the user's own photo");
  auto first = write_received_chunk(*handle, "photo.jpg", bytes_of("new "), true);
  auto later = write_received_chunk(*handle, "photo.jpg", bytes_of("file"), false);
  ASSERT_TRUE(first && later);
  EXPECT_EQ(*first, text_of(downloads() / "photo (2).jpg"));
  EXPECT_EQ(*later, *first);
  EXPECT_EQ(read_file(downloads() / "photo.jpg"), "the user's own photo");
  EXPECT_TRUE(fs::is_directory(downloads() / "photo (1).jpg"));
  EXPECT_EQ(read_file(downloads() / "photo (2).jpg"), "new file");

  // Names without an extension, and with a leading underscore, which does not start an extension.
  write_file(downloads() / "README", "x");
  write_file(downloads() / "_profile", "x");
  EXPECT_EQ(*write_received_chunk(*handle, "README", {}, true), text_of(downloads() / "README (1)"));
  EXPECT_EQ(*write_received_chunk(*handle, "_profile", {}, true), text_of(downloads() / "_profile (1)"));

  // Korean names clash and number alike.
  write_file(downloads() / u8path("사진 모음.zip"), "the user's own archive");
  auto korean = write_received_chunk(*handle, "사진 모음.zip", bytes_of("받은 파일"), true);
  ASSERT_TRUE(korean);
  EXPECT_EQ(*korean, text_of(downloads() / u8path("사진 모음 (1).zip")));
  EXPECT_EQ(read_file(*korean), "받은 파일");
  EXPECT_EQ(read_file(downloads() / u8path("사진 모음.zip")), "the user's own archive");
#if defined(_WIN32)
  // The file system compares names without letter case: a clash all the same.
  write_file(downloads() / "REPORT.TXT", "upper");
  auto folded = write_received_chunk(*handle, "report.txt", bytes_of("lower"), true);
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, text_of(downloads() / "report (1).txt"));
  EXPECT_EQ(read_file(downloads() / "REPORT.TXT"), "upper");
#endif
}

std::string times(int n, std::string_view piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A name at the file system's limit (255 bytes on Linux, 255 UTF-16 units on
// Windows) that is taken: the numbered name is shortened to fit, by whole
// characters, the extension kept.
TEST_F(Writer, ATakenNameAtTheLengthLimitGetsAShortenedNumberedName) {
  struct Row {
    std::string taken, numbered;
  };
  const Row rows[] = {
      {times(251, "a") + ".txt", times(247, "a") + " (1).txt"},
      {times(255, "b"), times(251, "b") + " (1)"},
      {"_" + times(254, "c"), "_" + times(250, "c") + " (1)"},
      // An extension too long to keep beside the number is shortened with the rest.
      {"d." + times(253, "e"), "d." + times(249, "e") + " (1)"},
#if !defined(_WIN32)
      // Cut by whole characters. (Under wine the host's own limit of 255 bytes
      // keeps names of 255 Korean UTF-16 units off the disk, so Windows' count
      // is checked with the length rule alone.)
      {times(83, "가") + ".pdf", times(82, "가") + " (1).pdf"},
      {times(62, "😀") + ".png", times(61, "😀") + " (1).png"},
#endif
  };
  fs::create_directories(downloads());
  for (const auto& [taken, numbered] : rows) {
    SCOPED_TRACE(taken);
    write_file(downloads() / u8path(taken), "the user's own");
    auto first = write_received_chunk(*handle, taken, bytes_of("new "), true);
    auto later = write_received_chunk(*handle, taken, bytes_of("file"), false);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*first, text_of(downloads() / u8path(numbered)));
    EXPECT_EQ(*later, *first);
    EXPECT_EQ(read_file(downloads() / u8path(numbered)), "new file");
    EXPECT_EQ(read_file(downloads() / u8path(taken)), "the user's own");
  }
  // The next number is shortened alike.
  auto again = write_received_chunk(*handle, times(251, "a") + ".txt", bytes_of("again"), true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, text_of(downloads() / u8path(times(247, "a") + " (2).txt")));
}

TEST_F(Writer, ASecondTransferStartsItsOwnFile) {
  ASSERT_TRUE(write_received_chunk(*handle, "a.txt", bytes_of("first"), true));
  auto again = write_received_chunk(*handle, "a.txt", bytes_of("second"), true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, text_of(downloads() / "a (1).txt"));
  EXPECT_EQ(read_file(downloads() / "a.txt"), "first");
  EXPECT_EQ(read_file(downloads() / "a (1).txt"), "second");
}

TEST_F(Writer, InterleavedTransfersOfOneNameStayApart) {
  auto a0 = write_received_chunk(*handle, "image.png", bytes_of("A0"), true, "file-a");
  auto b0 = write_received_chunk(*handle, "image.png", bytes_of("B0"), true, "file-b");
  auto a1 = write_received_chunk(*handle, "image.png", bytes_of("A1"), false, "file-a");
  auto b1 = write_received_chunk(*handle, "image.png", bytes_of("B1"), false, "file-b");
  ASSERT_TRUE(a0 && b0 && a1 && b1);
  EXPECT_EQ(*a1, *a0);
  EXPECT_EQ(*b1, *b0);
  EXPECT_NE(*a0, *b0);
  EXPECT_EQ(read_file(*a0), "A0A1");
  EXPECT_EQ(read_file(*b0), "B0B1");
}

TEST_F(Writer, LaterChunkOfAnUnknownTransferStartsANewFile) {
  write_file((fs::create_directories(downloads()), downloads() / "x.bin"), "earlier file");
  ASSERT_TRUE(write_received_chunk(*handle, "x.bin", bytes_of("old"), true, "old-transfer"));
  auto stray = write_received_chunk(*handle, "x.bin", bytes_of("stray"), false, "never-started");
  auto next = write_received_chunk(*handle, "x.bin", bytes_of("+more"), false, "never-started");
  ASSERT_TRUE(stray && next);
  EXPECT_EQ(*next, *stray);
  EXPECT_EQ(read_file(*stray), "stray+more");
  EXPECT_EQ(read_file(downloads() / "x.bin"), "earlier file");
  EXPECT_EQ(read_file(downloads() / "x (1).bin"), "old") << "an earlier transfer's file gets nothing appended";
}

TEST_F(Writer, RemovedFileIsMadeAgainAtTheSamePath) {
  auto first = write_received_chunk(*handle, "a.txt", bytes_of("1"), true);
  fs::remove(u8path(*first));
  auto second = write_received_chunk(*handle, "a.txt", bytes_of("2"), false);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*second), "2");
}

TEST_F(Writer, AFileRemovedMidTransferAndThenTakenByAnotherTransferGetsNothingOfTheFirst) {
  auto a0 = write_received_chunk(*handle, "a.txt", bytes_of("A0"), true, "file-a");
  ASSERT_TRUE(a0);
  fs::remove(u8path(*a0));
  auto b0 = write_received_chunk(*handle, "a.txt", bytes_of("B0"), true, "file-b");
  ASSERT_TRUE(b0);
  EXPECT_EQ(*b0, *a0) << "the freed name goes to the new transfer";
  auto a1 = write_received_chunk(*handle, "a.txt", bytes_of("A1"), false, "file-a");
  auto b1 = write_received_chunk(*handle, "a.txt", bytes_of("B1"), false, "file-b");
  ASSERT_TRUE(a1 && b1);
  EXPECT_EQ(*b1, *b0);
  EXPECT_NE(*a1, *b0);
  EXPECT_EQ(read_file(*b0), "B0B1");
  EXPECT_EQ(read_file(*a1), "A1");
}

#if defined(_WIN32)
// Between two chunks another file takes the place of the transfer's file: the
// later chunk must not write into it. (Links and FIFOs are Linux's cases below.)
TEST_F(Writer, LaterChunksReachOnlyTheFileTheTransferCreated) {
  const fs::path outside = root / "outside.txt";
  // The other file exists before the transfer's file goes, so it cannot be
  // given the removed file's number (wine numbers files by their inodes).
  const std::pair<const char*, std::function<void(const fs::path&)>> swaps[] = {
      {"another file moved in", [&](const fs::path& at) {
         fs::remove(at);
         fs::rename(root / "other.txt", at);
       }},
      {"a hard link to a file outside", [&](const fs::path& at) {
         fs::remove(at);
         fs::create_hard_link(outside, at);
       }},
  };
  for (const auto& [what, swap] : swaps) {
    SCOPED_TRACE(what);
    write_file(outside, "secret");
    write_file(root / "other.txt", "someone else's");
    auto first = write_received_chunk(*handle, "a.txt", bytes_of("1"), true);
    ASSERT_TRUE(first);
    const fs::path file = u8path(*first);
    swap(file);
    const std::string in_place = read_file(file);
    auto later = write_received_chunk(*handle, "a.txt", bytes_of("2"), false);
    EXPECT_FALSE(later) << "the chunk went to " << *later;
    EXPECT_EQ(read_file(outside), "secret");
    EXPECT_EQ(read_file(file), in_place) << "what was put in place got the chunk";
    fs::remove_all(downloads());
  }
}
#else
// Between two chunks something else takes the place of the transfer's file. The
// later chunk must neither follow it nor write into it, nor wait on it.
TEST_F(Writer, LaterChunksReachOnlyTheFileTheTransferCreated) {
  const fs::path outside = root / "outside.txt";
  const std::pair<const char*, std::function<void(const fs::path&)>> swaps[] = {
      {"a link to a file outside Downloads", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(root / "made-outside.txt", at); }},
      {"a link to a folder", [&](const fs::path& at) { fs::create_directory_symlink(root, at); }},
      {"another file moved in", [&](const fs::path& at) {
         write_file(root / "other.txt", "someone else's");
         fs::rename(root / "other.txt", at);
       }},
      {"a hard link to a file outside", [&](const fs::path& at) { fs::create_hard_link(outside, at); }},
      {"a FIFO", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& [what, swap] : swaps) {
    SCOPED_TRACE(what);
    write_file(outside, "secret");
    auto first = write_received_chunk(*handle, "a.txt", bytes_of("1"), true);
    ASSERT_TRUE(first);
    const fs::path file(*first);
    fs::remove(file);
    swap(file);
    const bool regular = fs::is_regular_file(fs::symlink_status(file));
    const std::string in_place = regular ? read_file(file) : "";
    auto later = unless_blocked_on(file, [&] { return write_received_chunk(*handle, "a.txt", bytes_of("2"), false); });
    ASSERT_TRUE(later) << "the chunk waited on what was put in place";
    EXPECT_FALSE(*later) << "the chunk went to " << **later;
    EXPECT_EQ(read_file(outside), "secret");
    EXPECT_FALSE(fs::exists(root / "made-outside.txt"));
    if (regular) {
      EXPECT_EQ(read_file(file), in_place) << "what was put in place got the chunk";
    }
    fs::remove_all(downloads());
  }
}
#endif

TEST_F(Writer, OnlyTheFinalComponentIsUsed) {
  const std::pair<std::string, std::string> rows[] = {
      {"a/b/c.txt", "c.txt"}, {"..\\..\\x.txt", "x.txt"}, {"C:\\x\\y.txt", "y.txt"}, {"/etc/passwd", "passwd"}};
  for (const auto& [requested, name] : rows) {
    auto written = write_received_chunk(*handle, requested, bytes_of("x"), true);
    ASSERT_TRUE(written) << requested;
    EXPECT_EQ(*written, text_of(downloads() / name));
  }
  EXPECT_EQ(entries(downloads()), 4u);
  EXPECT_FALSE(fs::exists(root / "home" / "etc"));
}

TEST_F(Writer, ANameIsNeverHiddenAndHoldsNoControlOrBidiCharacter) {
  const std::pair<std::string, std::string> rows[] = {
      {".profile", "_profile"},
      {"a/.bash_login", "_bash_login"},
      {"..hidden.txt", "__hidden.txt"},
      {"line\nbreak\t.txt", "line_break_.txt"},
      {"bell\x07\x1f\x7f.txt", "bell___.txt"},
      {"c1\xC2\x85\xC2\x9f.txt", "c1__.txt"},
      // "invoice\u202Efdp.exe" shows as "invoiceexe.pdf".
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoice_fdp.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9x", "________x"},
      // Near misses stay as they are.
      {"\xE2\x80\xA9\xE2\x81\xAA\xC2\xA0~.txt", "\xE2\x80\xA9\xE2\x81\xAA\xC2\xA0~.txt"},
      {"보고서 v.2.pdf", "보고서 v.2.pdf"},
  };
  for (const auto& [requested, name] : rows) {
    auto written = write_received_chunk(*handle, requested, bytes_of("x"), true);
    ASSERT_TRUE(written) << requested;
    EXPECT_EQ(*written, text_of(downloads() / u8path(name))) << requested;
    EXPECT_EQ(read_file(downloads() / u8path(name)), "x") << requested;
    // The transfer's later chunks reach the same file.
    ASSERT_TRUE(write_received_chunk(*handle, requested, bytes_of("y"), false));
    EXPECT_EQ(read_file(downloads() / u8path(name)), "xy") << requested;
  }
  EXPECT_EQ(entries(downloads()), std::size(rows));
  // A taken mended name gets a numbered one, still not hidden.
  auto again = write_received_chunk(*handle, ".profile", bytes_of("z"), true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, text_of(downloads() / "_profile (1)"));
}

// Windows drops a name's trailing dots and spaces when it makes the file: the
// file made, the path reported and the mark must all name that one file, on
// every system alike.
TEST_F(Writer, TrailingDotsAndSpacesAreDroppedSoTheFileIsTheOneReportedAndMarked) {
  const std::pair<std::string, std::string> rows[] = {
      {"evil.exe.", "evil.exe"},     {"setup.msi ", "setup.msi"},   {"a.txt. .", "a.txt"},
      {"dir/run.bat. ", "run.bat"},  {"..\\tool.ps1 . ", "tool.ps1"}, {".profile. ", "_profile"},
      {"keep.dots...", "keep.dots"}, {"보고서 .", "보고서"},
  };
  for (const auto& [requested, name] : rows) {
    SCOPED_TRACE(requested);
    const std::string made = text_of(downloads() / u8path(name));
    auto first = write_received_chunk(*handle, requested, bytes_of("MZ"), true);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, made);
    EXPECT_EQ(files->marked.back(), u8path(made)) << "the mark goes to the file made";
    auto later = write_received_chunk(*handle, requested, bytes_of("..."), false);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, made);
    EXPECT_EQ(read_file(made), "MZ...");
  }
  EXPECT_EQ(entries(downloads()), std::size(rows)) << "no file keeps the dropped dots or spaces";

  // On a clash the number goes before the extension of the name as made.
  auto again = write_received_chunk(*handle, "evil.exe ", bytes_of("MZ"), true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, text_of(downloads() / "evil (1).exe"));
  EXPECT_EQ(files->marked.back(), u8path(*again));
  EXPECT_EQ(read_file(downloads() / "evil.exe"), "MZ...");
}

TEST_F(Writer, RefusedNamesTouchNothing) {
  ASSERT_TRUE(write_received_chunk(*handle, "kept.txt", bytes_of("1"), true));
  fs::remove_all(downloads());
  const int calls_before = files->calls;
  for (std::string name : {"x/", "x\\", "", ".", "..", "a/..", "a:b", "CON", "con.txt", "LPT9", "COM1.tar.gz",
                           "nul ", "nul.", "Aux...", "com\xC2\xB9", "CONOUT$",
                           // Nothing, or a device, once the trailing dots and spaces are gone.
                           "...", " ", ". .", "x/ .", "CON. "}) {
    auto written = write_received_chunk(*handle, name, bytes_of("x"), true);
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error(), kRefusedReceivedName) << name;
  }
  // The refusals left the transfer table alone: a later chunk still appends.
  EXPECT_EQ(files->calls, calls_before);
  EXPECT_FALSE(fs::exists(downloads()));
  ASSERT_TRUE(write_received_chunk(*handle, "kept.txt", bytes_of("2"), false));
  EXPECT_EQ(read_file(downloads() / "kept.txt"), "2");
  // Near misses are ordinary names.
  for (std::string name : {"CONSOLE", "COM10", "LPT", "con_", "nulx.txt", "nu l"}) {
    EXPECT_TRUE(write_received_chunk(*handle, name, {}, true)) << name;
  }
}

TEST_F(Writer, EmptyFirstChunkMakesAnEmptyFileAndMissingFoldersAreMade) {
  ASSERT_FALSE(fs::exists(root / "home"));
  auto written = write_received_chunk(*handle, "empty.dat", {}, true);
  ASSERT_TRUE(written);
  EXPECT_TRUE(fs::is_regular_file(u8path(*written)));
  EXPECT_EQ(fs::file_size(u8path(*written)), 0u);
}

TEST_F(Writer, UnknownDownloadsFolderWritesNothing) {
  ASSERT_TRUE(write_received_chunk(*handle, "a.txt", bytes_of("1"), true));
  folders->unknown = true;
  EXPECT_EQ(write_received_chunk(*handle, "a.txt", bytes_of("2"), true).error(), texts::kUnknownPath);
  folders->unknown = false;
  // The first chunk's removed entry stays removed: the next chunk starts anew.
  auto next = write_received_chunk(*handle, "a.txt", bytes_of("3"), false);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, text_of(downloads() / "a (1).txt"));
  EXPECT_EQ(read_file(downloads() / "a.txt"), "1");
}

TEST_F(Writer, NulInTheNameCreatesNoFile) {
  auto written = write_received_chunk(*handle, std::string("a\0b.txt", 7), bytes_of("x"), true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), texts::kNulInName);
  EXPECT_TRUE(!fs::exists(downloads()) || fs::is_empty(downloads()));
}

TEST_F(Writer, EachFileItCreatesIsMarkedAsDownloadedFromItsCreationOn) {
  fs::create_directories(downloads());
  write_file(downloads() / "setup.exe", "the user's own program");
  auto first = write_received_chunk(*handle, "setup.exe", bytes_of("MZ"), true);
  ASSERT_TRUE(first);
  EXPECT_EQ(files->marked, std::vector<fs::path>{u8path(*first)}) << "marked as it was created, before it is complete";
  ASSERT_TRUE(write_received_chunk(*handle, "setup.exe", bytes_of("..."), false));
  EXPECT_EQ(files->marked.size(), 1u) << "a later chunk adds to a marked file";
  EXPECT_EQ(*first, text_of(downloads() / "setup (1).exe"));

  // Made again after the user removed it: marked again.
  fs::remove(u8path(*first));
  ASSERT_TRUE(write_received_chunk(*handle, "setup.exe", bytes_of("rest"), false));
  EXPECT_EQ(files->marked, (std::vector<fs::path>{u8path(*first), u8path(*first)}));

  // An empty file is complete at once.
  auto empty = write_received_chunk(*handle, "run.bat", {}, true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(files->marked.back(), u8path(*empty));
  EXPECT_EQ(files->marked.size(), 3u) << "nothing else, not the user's own file";
}

// Where the file system keeps the downloaded-file mark, a received file is never
// kept without it: the file goes, its chunk is refused, and the transfer goes on
// once a file can be marked again.
TEST_F(Writer, AFileThatCannotBeMarkedIsRemovedAndItsChunkRefused) {
  const std::string unmarked = std::string(texts::kReceivedFileUnmarked) + ": " + os_text(kIoError);
  files->fail_mark_with = os_error(kIoError);
  // A first chunk, and a later one that finds no entry.
  for (bool is_first : {true, false}) {
    auto refused = write_received_chunk(*handle, "tool.exe", bytes_of("MZ"), is_first);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error(), unmarked);
    EXPECT_TRUE(fs::is_empty(downloads())) << "nothing of the file is left";
  }
  // Under a numbered name, beside the user's own file.
  write_file(downloads() / "tool.exe", "the user's own");
  EXPECT_EQ(write_received_chunk(*handle, "tool.exe", bytes_of("MZ"), true).error(), unmarked);
  EXPECT_EQ(entries(downloads()), 1u);
  EXPECT_EQ(read_file(downloads() / "tool.exe"), "the user's own");
  fs::remove(downloads() / "tool.exe");

  // Made again after the user removed it mid-transfer.
  files->fail_mark_with.reset();
  auto first = write_received_chunk(*handle, "setup.exe", bytes_of("one,"), true);
  ASSERT_TRUE(first) << first.error();
  fs::remove(u8path(*first));
  files->fail_mark_with = os_error(kIoError);
  EXPECT_EQ(write_received_chunk(*handle, "setup.exe", bytes_of("two,"), false).error(), unmarked);
  EXPECT_TRUE(fs::is_empty(downloads()));

  // Once the mark can be written again, the transfer's next chunk starts its file, marked.
  files->fail_mark_with.reset();
  auto resumed = write_received_chunk(*handle, "setup.exe", bytes_of("three"), false);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(*resumed, *first);
  EXPECT_EQ(read_file(*resumed), "three");
  EXPECT_EQ(files->marked.back(), u8path(*resumed));
}

TEST_F(Writer, FailuresGiveTheSystemTextAndKeepTheEntry) {
  auto first = write_received_chunk(*handle, "big.iso", bytes_of("start"), true);
  ASSERT_TRUE(first);
  // The disk fills up mid-transfer.
  files->fail_write_with = os_error(kDiskFull);
  EXPECT_EQ(write_received_chunk(*handle, "big.iso", bytes_of("more"), false).error(), os_text(kDiskFull));
  files->fail_write_with.reset();
  fs::remove(u8path(*first));
  files->writes_take_nothing = true;
  EXPECT_EQ(write_received_chunk(*handle, "big.iso", bytes_of("more"), false).error(), texts::kWriteZero);
  files->writes_take_nothing = false;
  auto resumed = write_received_chunk(*handle, "big.iso", bytes_of("end"), false);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, *first) << "the entry outlived the failed writes";
}

TEST_F(Writer, DownloadsFolderThatCannotBeMade) {
  fs::create_directories(root);
  write_file(root / "home", "a file, not a folder");
  EXPECT_EQ(write_received_chunk(*handle, "a.txt", bytes_of("x"), true).error(), os_text(kFileAsParentFolder));
}

#if !defined(_WIN32)
// On Windows the same rule holds for an unpaired surrogate (path_text_test);
// wine cannot keep such a name on disk, so the file part is tested here only.
TEST_F(Writer, PathThatIsNotUtf8IsReportedWithReplacement) {
  folders->download = root / "D\xFFwn";
  auto written = write_received_chunk(*handle, "a.txt", bytes_of("x"), true);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (root / "D\xEF\xBF\xBDwn" / "a.txt").string());
  EXPECT_EQ(read_file(root / "D\xFFwn" / "a.txt"), "x") << "the file lies at the exact path";
}
#endif

}  // namespace
}  // namespace lorvex::testing
