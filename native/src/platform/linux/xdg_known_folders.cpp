/*
 * Finds the user's folders by XDG rules: home from HOME or else the password entry, data and state
 * bases from XDG variables or fallbacks under home, and Downloads from user-dirs.dirs in the
 * config folder or else ~/Downloads. The environment and home lookups are injected through the
 * constructor, and the default constructor wires in the process environment and the password
 * database. Only absolute paths are accepted from any source.
 */
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error_texts.h"
#include "platform/linux/linux_services.h"

namespace lorvex::linux_platform {
namespace {

// Only a leading slash counts; empty and relative paths fail.
bool is_absolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

// Copied, so a later setenv cannot change the result.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1, leaving 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // Each ERANGE doubles the buffer: 16384 grows to 1048576, then to 2097152, and a further ERANGE
  // gives up.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    if (buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  // found stays null when no entry exists for the user or the lookup fails.
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

// Small config file, read whole; nullopt when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  // An empty file gives an empty string, not nullopt.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  // Reading stops near 64 KiB and the rest is ignored; an error ends the loop, keeping what was
  // read.
  while (content.size() < (1u << 16)) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: a double-quoted
// "$HOME/..." or absolute path; the last valid line wins.
std::optional<std::string> parse_download_dir(std::string_view text, const std::string& home) {
  // Overwritten by each valid line, so the last one wins.
  std::optional<std::string> result;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
    // XDG_DOWNLOAD_DIRX passes here and then fails the '=' check.
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      // A backslash takes the next character as is; a backslash at the end is kept.
      if (c == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value.push_back(c);
      }
    }
    // An unclosed quote or an embedded NUL drops the line.
    if (!closed || value.find('\0') != std::string::npos) continue;
    if (value == "$HOME") {
      result = home;
    } else if (value.starts_with("$HOME/")) {
      // substr(5) keeps the slash: with home "/home/u", "$HOME/Dl" gives "/home/u/Dl". "$HOMEX"
      // and relative values are ignored.
      result = home + value.substr(5);
    } else if (is_absolute(value)) {
      result = value;
    }
  }
  return result;
}

// True when `folder` is the home folder or one of its parents, as written or
// once links are followed: files written there would land among the user's
// start-up files.
bool holds_home(const std::filesystem::path& folder, const std::filesystem::path& home) {
  // Matches components after skipping empty ones: "/home" is a prefix of "/home/u", "/home/u2" is
  // not.
  const auto is_prefix = [](const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto in = inner.begin();
    for (const auto& part : outer) {
      if (part.empty()) continue;  // a trailing separator
      while (in != inner.end() && in->empty()) ++in;
      if (in == inner.end() || *in != part) return false;
      ++in;
    }
    return true;
  };
  if (is_prefix(folder.lexically_normal(), home.lexically_normal())) return true;
  std::error_code error;
  // Resolves links in the existing part of the path; on error only the lexical check counted.
  const auto real_folder = std::filesystem::weakly_canonical(folder, error);
  if (error) return false;
  const auto real_home = std::filesystem::weakly_canonical(home, error);
  return !error && is_prefix(real_folder, real_home);
}

}  // namespace

XdgKnownFolders::XdgKnownFolders() : XdgKnownFolders(process_env, passwd_home) {}

// Lets a caller supply its own lookups in place of the process environment and password database.
XdgKnownFolders::XdgKnownFolders(EnvLookup env, HomeLookup home) : env_(std::move(env)), home_(std::move(home)) {}

std::optional<std::string> XdgKnownFolders::home() const {
  // HOME first, then the password entry, each only if absolute.
  if (auto home = env_("HOME"); home && is_absolute(*home)) return home;
  if (auto home = home_(); home && is_absolute(*home)) return home;
  return std::nullopt;
}

Result<std::filesystem::path> XdgKnownFolders::xdg_base(const char* variable, const char* fallback) const {
  // A relative value is ignored, as XDG requires; without home there is no fallback, so this
  // fails.
  if (auto value = env_(variable); value && is_absolute(*value)) return std::filesystem::path(*value);
  auto home_dir = home();
  if (!home_dir) return fail(texts::kUnknownPath);
  return std::filesystem::path(*home_dir) / fallback;
}

Result<std::filesystem::path> XdgKnownFolders::roaming_app_data() const {
  return xdg_base("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> XdgKnownFolders::local_app_data() const {
  return xdg_base("XDG_STATE_HOME", ".local/state");
}

Result<std::filesystem::path> XdgKnownFolders::downloads() const {
  // Home is needed even with a config folder, since $HOME values and the fallback use it.
  auto home_dir = home();
  if (!home_dir) return fail(texts::kUnknownPath);
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (config) {
    if (auto text = read_small_file((*config / "user-dirs.dirs").string())) {
      // A Downloads folder that is the home folder (what the desktop's
      // user-dirs tool writes once ~/Downloads is deleted) or above it is
      // not used: ~/Downloads is, as browsers do.
      if (auto dir = parse_download_dir(*text, *home_dir); dir && !holds_home(*dir, *home_dir))
        return std::filesystem::path(*dir);
    }
  }
  // An unreadable file, no valid line, or a folder that holds home all land here.
  return std::filesystem::path(*home_dir) / "Downloads";
}

}  // namespace lorvex::linux_platform
