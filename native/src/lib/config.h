#pragma once
// The configuration compiled into the program from config/app.json when it is
// built; nothing of it is read at run time.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lorvex {

struct WindowConfig {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width = 0;   // logical pixels
  int height = 0;
  bool resizable = true;
  bool persistent_storage = true;  // the web view keeps its storage from run to run
  bool zoom_hot_keys = false;
  bool dev_tools = false;
};

struct PackageConfig {
  std::string_view build_name;
  std::string_view author;
  std::string_view description;
};

struct Configuration {
  std::string_view product_name;  // also names the log file
  std::string_view version;
  std::string_view app_identifier;  // names the data and log folders; never changes
  PackageConfig package;
  std::string_view origin_scheme;  // the program's own origin: <scheme>://<host>
  std::string_view origin_host;
  std::span<const WindowConfig> windows;
  std::optional<std::string_view> content_security_policy;  // none
  std::string_view page_side_global;                        // "__HOST__"
  // The only commands the page may call, for the window "main" on the own origin.
  std::span<const std::string_view> granted_commands;
};

const Configuration& compiled_configuration();

// 32 x 32 RGBA, rows from the top, the same image as the 32-pixel icon frame.
inline constexpr std::size_t kWindowIconSide = 32;
std::span<const std::uint8_t, kWindowIconSide * kWindowIconSide * 4> compiled_window_icon();

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string_view pre_release, build;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace lorvex
