// The profile preferences the shell writes before the engine starts: merged
// into what the engine stored, written whole, and the page's key guard.
#include "host/linux/engine_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace lorvex::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class EngineSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates a fresh folder per test, removed whole in TearDown.
    char pattern[] = "/tmp/lorvex-engine-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    profile_ = pattern;
  }
  void TearDown() override { fs::remove_all(profile_); }

  fs::path file() const { return profile_ / "Default" / "Preferences"; }
  void store(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string stored() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path profile_;
};

// The settings the shell itself writes; every test checks them after each write.
void expect_own_settings(const json& p) {
  EXPECT_EQ(p.at("credentials_enable_service"), false);
  EXPECT_EQ(p.at("translate").at("enabled"), false);
  EXPECT_EQ(p.at("net").at("network_prediction_options"), 2);
  EXPECT_EQ(p.at("intl").at("selected_languages"), "ko-KR,ko,en-US,en");
  EXPECT_EQ(p.at("intl").at("accept_languages"), "ko-KR,ko,en-US,en");
  // value() with an empty object lets a profile with no partition pass while still failing if zoom
  // levels remain.
  EXPECT_FALSE(p.value("partition", json::object()).contains("per_host_zoom_levels"));
}

TEST_F(EngineSettings, AFreshProfileGetsAPrivateFolderAndFile) {
  ASSERT_TRUE(write_engine_preferences(profile_));
  expect_own_settings(json::parse(stored()));
  struct stat folder{}, preferences{};
  ASSERT_EQ(::stat(file().parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(file().c_str(), &preferences), 0);
  // The folder is private to the user (0700) and so is the file (0600).
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(preferences.st_mode & 0777, 0600u);
  // One entry: no temporary file is left beside Preferences.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(EngineSettings, WhatTheEngineStoredIsKeptAndOnlyTheOwnSettingsChange) {
  // The stored file has unrelated keys, "net" as a string where an object is needed, zoom levels
  // to drop, and non-ASCII text to keep.
  store(R"({"autofill":{"profile_enabled":true},"credentials_enable_service":true,"translate":{"enabled":true,"x":1},)"
        R"("net":"odd","partition":{"per_host_zoom_levels":{"a":{"lorvex.localhost":{"zoom_level":2.0}}},"keep":3},)"
        R"("intl":{"selected_languages":"en-US,en","app_locale":"en"},"text":"한글"})");
  ASSERT_TRUE(write_engine_preferences(profile_));
  const json p = json::parse(stored());
  expect_own_settings(p);
  EXPECT_EQ(p.at("autofill").at("profile_enabled"), true);
  EXPECT_EQ(p.at("translate").at("x"), 1);
  EXPECT_EQ(p.at("partition").at("keep"), 3);
  EXPECT_EQ(p.at("intl").at("app_locale"), "en");
  EXPECT_EQ(p.at("text"), "한글");
  // Written again, nothing changes.
  const std::string once = stored();
  ASSERT_TRUE(write_engine_preferences(profile_));
  // A second write yields the same bytes, so rewriting at each start does not drift.
  EXPECT_EQ(stored(), once);
}

TEST_F(EngineSettings, AFileThatIsNoJsonObjectIsReplaced) {
  // An empty file, cut JSON, an array, null and invalid UTF-8 bytes are each replaced by a file
  // with the shell's settings.
  for (const std::string text : {"", "{\"cut", "[1,2]", "null", "\xff\xfe"}) {
    store(text);
    ASSERT_TRUE(write_engine_preferences(profile_)) << text;
    expect_own_settings(json::parse(stored()));
  }
}

TEST_F(EngineSettings, AFileThatIsNoJsonObjectIsKeptAside) {
  // For these three texts the old content is kept byte for byte in Preferences.bad.
  for (const std::string text : {"{\"cut", "[1,2]", "\xff\xfe"}) {
    store(text);
    ASSERT_TRUE(write_engine_preferences(profile_)) << text;
    std::ifstream in(file().string() + ".bad", std::ios::binary);
    std::ostringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), text);
  }
}

TEST_F(EngineSettings, AFileThatCannotBeReadIsAnErrorAndStaysAsItWas) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  store(R"({"autofill":{"profile_enabled":true}})");
  // With mode 0 the read fails with EACCES, 13; the mode is restored before any assertion so a
  // failing test still leaves the file readable.
  ASSERT_EQ(::chmod(file().c_str(), 0), 0);
  const auto written = write_engine_preferences(profile_);
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error 13)"), std::string::npos) << written.error();
  EXPECT_EQ(stored(), R"({"autofill":{"profile_enabled":true}})");
}

TEST_F(EngineSettings, AFolderThatCannotHoldThePreferencesIsAnErrorAndLeavesItAsItWas) {
  // Default as a plain file makes the folder impossible to create: ENOTDIR, 20.
  std::ofstream(profile_ / "Default") << "a file";
  const auto written = write_engine_preferences(profile_);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error 20)"), std::string::npos) << written.error();

  fs::remove(profile_ / "Default");
  fs::create_directories(file());  // Preferences is a folder
  const auto refused = write_engine_preferences(profile_);
  ASSERT_FALSE(refused);
  // Preferences as a folder gives EISDIR, 21, and the folder still holds only that one entry, so
  // nothing was written beside it.
  EXPECT_NE(refused.error().find("(os error 21)"), std::string::npos) << refused.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace lorvex::host
