#pragma once
// The Windows services one by one, for the factory and for tests: known folders
// through SHGetKnownFolderPath, wide-character Win32 files, the Data Protection
// API in the current user's scope, and CNG's AES-256-GCM and random source.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/platform/crypto.h"
#include "lib/platform/data_protection.h"
#include "lib/platform/files.h"
#include "lib/platform/known_folders.h"
#include "lib/platform/sys_error.h"

namespace lorvex::windows_platform {

// "<FormatMessageW's text> (os error N)", with the system's fallback forms.
std::string system_error_text(unsigned long code);
SysError sys_error(unsigned long code);

class WindowsKnownFolders final : public KnownFolders {
 public:
  Result<std::filesystem::path> roaming_app_data() const override;
  Result<std::filesystem::path> local_app_data() const override;
  Result<std::filesystem::path> downloads() const override;
};

// Every open shares reading, writing and deleting with other processes.
class Win32Files final : public Files {
 public:
  SysResult<void> attributes(const std::filesystem::path& path) override;
  SysResult<void> create_directories(const std::filesystem::path& path) override;
  SysResult<std::unique_ptr<OpenFile>> open_read(const std::filesystem::path& path) override;
  SysResult<std::unique_ptr<OpenFile>> create_new(const std::filesystem::path& path) override;
  SysResult<std::unique_ptr<OpenFile>> open_append(const std::filesystem::path& path) override;
  SysResult<std::unique_ptr<OpenFile>> open_append_existing(const std::filesystem::path& path) override;
  SysResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) override;
  SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  SysResult<void> remove(const std::filesystem::path& path) override;
  SysResult<void> sync_folder(const std::filesystem::path& folder) override;
};

// CryptProtectData / CryptUnprotectData, current user, never any user interface.
class DpapiProtection final : public DataProtection {
 public:
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> data) override;
  std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> block) override;
};

class CngRandom final : public Random {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override;
};

class CngCipher final : public Cipher {
 public:
  CngCipher();
  ~CngCipher() override;
  CngCipher(const CngCipher&) = delete;
  CngCipher& operator=(const CngCipher&) = delete;
  bool seal(AesKey key, GcmNonce nonce, std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) override;
  bool open_in_place(AesKey key, GcmNonce nonce, std::span<std::uint8_t> buffer) override;

 private:
  void* algorithm_ = nullptr;  // the AES provider in GCM mode, opened once
};

}  // namespace lorvex::windows_platform
