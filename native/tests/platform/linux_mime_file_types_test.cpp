// A click on a received file on Linux: besides the core's list of types, the
// system's MIME database judges it by its name and by its content, as the
// desktop does when it picks the file's handler.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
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
  fs::path root;
};

// An ELF program's first bytes: what the database reads as an executable.
const std::string kElf = "\x7f" "ELF\x02\x01\x01"s + std::string(9, '\0') + "\x02\x00\x3e\x00\x01\x00\x00\x00"s +
                         std::string(48, '\0');

TEST_F(ReceivedFiles, WhatTheMimeDatabaseSaysRunsInstallsOrMountsIsShownInItsFolderAndTheRestOpens) {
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
      // what opens
      {"notes.txt", "hello there\n", "open"},
      {"data.json", "{\"a\": 1}\n", "open"},  // JavaScript to the database, yet data
      {"map.geojson", "{\"type\": \"Point\"}\n", "open"},
      {"photo.jpg", "\xff\xd8\xff\xe0\x00\x10JFIF\x00"s, "open"},
      {"notes", "just some words, nothing else\n", "open"},
      {"README", "Read me first.\n", "open"},
      {"empty", "", "open"},
      {"보고서.pdf", "%PDF-1.4\n", "open"},
  };
  for (const Row& row : rows) {
    RecordingDesktop desktop;
    const fs::path file = write(row.name, row.content);
    EXPECT_TRUE(open_received_file(file, desktop)) << row.name;
    EXPECT_EQ(desktop.calls, (std::vector<std::pair<std::string, fs::path>>{{row.done, file}})) << row.name;
    fs::remove(file);
  }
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
