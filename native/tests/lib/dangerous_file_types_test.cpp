// Which received files a click shows in their folder rather than opens.
#include "lib/dangerous_file_types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/path_text.h"
#include "lib/platform/desktop.h"

namespace lorvex {
namespace {

// Only the final path component decides, and only its last type, compared without letter case
// after trailing dots and spaces are dropped. Either slash separates components. A stream suffix
// after a colon is looked through.
TEST(DangerousFileTypes, WhatRunsOrInstallsOnAClickIsDangerousWhateverTheLetterCaseOrTrailingDots) {
  // Worked cases: "setup.exe . ." drops its tail and ends in exe; "launcher.desktop.txt" ends in
  // txt; "x." has no type left; "run.sh/" has an empty final component; ".desktop" counts as a
  // type with no stem.
  const std::pair<const char*, bool> rows[] = {
      // what runs or installs on a Linux desktop
      {"launcher.desktop", true}, {"Launcher.DESKTOP", true}, {"old.kdelnk", true},  {"tool.jar", true},
      {"app.jnlp", true},         {"App.AppImage", true},     {"install.sh", true},  {"x.bash", true},
      {"x.zsh", true},            {"x.csh", true},            {"x.ksh", true},       {"x.fish", true},
      {"setup.run", true},        {"x.tcsh", true},           {"x.py", true},        {"x.pl", true},
      {"x.rb", true},             {"x.php", true},            {"pkg.deb", true},     {"pkg.rpm", true},
      {"app.flatpakref", true},   {"app.flatpak", true},      {"app.snap", true},    {"one-click.ymp", true},
      {"disk.iso", true},         {"disk.img", true},
      // the Windows kinds, which wine takes on Linux
      {"setup.exe", true},        {"SETUP.EXE", true},        {"i.msi", true},       {"run.bat", true},
      {"run.cmd", true},          {"old.com", true},          {"link.lnk", true},    {"s.ps1", true},
      // the name rule: final component, last type, trailing dots and spaces, dotfiles, streams
      {"a.b.desktop", true},      {"launcher.desktop.", true}, {"setup.exe . .", true}, {".desktop", true},
      {".bashrc.sh", true},       {"설치.exe", true},         {"folder/run.sh", true}, {"folder\\run.sh", true},
      {"setup.exe::$DATA", true}, {"notes.txt:run.exe", true},
      {"photo.jpg", false},       {"report.pdf", false},      {"notes.txt", false},  {"a.tar.gz", false},
      {"archive.zip", false},     {"data.bin", false},        {"README", false},     {"desktop", false},
      {"launcher.desktop.txt", false}, {"x.", false},         {"x.sh_", false},      {"x.shx", false},
      {".", false},               {"", false},                {"보고서.hwp", false}, {"run.sh/", false},
      {"song.mp3", false},
  };
  // The name goes into the failure message so the failing row can be told apart.
  for (const auto& [name, dangerous] : rows) EXPECT_EQ(is_dangerous_file_name(name), dangerous) << name;
}

// A Desktop that does nothing but record each call as a verb and a path, answering true every
// time.
struct RecordingDesktop final : Desktop {
  std::vector<std::pair<std::string, std::filesystem::path>> calls;
  bool open(const std::filesystem::path& file) override { return calls.emplace_back("open", file), true; }
  bool show_in_folder(const std::filesystem::path& file) override { return calls.emplace_back("show", file), true; }
};

TEST(ReceivedFileClick, AProgramIsShownInItsFolderWhileADocumentOpensOnEverySystem) {
  // The folder need not exist: only which Desktop call each name leads to is checked, not whether
  // the file is there.
  const auto folder = std::filesystem::temp_directory_path() / "lorvex-no-such-folder";
  RecordingDesktop desktop;
  for (const char* name : {"launcher.desktop", "notes.txt", "setup.exe", "Install.SH", "사진.jpg"})
    EXPECT_TRUE(open_received_file(folder / path_from_utf8(name), desktop)) << name;
  // Builds the paths the same way as the loop above, so the recorded paths compare equal.
  const auto at = [&](const char* name) { return folder / path_from_utf8(name); };
  // The recorded order follows the loop. "Install.SH" is shown in its folder despite its letter
  // case, while a document with a Korean name is opened.
  EXPECT_EQ(desktop.calls, (std::vector<std::pair<std::string, std::filesystem::path>>{
                               {"show", at("launcher.desktop")},
                               {"open", at("notes.txt")},
                               {"show", at("setup.exe")},
                               {"show", at("Install.SH")},
                               {"open", at("사진.jpg")},
                           }));
}

}  // namespace
}  // namespace lorvex
