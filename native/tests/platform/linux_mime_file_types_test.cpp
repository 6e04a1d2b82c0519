// A click on a received file on Linux: besides the core's list of types, the
// system's MIME database judges it by its name, it and libmagic by its content,
// as the desktop does when it picks the file's handler, and libmagic's reading
// must agree with the name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/desktop.h"
#include "platform/linux/linux_services.h"

namespace lorvex::linux_platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct RecordingDesktop final : Desktop {
  std::vector<std::pair<std::string, fs::path>> calls;
  bool open(const fs::path& file) override { return calls.emplace_back("open", file), true; }
  bool show_in_folder(const fs::path& file) override { return calls.emplace_back("show", file), true; }
};

class ReceivedFiles : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/lorvex-types-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path write(const std::string& name, const std::string& content) {
    std::ofstream(root / name, std::ios::binary) << content;
    return root / name;
  }
  // A copy of a real file, received under `name`.
  fs::path receive(const char* fixture, const std::string& name) {
    fs::copy_file(fs::path(LORVEX_RECEIVED_FILES) / fixture, root / name, fs::copy_options::overwrite_existing);
    return root / name;
  }
  fs::path root;
};

// Real files of each kind, as small as their formats allow.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}
std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}
std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xffffffff;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// A zip archive of stored entries in the order given, as a packer writes one.
std::string zip(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string local;
  std::string central;
  for (const auto& [name, data] : entries) {
    const std::string sizes = le(crc32(data), 4) + le(data.size(), 4) + le(data.size(), 4) + le(name.size(), 2);
    central += le(0x02014b50, 4) + le(20, 2) + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) + sizes +
               le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(local.size(), 4) + name;
    local += le(0x04034b50, 4) + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) + sizes + le(0, 2) + name +
             data;
  }
  const auto count = static_cast<std::uint32_t>(entries.size());
  return local + central + le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) +
         le(central.size(), 4) + le(local.size(), 4) + le(0, 2);
}

std::string png_chunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

// One grey pixel.
const std::string kPng = "\x89PNG\r\n\x1a\n"s + png_chunk("IHDR", be32(1) + be32(1) + "\x08\x00\x00\x00\x00"s) +
                         png_chunk("IDAT", "\x78\x01\x01\x02\x00\xfd\xff\x00\x00\x00\x02\x00\x01"s) +
                         png_chunk("IEND", "");
const std::string kJpeg = "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9"s;
const std::string kPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
// MPEG-1 layer III frames at 128 kbit/s, 44.1 kHz, with and without an ID3 tag before them.
const std::string kMp3 = [] {
  std::string frames;
  for (int i = 0; i < 3; ++i) frames += "\xff\xfb\x90\x64"s + std::string(413, '\0');
  return frames;
}();
const std::string kTaggedMp3 = "ID3\x03\x00\x00\x00\x00\x00\x00"s + kMp3;
const std::string kDocx =
    zip({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
         {"_rels/.rels", "<?xml version=\"1.0\"?><Relationships/>"},
         {"word/document.xml", "<?xml version=\"1.0\"?><w:document/>"}});
const std::string kOdt = zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                              {"content.xml", "<?xml version=\"1.0\"?><office:document-content/>"},
                              {"META-INF/manifest.xml", "<?xml version=\"1.0\"?><manifest:manifest/>"}});
const std::string kZip = zip({{"photos/note.txt", "hello\n"}});
const std::string kJar = zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nMain-Class: Main\r\n\r\n"},
                              {"Main.class", "\xca\xfe\xba\xbe\x00\x00\x00\x34"s}});
