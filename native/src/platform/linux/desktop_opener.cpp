// What a click on a received file has a freedesktop desktop do: the file opens
// through xdg-open; a file of a dangerous type, by the core's list or by the
// system's MIME database and libmagic, or whose content libmagic finds to be
// another kind than its name says, is shown selected in its folder by the file
// manager's FileManager1 service on the session bus, and when no file manager
// answers there in time, its folder opens through xdg-open.
#include <cstdlib>

#include "lib/dangerous_file_types.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "platform/linux/linux_services.h"

namespace lorvex {
namespace linux_platform {
namespace {

constexpr char kLogTarget[] = "lorvex::platform::linux::desktop";

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

std::string file_uri(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : file.native()) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xf];
    }
  }
  return uri;
}

XdgDesktop::XdgDesktop(std::optional<std::string> bus_address, Opener opener, std::chrono::milliseconds deadline)
    : bus_address_(std::move(bus_address)), opener_(std::move(opener)), deadline_(deadline) {}

// The path's own bytes: a UTF-8 rendering would name another file when the
// path is not valid UTF-8.
bool XdgDesktop::open(const std::filesystem::path& file) { return opener_(file.native()); }

bool XdgDesktop::show_in_folder(const std::filesystem::path& file) {
  const std::string folder = file.parent_path().native();
  const std::string address = bus_address_ ? *bus_address_ : session_bus_address(process_env);
  // Answered on the event loop: starting a file manager can take seconds, and
  // the page's calls go on meanwhile.
  const bool asked = ask_file_manager_to_show(
      address, file_uri(file), deadline_, [opener = opener_, folder](FileManagerAnswer answer) {
        if (answer == FileManagerAnswer::kShown) return;
        if (answer == FileManagerAnswer::kSilent)
          log_record(LogLevel::Warn, kLogTarget, "the file manager gave no answer in time; the folder is opened");
        if (!opener(folder)) log_record(LogLevel::Warn, kLogTarget, "the desktop's opener did not start for a folder");
      });
  return asked || opener_(folder);
}

}  // namespace linux_platform

Desktop& system_desktop() {
  static linux_platform::XdgDesktop desktop;
  return desktop;
}

// The core's list for both systems; here also the types the desktop itself
// chooses a handler by, from the name or from the content.
bool open_received_file(const std::filesystem::path& file, Desktop& desktop) {
  if (is_dangerous_file_name(path_to_utf8(file.filename())) ||
      !linux_platform::mime_types_let_open(file, linux_platform::system_content_types()))
    return desktop.show_in_folder(file);
  return desktop.open(file);
}

}  // namespace lorvex
