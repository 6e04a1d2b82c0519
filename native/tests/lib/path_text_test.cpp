// Path texts: UTF-8 in, the system's path form out and back, and the join rule.
#include "lib/path_text.h"

#include <gtest/gtest.h>

namespace lorvex {
namespace {

namespace fs = std::filesystem;

TEST(PathText, KoreanNamesRoundTripAsTheSameFileName) {
  for (const char* name : {"보고서.pdf", "사진 모음 (1).zip", "emoji 😀.txt", "plain.txt"}) {
    const fs::path path = path_from_utf8(name);
    EXPECT_EQ(path_to_utf8(path), name);
    EXPECT_EQ(path_to_utf8(path.filename()), name) << "one component, not split or re-encoded";
  }
#if defined(_WIN32)
  // The wide text itself: "보" is U+BCF4, "😀" a surrogate pair.
  EXPECT_EQ(path_from_utf8("보").native(), std::wstring(1, wchar_t(0xBCF4)));
  EXPECT_EQ(path_from_utf8("😀").native(), (std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}));
#endif
}

TEST(PathText, WhatIsNotUnicodeBecomesTheReplacementCharacter) {
#if defined(_WIN32)
  const fs::path odd(std::wstring{L'D', wchar_t(0xD800), L'w', L'n', wchar_t(0xDC00)});
#else
  const fs::path odd("D\xFFwn\x80");
#endif
  EXPECT_EQ(path_to_utf8(odd), "D\xEF\xBF\xBDwn\xEF\xBF\xBD");
}

TEST(PathText, NamesJoinWithTheSystemsSeparatorUnlessTheFolderEndsInOne) {
#if defined(_WIN32)
  EXPECT_EQ(path_to_utf8(join_name(path_from_utf8("C:\\Users\\민준\\Downloads"), "a.txt")),
            "C:\\Users\\민준\\Downloads\\a.txt");
  EXPECT_EQ(path_to_utf8(join_name(fs::path(L"C:\\x\\"), "a")), "C:\\x\\a");
  EXPECT_EQ(path_to_utf8(join_name(fs::path(L"C:/x/"), "a")), "C:/x/a");
  EXPECT_EQ(path_to_utf8(join_name(fs::path(L"C:\\x"), "\\\\server\\share")), "C:\\x\\\\\\server\\share")
      << "an absolute name never replaces the folder";
#else
  EXPECT_EQ(path_to_utf8(join_name("/home/민준/Downloads", "a.txt")), "/home/민준/Downloads/a.txt");
  EXPECT_EQ(path_to_utf8(join_name("/x/", "a")), "/x/a");
  EXPECT_EQ(path_to_utf8(join_name("/x", "/etc/passwd")), "/x//etc/passwd") << "an absolute name never replaces the folder";
#endif
}

// A name's length as the file system counts it against its limit: bytes on
// Linux, UTF-16 units on Windows.
TEST(PathText, NameLengthCountsWhatTheFileSystemLimits) {
  struct Row {
    const char* name;
    std::size_t linux_length, windows_length;
  };
  const Row rows[] = {{"", 0, 0}, {"a.txt", 5, 5}, {"보고서.pdf", 13, 7}, {"😀", 4, 2}};
  for (const auto& row : rows) {
#if defined(_WIN32)
    EXPECT_EQ(name_length(row.name), row.windows_length) << row.name;
#else
    EXPECT_EQ(name_length(row.name), row.linux_length) << row.name;
#endif
  }
  EXPECT_EQ(kMaxNameLength, 255u);
}

}  // namespace
}  // namespace lorvex
