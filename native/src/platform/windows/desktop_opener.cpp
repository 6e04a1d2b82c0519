// What a click on a received file has the desktop do: a file that would run
// is shown in its folder instead, so that a peer's program, script or shortcut
// never runs on one click; any other file opens with its type's handler.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "platform/windows/windows_services.h"

namespace lorvex::windows_platform {
namespace {

// Types that run code, install software, mount what they hold (whose files
// then lose the downloaded-file mark) or run a command when opened: the
// system's own list of high-risk attachment types and the ones it gained since.
constexpr std::wstring_view kDangerousTypes[] = {
    // programs
    L"exe", L"com", L"scr", L"pif", L"cpl", L"msc", L"gadget", L"application", L"appref-ms", L"xbap", L"xll",
    // installers and packages
    L"msi", L"msp", L"mst", L"msu", L"msix", L"msixbundle", L"appx", L"appxbundle", L"appinstaller", L"diagcab",
    // scripts
    L"bat", L"cmd", L"js", L"jse", L"vb", L"vbs", L"vbe", L"ws", L"wsf", L"wsh", L"wsc", L"sct", L"hta", L"ps1",
    L"ps1xml", L"ps2", L"ps2xml", L"psc1", L"psc2", L"psd1", L"psm1", L"msh", L"msh1", L"msh2", L"mshxml",
    L"msh1xml", L"msh2xml", L"py", L"pyw", L"pyc", L"pyo", L"pyz", L"pyzw", L"jar", L"jnlp", L"csh", L"ksh", L"bas",
    L"fxp", L"prg", L"pcd", L"vsmacros",
    // shortcuts and shell commands
    L"lnk", L"url", L"website", L"scf", L"shb", L"shs", L"xnk", L"library-ms", L"search-ms", L"searchconnector-ms",
    L"settingcontent-ms", L"rdp",
    // settings: the registry, set-up information, certificates, profiles
    L"reg", L"inf", L"ins", L"isp", L"its", L"ops", L"prf", L"cer", L"crt", L"der",
    // help files that run script
    L"chm", L"hlp",
    // database applications
    L"ade", L"adp", L"accda", L"accdb", L"accde", L"accdr", L"accdt", L"mad", L"maf", L"mag", L"mam", L"maq",
    L"mar", L"mas", L"mat", L"mau", L"mav", L"maw", L"mda", L"mdb", L"mde", L"mdt", L"mdw", L"mdz",
    // disk images
    L"iso", L"img", L"vhd", L"vhdx",
    // older kinds that the system's list still names
    L"tmp", L"job", L"cnt", L"hpj", L"grp", L"plg", L"pst",
};

std::wstring ascii_lower(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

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
  const std::filesystem::path final_name = file.filename();
  std::wstring_view name = final_name.native();
  // "file:stream" names one of a file's streams, which the system runs as it
  // would the file, whatever type the stream's name states ("setup.exe::$DATA").
  // A received file's name never holds a colon.
  if (name.find(L':') != std::wstring_view::npos) return true;
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.remove_suffix(1);
  const auto dot = name.rfind(L'.');
  if (dot == std::wstring_view::npos || dot + 1 == name.size()) return false;
  const std::wstring type = ascii_lower(name.substr(dot + 1));
  if (std::find(std::begin(kDangerousTypes), std::end(kDangerousTypes), type) != std::end(kDangerousTypes)) return true;
  const std::wstring with_dot = L"." + type;
  return AssocIsDangerous(with_dot.c_str()) != FALSE;
}

bool open_received_file(const std::filesystem::path& file, Desktop& desktop) {
  const std::filesystem::path target = long_name(file);
  if (is_dangerous_file_type(target)) return desktop.show_in_folder(target);
  return desktop.open(target);
}

}  // namespace lorvex::windows_platform