// A CD image: its volume descriptors begin at 32 KiB, past what the database reads.
const std::string kIso = [] {
  std::string sector = "\x01" "CD001\x01"s;
  sector.resize(2048, '\0');
  std::string last = "\xff" "CD001\x01"s;
  last.resize(2048, '\0');
  return std::string(16 * 2048, '\0') + sector + last;
}();
// One that begins as text all through what the database reads.
const std::string kIsoBeginningAsText = [] {
  std::string text = "Read me first.\n";
  text.resize(16 * 2048, ' ');
  return text + kIso.substr(16 * 2048);
}();
// OLE storage that holds nothing: libmagic can tell no program's file in it.
const std::string kEmptyOleStorage = [] {
  const std::string none = le(0xffffffff, 4);
  std::string header = "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"s + std::string(16, '\0') + le(0x3e, 2) + le(3, 2) +
                       le(0xfffe, 2) + le(9, 2) + le(6, 2) + std::string(6, '\0') + le(0, 4) + le(1, 4) + le(1, 4) +
                       le(0, 4) + le(4096, 4) + le(0xfffffffe, 4) + le(0, 4) + le(0xfffffffe, 4) + le(0, 4) + le(0, 4);
  while (header.size() < 512) header += none;
  std::string fat = le(0xfffffffd, 4) + le(0xfffffffe, 4);
  while (fat.size() < 512) fat += none;
  const std::string name = "R\0o\0o\0t\0 \0E\0n\0t\0r\0y\0\0\0"s;
  std::string root = name + std::string(64 - name.size(), '\0') + le(name.size(), 2) + "\x05\x01"s + none + none + none +
                     std::string(36, '\0') + le(0xfffffffe, 4) + le(0, 8);
  std::string unused = std::string(66, '\0') + "\x00\x00"s + none + none + none + std::string(36, '\0') + le(0, 12);
  return header + fat + root + unused + unused + unused;
}();
// MPEG transport stream packets: what a .ts video holds.
const std::string kTransportStream = [] {
  std::string packets;
  for (int i = 0; i < 8; ++i) packets += "\x47\x40\x00"s + static_cast<char>(0x10 | i) + std::string(184, '\xff');
  return packets;
}();
// A Windows shortcut's header: its size and class identifier.
const std::string kShortcut = "\x4c\x00\x00\x00\x01\x14\x02\x00\x00\x00\x00\x00\xc0\x00\x00\x00\x00\x00\x00\x46"s +
                              std::string(56, '\0');
// An ELF program's first bytes: what the database reads as an executable.
const std::string kElf = "\x7f" "ELF\x02\x01\x01"s + std::string(9, '\0') + "\x02\x00\x3e\x00\x01\x00\x00\x00"s +
                         std::string(48, '\0');

TEST_F(ReceivedFiles, WhatRunsInstallsOrMountsOrIsAnotherKindThanItsNameSaysIsShownInItsFolderAndTheRestOpens) {
  struct Row {
    const char* name;
    std::string content;
    const char* done;
  };
  const Row rows[] = {
      // by the name's type, where the core's list of endings has none
      {"app.xdgapp", "x", "show"},
      {"disk.iso9660", "x", "show"},
      {"photo.raw-disk-image", "x", "show"},
      {"setup.xpi", "PK\x03\x04", "show"},
      // by the content's type, where the name gives none or a harmless one
      {"notes", "[Desktop Entry]\nType=Application\nExec=sh -c 'echo hi'\n", "show"},
      {"README", "#!/bin/sh\necho hi\n", "show"},
      {"tool", "#!/usr/bin/env python3\nprint(1)\n", "show"},
      {"program", kElf, "show"},
      {"photo.jpg", kElf, "show"},
      {"setup", "MZ\x90\x00\x03\x00\x00\x00\x04\x00"s, "show"},
      {"package", "!<arch>\ndebian-binary   1342943216  0     0     100644  4         `\n2.0\n", "show"},
      {"disk", "QFI\xfb\x00\x00\x00\x03"s, "show"},
      // content of another kind than the name says, or that the database cannot identify
      {"photo.jpg", kJar, "show"},  // read as a zip
      {"photo.jfif", kJar, "show"},  // an ending only the system's list of endings knows
      {"photo.jpg", kEmptyOleStorage, "show"},
      {"holiday.png", kIso, "show"},
      {"notes.txt", kIsoBeginningAsText, "show"},
      {"shortcut", kShortcut, "show"},
      {"photo", kJpeg, "show"},  // a name of no type agrees with plain text alone
      {"photo.png", "just some words\n", "show"},
      {"track.mp3", std::string(16, '\0') + kMp3, "show"},
      // what opens: the content is the name's type, or one inherits the other
      {"photo.jpg", kJpeg, "open"},
      {"photo.JFIF", kJpeg, "open"},  // a JPEG by the system's list of endings, which the database lacks
      {"사진.png", kPng, "open"},
      {"보고서.pdf", kPdf, "open"},
      {"drawing.ai", kPdf, "open"},  // an Illustrator drawing is stored as a PDF
      {"clip.ts", kTransportStream, "open"},  // one of two types
      {"report.docx", kDocx, "open"},  // read as a zip, which a .docx is
      {"표.xls", kEmptyOleStorage, "open"},  // read as OLE storage, which a .xls is stored in
      {"발표.ppt", kEmptyOleStorage, "open"},
      {"report.odt", kOdt, "open"},
      {"archive.zip", kZip, "open"},
      // a Java archive's entries without the mark the JDK's tool writes: to both readers a zip
      {"archive.zip", kJar, "open"},
      {"bundle.zip", kOdt, "open"},  // read as a document, which is a zip
      {"song.mp3", kMp3, "open"},
      {"tagged.mp3", kTaggedMp3, "open"},
      {"notes.txt", "hello there\n", "open"},
      {"table.csv", "name,count\n사과,3\n", "open"},  // read as text, which a .csv is
      {"notes.md", "# Notes\n\n- one\n", "open"},
      {"translations.ts", "<?xml version=\"1.0\"?>\n<TS version=\"2.1\"></TS>\n", "open"},  // one of two types
      {"data.json", "{\"a\": 1}\n", "open"},  // JavaScript to the database, yet data
      {"map.geojson", "{\"type\": \"Point\"}\n", "open"},
      {"notes", "just some words, nothing else\n", "open"},
      {"README", "Read me first.\n", "open"},
      {"empty", "", "open"},
      {"empty.pdf", "", "open"},
  };
  for (const Row& row : rows) {
    RecordingDesktop desktop;
    const fs::path file = write(row.name, row.content);
    EXPECT_TRUE(open_received_file(file, desktop)) << row.name;
    EXPECT_EQ(desktop.calls, (std::vector<std::pair<std::string, fs::path>>{{row.done, file}})) << row.name;
    fs::remove(file);
  }
}

