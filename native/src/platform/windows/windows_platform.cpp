/*
 * Builds the Windows AppHandle from the known-folder, Win32 file, DPAPI protection, and CNG random
 * and cipher services, each made anew on every call and handed over with the app identifier.
 */
#include "platform/windows/windows_platform.h"

#include "platform/windows/windows_services.h"

namespace lorvex {

std::unique_ptr<AppHandle> make_windows_app_handle(std::string app_identifier) {
  PlatformServices services;
  services.folders = std::make_unique<windows_platform::WindowsKnownFolders>();
  services.files = std::make_unique<windows_platform::Win32Files>();
  services.protection = std::make_unique<windows_platform::DpapiProtection>();
  services.random = std::make_unique<windows_platform::CngRandom>();
  services.cipher = std::make_unique<windows_platform::CngCipher>();
  return std::make_unique<AppHandle>(std::move(app_identifier), std::move(services));
}

}  // namespace lorvex
