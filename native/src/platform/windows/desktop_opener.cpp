// What a click on a received file has the desktop do: a file that would run
// is shown in its folder instead, so that a peer's program, script or shortcut
// never runs on one click; any other file opens with its type's handler.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <string>

#include "lib/dangerous_file_types.h"
#include "lib/path_text.h"
#include "platform/windows/windows_services.h"

namespace lorvex::windows_platform {
namespace {

std::filesystem::path long_name(const std::filesystem::path& file) {
  const DWORD needed = GetLongPathNameW(file.c_str(), nullptr, 0);
  if (needed == 0) return file;
  std::wstring buffer(needed, L'\0');
  const DWORD got = GetLongPathNameW(file.c_str(), buffer.data(), needed);
  if (got == 0 || got >= needed) return file;
  buffer.resize(got);
  return buffer;
}

class ShellDesktop final : public Desktop {
 public:
  bool open(const std::filesystem::path& file) override {
    const auto started = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr,
                                                                SW_SHOWNORMAL));
    return started > 32;  // values up to 32 are the shell's error codes
  }

  bool show_in_folder(const std::filesystem::path& file) override {
    if (PIDLIST_ABSOLUTE item = ILCreateFromPathW(file.c_str())) {
      // No children named: the item itself is selected in its parent folder.
      const HRESULT shown = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
      ILFree(item);
      if (SUCCEEDED(shown)) return true;
    }
    // The system's own explorer.exe, never one that a search path finds. A
    // path holds no quotation mark, so the quoted path stays one argument.
    wchar_t windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const std::wstring explorer = std::wstring(windows, length) + L"\\explorer.exe";
    const std::wstring arguments = L"/select,\"" + file.native() + L"\"";
    const auto started = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", explorer.c_str(), arguments.c_str(),
                                                                nullptr, SW_SHOWNORMAL));
    return started > 32;
  }
};

}  // namespace

Desktop& shell_desktop() {
  static ShellDesktop desktop;
  return desktop;
}

bool is_dangerous_file_type(const std::filesystem::path& file) {
  const std::string name = path_to_utf8(file.filename());
  if (is_dangerous_file_name(name)) return true;
  const std::string type = file_type(name);
  return !type.empty() && AssocIsDangerous(path_from_utf8("." + type).c_str()) != FALSE;
}

}  // namespace lorvex::windows_platform

namespace lorvex {

Desktop& system_desktop() { return windows_platform::shell_desktop(); }

// Decided on, and handed over as, the file's long name, which a short (8.3)
// name can misstate.
bool open_received_file(const std::filesystem::path& file, Desktop& desktop) {
  const std::filesystem::path target = windows_platform::long_name(file);
  if (windows_platform::is_dangerous_file_type(target)) return desktop.show_in_folder(target);
  return desktop.open(target);
}

}  // namespace lorvex