// Files as their programs write them (make-received-files.sh), received under
// names that say what they are, or another kind.
TEST_F(ReceivedFiles, OfficeFilesOpenAndJavaArchivesAndInstallersUnderOtherNamesAreShownInTheirFolder) {
  struct Row {
    const char* fixture;
    const char* name;
    const char* done;
  };
  const Row rows[] = {
      {"note.doc", "보고서.doc", "open"},
      {"sheet.xls", "표.xls", "open"},
      {"sheet.xls", "양식.xlt", "open"},
      {"deck.ppt", "발표.ppt", "open"},
      {"deck.ppt", "발표.pot", "open"},
      {"deck.pps", "발표.pps", "open"},
      {"sheet.xlsx", "표.xlsx", "open"},
      {"deck.pptx", "발표.pptx", "open"},
      {"sheet.xls", "report.doc", "show"},  // a spreadsheet is no Word document
      {"sheet.xlsx", "archive.zip", "open"},
      {"app.jar", "photo.jpg", "show"},
      {"app.jar", "archive.zip", "show"},
      {"app.jar", "report.docx", "show"},
      {"app.jar", "app", "show"},
      {"setup.msi", "setup.doc", "show"},
      {"setup.msi", "setup.xls", "show"},
      {"setup.msi", "setup", "show"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.fixture) + " as " + row.name);
    RecordingDesktop desktop;
    const fs::path file = receive(row.fixture, row.name);
    EXPECT_TRUE(open_received_file(file, desktop));
    EXPECT_EQ(desktop.calls, (std::vector<std::pair<std::string, fs::path>>{{row.done, file}}));
    fs::remove(file);
  }
}

TEST_F(ReceivedFiles, WithoutLibmagicsDatabaseWhatCanBeReadIsShownInItsFolder) {
  MagicContentTypes missing("/nonexistent/magic.mgc");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(mime_types_let_open(write("photo.jpg", kJpeg), missing));
  EXPECT_FALSE(mime_types_let_open(write("empty.txt", ""), missing));
  EXPECT_TRUE(mime_types_let_open(root / "pipe", missing));
  MagicContentTypes loaded;
  EXPECT_TRUE(mime_types_let_open(root / "photo.jpg", loaded));
}

TEST_F(ReceivedFiles, WhatCannotBeReadIsJudgedByItsNameAloneAndAPipeIsNeverWaitedFor) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "pipe.sh").c_str(), 0600), 0);
  const std::pair<fs::path, const char*> rows[] = {
      {root / "pipe", "open"},
      {root / "pipe.sh", "show"},
      {root / "gone", "open"},
      {root / "gone.xdgapp", "show"},
  };
  for (const auto& [file, done] : rows) {
    RecordingDesktop desktop;
    EXPECT_TRUE(open_received_file(file, desktop)) << file;
    EXPECT_EQ(desktop.calls, (std::vector<std::pair<std::string, fs::path>>{{done, file}})) << file;
  }
}

}  // namespace
}  // namespace lorvex::linux_platform
