/*
 * Builds the Linux AppHandle from XDG folders, key-file protection over those folders, POSIX
 * files, and OpenSSL's random source and cipher.
 */
#include "platform/linux/linux_platform.h"

#include "platform/linux/linux_services.h"

namespace lorvex {

std::unique_ptr<AppHandle> make_linux_app_handle(std::string app_identifier) {
  PlatformServices services;
  auto folders = std::make_unique<linux_platform::XdgKnownFolders>();
  // Dereferenced before `folders` moves into services; the moved pointer keeps the same object, so
  // this reference stays valid.
  services.protection = std::make_unique<linux_platform::KeyFileProtection>(*folders, app_identifier);
  services.folders = std::move(folders);
  services.files = std::make_unique<linux_platform::PosixFiles>();
  services.random = std::make_unique<linux_platform::OpenSslRandom>();
  services.cipher = std::make_unique<linux_platform::OpenSslCipher>();
  // Moved only here, after the line above copied it.
  return std::make_unique<AppHandle>(std::move(app_identifier), std::move(services));
}

}  // namespace lorvex
