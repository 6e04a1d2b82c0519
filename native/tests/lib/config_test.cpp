// The configuration compiled in from config/app.json and the window icon.
#include "lib/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "lib/app_handle.h"

namespace lorvex {
namespace {

// Pins every compiled-in value. The identifier is checked twice: against a pattern, and against
// kAppIdentifier, because the data store and the log folder must name the same folder.
TEST(CompiledConfiguration, HoldsTheProgramsFixedValues) {
  const Configuration& c = compiled_configuration();
  EXPECT_EQ(c.product_name, "lorvex");
  EXPECT_EQ(c.version, "0.1.0");
  // A plain three-number version parses with empty pre-release and build parts, the same form the
  // rows of the parsing test use.
  EXPECT_EQ(parse_semantic_version(c.version), (SemanticVersion{0, 1, 0, "", ""}));
  // The identifier must be "com.lorvex." followed by a lowercase letter and then lowercase letters
  // or digits. For example "com.lorvex.app" matches and "com.lorvex.App" does not.
  EXPECT_TRUE(std::regex_match(std::string(c.app_identifier), std::regex("com\\.lorvex\\.[a-z][a-z0-9]*")));
  EXPECT_EQ(c.app_identifier, kAppIdentifier) << "the data store and the log folder must name the same folder";
  EXPECT_EQ(c.origin_scheme, "http");
  EXPECT_EQ(c.origin_host, "lorvex.localhost");
  EXPECT_FALSE(c.content_security_policy.has_value());
  EXPECT_EQ(c.page_side_global, "__HOST__");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Lorvex");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.persistent_storage);
  EXPECT_FALSE(w.zoom_hot_keys);
  EXPECT_FALSE(w.dev_tools);
  // Copying into a vector makes the comparison check the order of the granted commands as well as
  // which ones they are.
  const std::vector<std::string_view> commands(c.granted_commands.begin(), c.granted_commands.end());
  EXPECT_EQ(commands, (std::vector<std::string_view>{"save_secure_data", "load_secure_data", "encrypt_file_chunk",
                                                      "decrypt_file_chunk", "write_received_chunk"}));
}

TEST(CompiledConfiguration, TheWindowIconIsThe32PixelImageOfTheIconsFolder) {
  const auto icon = compiled_window_icon();
  // The icon is found from this source file's own location, two folders up, so the test reads the
  // image file from the source tree.
  const auto file = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "icons" / "32x32.rgba";
  std::ifstream in(file, std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), {}};
  // 4096 bytes is 32 by 32 pixels at four bytes (RGBA) each.
  ASSERT_EQ(raw.size(), 4096u);
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), reinterpret_cast<const std::uint8_t*>(raw.data())));
  // A row is 32 * 4 = 128 bytes, so 16 * 128 + 16 * 4 + 3 is the alpha byte of pixel (16, 16).
  EXPECT_GT(icon[16 * 128 + 16 * 4 + 3], 0) << "the centre is not transparent";
}

TEST(SemanticVersionText, ParsesTheFormAndRefusesTheRest) {
  struct Row {
    const char* text;
    std::optional<SemanticVersion> version;
  };
  const Row rows[] = {
      {"0.1.0", SemanticVersion{0, 1, 0, "", ""}},
      {"12.34.56", SemanticVersion{12, 34, 56, "", ""}},
      {"1.0.0-rc.1", SemanticVersion{1, 0, 0, "rc.1", ""}},
      {"1.0.0+build.7", SemanticVersion{1, 0, 0, "", "build.7"}},
      {"1.0.0-a+b", SemanticVersion{1, 0, 0, "a", "b"}},
      {"1.0", std::nullopt},   {"1.0.0.0", std::nullopt}, {"01.0.0", std::nullopt}, {"1.0.x", std::nullopt},
      {"", std::nullopt},      {"1.0.0-", std::nullopt},  {"1..0", std::nullopt},   {"-1.0.0", std::nullopt},
      {"1.0.0+", std::nullopt}, {"99999999999999999999.0.0", std::nullopt},
  };
  // The refused rows cover: too few or too many parts, a leading zero, a letter, an empty part, a
  // sign, an empty pre-release or build, and a number too large to hold.
  for (const Row& row : rows) EXPECT_EQ(parse_semantic_version(row.text), row.version) << row.text;
}

}  // namespace
}  // namespace lorvex
