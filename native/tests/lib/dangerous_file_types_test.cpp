// Which received files a click shows in their folder rather than opens.
#include "lib/dangerous_file_types.h"

#include <gtest/gtest.h>

#include <utility>

namespace lorvex {
namespace {

TEST(DangerousFileTypes, WhatRunsOrInstallsOnAClickIsDangerousWhateverTheLetterCaseOrTrailingDots) {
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
  for (const auto& [name, dangerous] : rows) EXPECT_EQ(is_dangerous_file_name(name), dangerous) << name;
}

}  // namespace
}  // namespace lorvex
