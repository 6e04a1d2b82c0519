#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <new>

#include "lib/error_texts.h"
#include "platform/windows/windows_services.h"

namespace lorvex::windows_platform {

namespace {

// Flags 0 and no token: the current user's folder as the system names it now.
// The buffer is the caller's to free, after a failure too.
Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  Result<std::filesystem::path> path = fail(texts::kUnknownPath);
  if (result == S_OK && raw != nullptr) {
    try {
      path = std::filesystem::path(std::wstring(raw));
    } catch (const std::bad_alloc&) {
      path = fail(texts::kOutOfMemory);
    }
  }
  CoTaskMemFree(raw);
  return path;
}

}  // namespace

Result<std::filesystem::path> WindowsKnownFolders::roaming_app_data() const {
  return known_folder(FOLDERID_RoamingAppData);
}

Result<std::filesystem::path> WindowsKnownFolders::local_app_data() const {
  return known_folder(FOLDERID_LocalAppData);
}

Result<std::filesystem::path> WindowsKnownFolders::downloads() const { return known_folder(FOLDERID_Downloads); }

}  // namespace lorvex::windows_platform
