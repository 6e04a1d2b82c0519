#include "lib/dangerous_file_types.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "lib/file_names.h"

namespace lorvex {
namespace {

// Types that run code, install software, mount what they hold (whose files then
// lose the downloaded-file mark on Windows) or run a command when opened: on
// Windows the system's own list of high-risk attachment types and the ones it
// gained since; on Linux what the desktop's handlers run or install on a click,
// the Windows kinds included, which wine and mono take there.
constexpr std::string_view kDangerousTypes[] = {
    // programs
    "exe", "com", "scr", "pif", "cpl", "msc", "gadget", "application", "appref-ms", "xbap", "xll",
    // installers and packages
    "msi", "msp", "mst", "msu", "msix", "msixbundle", "appx", "appxbundle", "appinstaller", "diagcab",
    // scripts
    "bat", "cmd", "js", "jse", "vb", "vbs", "vbe", "ws", "wsf", "wsh", "wsc", "sct", "hta", "ps1", "ps1xml", "ps2",
    "ps2xml", "psc1", "psc2", "psd1", "psm1", "msh", "msh1", "msh2", "mshxml", "msh1xml", "msh2xml", "py", "pyw", "pyc",
    "pyo", "pyz", "pyzw", "jar", "jnlp", "csh", "ksh", "bas", "fxp", "prg", "pcd", "vsmacros",
    // shortcuts and shell commands
    "lnk", "url", "website", "scf", "shb", "shs", "xnk", "library-ms", "search-ms", "searchconnector-ms",
    "settingcontent-ms", "rdp",
    // settings: the registry, set-up information, certificates, profiles
    "reg", "inf", "ins", "isp", "its", "ops", "prf", "cer", "crt", "der",
    // help files that run script
    "chm", "hlp",
    // database applications
    "ade", "adp", "accda", "accdb", "accde", "accdr", "accdt", "mad", "maf", "mag", "mam", "maq", "mar", "mas", "mat",
    "mau", "mav", "maw", "mda", "mdb", "mde", "mdt", "mdw", "mdz",
    // disk images
    "iso", "img", "vhd", "vhdx",
    // older kinds that the Windows list still names
    "tmp", "job", "cnt", "hpj", "grp", "plg", "pst",
    // Linux: desktop entries (launchers), which run their command
    "desktop", "kdelnk",
    // Linux: packages, bundles and self-extracting installers
    "deb", "udeb", "rpm", "snap", "flatpak", "flatpakref", "flatpakrepo", "appimage", "ymp", "run",
    // Linux: shell and other interpreters' scripts
    "sh", "bash", "zsh", "tcsh", "fish", "shar", "pl", "perl", "rb", "php", "lua", "tcl", "tk",
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string file_type(std::string_view name) {
  name = without_trailing_dots_and_spaces(final_component(name));
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : ascii_lower(name.substr(dot + 1));
}

bool is_dangerous_file_name(std::string_view name) {
  if (final_component(name).find(':') != std::string_view::npos) return true;
  const std::string type = file_type(name);
  return !type.empty() &&
         std::find(std::begin(kDangerousTypes), std::end(kDangerousTypes), type) != std::end(kDangerousTypes);
}

}  // namespace lorvex
