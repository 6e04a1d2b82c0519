#pragma once
// The Windows services one by one, for the factory and for tests: known folders
// through SHGetKnownFolderPath, wide-character Win32 files, the Data Protection
// API in the current user's scope, CNG's AES-256-GCM and random source, and the
// desktop that opens a received file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/crypto.h"
#include "lib/platform/data_protection.h"
#include "lib/platform/desktop.h"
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

// What the downloaded-file mark needs of the volume a file lies on, apart so
// that tests can stand in a volume that keeps named streams (wine keeps none).
class StreamVolume {
 public:
  virtual ~StreamVolume() = default;
  // Whether the volume that holds the existing `file` keeps named streams.
  virtual SysResult<bool> keeps_named_streams(const std::filesystem::path& file) = 0;
  // Creates or replaces the stream at `stream` (a file's path, ":" and the
  // stream's name) with `content`.
  virtual SysResult<void> write_stream(const std::filesystem::path& stream, std::string_view content) = 0;
};
// The system's own volumes.
StreamVolume& system_stream_volume();

// Every open shares reading, writing and deleting with other processes.
class Win32Files final : public Files {
 public:
  explicit Win32Files(StreamVolume& volume = system_stream_volume()) : volume_(volume) {}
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
  // The Zone.Identifier stream, where the volume keeps named streams; a failure is logged.
  SysResult<bool> mark_downloaded(const std::filesystem::path& file) override;

 private:
  StreamVolume& volume_;
};

// The mark browsers give a download: the Internet zone, in the file's
// Zone.Identifier stream, which the shell reads before it runs the file.
inline constexpr char kZoneIdentifier[] = "[ZoneTransfer]\r\nZoneId=3\r\n";
// Writes `file`:Zone.Identifier whatever the volume is, through the stream's
// extended-length path.
SysResult<void> write_zone_identifier(const std::filesystem::path& file, StreamVolume& volume = system_stream_volume());

// The path in the \\?\ form (\\?\UNC\ for a share), which MAX_PATH does not
// limit: the stream of a file whose path fits the limit may not fit it. Made
// from the full path as the system normalises a plain path ("/" to "\", "."
// and ".." steps, trailing dots and spaces), since the system takes that form
// as it is written.
SysResult<std::filesystem::path> extended_length_path(const std::filesystem::path& path);

// CryptProtectData / CryptUnprotectData, current user, never any user interface.
class DpapiProtection final : public DataProtection {
 public:
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> data) override;
  std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> block) override;
};

// The shell's own: ShellExecuteW "open"; SHOpenFolderAndSelectItems, else the
// system's explorer.exe with /select. It is the system_desktop().
Desktop& shell_desktop();

// The core's dangerous types (lib/dangerous_file_types.h) and any type the
// system itself counts as dangerous (AssocIsDangerous).
bool is_dangerous_file_type(const std::filesystem::path& file);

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
