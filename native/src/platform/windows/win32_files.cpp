// Files and folders through the wide-character Win32 calls. Every open shares
// reading, writing and deleting, as the program's files must stay usable by
// other programs (and by a second instance) while it holds them.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>

#include "lib/error_texts.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "platform/windows/windows_services.h"

namespace lorvex::windows_platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile take 32-bit lengths.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

lorvex::unexpected<SysError> last_error() { return lorvex::unexpected(sys_error(GetLastError())); }
lorvex::unexpected<SysError> invalid_name() { return lorvex::unexpected(sys_error(ERROR_INVALID_NAME)); }

struct SearchCloser {
  void operator()(HANDLE search) const { FindClose(search); }
};

bool is_folder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class Win32File final : public OpenFile {
 public:
  explicit Win32File(HANDLE handle) : handle_(handle) {}
  ~Win32File() override { (void)close(); }

  SysResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min(data.size(), kMaxPiece));
    if (!WriteFile(handle_, data.data(), piece, &written, nullptr)) return last_error();
    return static_cast<std::size_t>(written);
  }

  SysResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    DWORD got = 0;
    const DWORD piece = static_cast<DWORD>(std::min(buffer.size(), kMaxPiece));
    if (!ReadFile(handle_, buffer.data(), piece, &got, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return std::size_t{0};
      return lorvex::unexpected(sys_error(error));
    }
    return static_cast<std::size_t>(got);
  }

  std::optional<std::uint64_t> size() override {
    LARGE_INTEGER size{};
    if (GetFileType(handle_) != FILE_TYPE_DISK || !GetFileSizeEx(handle_, &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  SysResult<FileIdentity> identity() override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_, &info)) return last_error();
    // The file index's high part holds a sequence number that changes when NTFS
    // reuses an index, so a newer file never takes a removed file's identity.
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, 0};
  }

  SysResult<void> sync() override {
    if (!FlushFileBuffers(handle_)) return last_error();
    return {};
  }

  SysResult<void> close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return {};
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) return last_error();
    return {};
  }

 private:
  HANDLE handle_;
};

SysResult<std::unique_ptr<OpenFile>> open_with(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  if (has_nul(path)) return invalid_name();
  HANDLE handle = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  return std::make_unique<Win32File>(handle);
}

}  // namespace

SysResult<void> Win32Files::attributes(const std::filesystem::path& path) {
  if (has_nul(path)) return invalid_name();
  // Opened for its attributes alone, so links are followed to what they name;
  // backup semantics lets a folder open too.
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  BY_HANDLE_FILE_INFORMATION info;
  const bool read = GetFileInformationByHandle(handle, &info);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!read) return lorvex::unexpected(sys_error(error));
  return {};
}

SysResult<void> Win32Files::create_directories(const std::filesystem::path& path) {
  if (has_nul(path)) return invalid_name();
  const std::wstring& text = path.native();
  if (text.empty()) return lorvex::unexpected(sys_error(ERROR_PATH_NOT_FOUND));
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  // Outermost first, from behind the root ("C:\", "\\server\share\").
  const std::size_t start = path.root_path().native().size();
  for (std::size_t i = std::max<std::size_t>(start, 1); i <= text.size(); ++i) {
    if (i != text.size() && !separator(text[i])) continue;
    if (separator(text[i - 1]) || i <= start) continue;
    const std::wstring prefix = text.substr(0, i);
    if (CreateDirectoryW(prefix.c_str(), nullptr)) continue;
    const DWORD error = GetLastError();
    // A folder that exists, also one that another process made meanwhile.
    if (is_folder(prefix)) continue;
    return lorvex::unexpected(sys_error(error));
  }
  return {};
}

SysResult<std::unique_ptr<OpenFile>> Win32Files::open_read(const std::filesystem::path& path) {
  // A folder does not open as a file (the system's error); a device or pipe
  // opens, but is not read.
  auto opened = open_with(path, GENERIC_READ, OPEN_EXISTING);
  if (!opened) return opened;
  if (!(*opened)->size()) return lorvex::unexpected(SysError{0, texts::kNotRegularFile});
  return opened;
}

SysResult<std::unique_ptr<OpenFile>> Win32Files::create_new(const std::filesystem::path& path) {
  auto created = open_with(path, GENERIC_WRITE, CREATE_NEW);
  if (!created && created.error().code == ERROR_ACCESS_DENIED &&
      GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // A folder of that name refuses CREATE_NEW as access denied: a clash all the same.
    created.error().already_exists = true;
  }
  return created;
}

SysResult<std::unique_ptr<OpenFile>> Win32Files::open_append(const std::filesystem::path& path) {
  // Append access alone: every write goes to the end of the file.
  return open_with(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
}

SysResult<std::unique_ptr<OpenFile>> Win32Files::open_append_existing(const std::filesystem::path& path) {
  if (has_nul(path)) return invalid_name();
  // The link itself, not what it names, is what opens; it is refused below.
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  auto file = std::make_unique<Win32File>(handle);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return last_error();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return lorvex::unexpected(sys_error(ERROR_CANT_ACCESS_FILE));
  return std::unique_ptr<OpenFile>(std::move(file));
}

SysResult<std::vector<FolderEntry>> Win32Files::list_folder(const std::filesystem::path& folder) {
  if (has_nul(folder)) return invalid_name();
  const std::filesystem::path pattern = join_name(folder, "*");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return last_error();
  // Closed on every path, also when memory runs out midway through the entries.
  const std::unique_ptr<void, SearchCloser> owned_search(search);
  std::vector<FolderEntry> entries;
  DWORD error = ERROR_NO_MORE_FILES;
  do {
    const std::wstring name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    FolderEntry entry;
    entry.name = path_to_utf8(std::filesystem::path(name));
    // Described by its own attributes: a link or a folder is not a regular file.
    entry.regular_file =
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    // FILETIME: 100 ns steps since 1601.
    const std::uint64_t ticks =
        (std::uint64_t{found.ftLastWriteTime.dwHighDateTime} << 32) | found.ftLastWriteTime.dwLowDateTime;
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
    const auto since_epoch = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(
        static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kUnixEpoch));
    entry.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    entries.push_back(std::move(entry));
  } while (FindNextFileW(search, &found) || (error = GetLastError(), false));
  if (error != ERROR_NO_MORE_FILES) return lorvex::unexpected(sys_error(error));
  return entries;
}

SysResult<void> Win32Files::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (has_nul(from) || has_nul(to)) return invalid_name();
  // One step of the file system: on failure the old file stays whole.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

SysResult<void> Win32Files::remove(const std::filesystem::path& path) {
  if (has_nul(path)) return invalid_name();
  if (!DeleteFileW(path.c_str())) return last_error();
  return {};
}

SysResult<void> Win32Files::sync_folder(const std::filesystem::path&) {
  // Windows has no flush of a folder; the replace above is written through.
  return {};
}

SysResult<bool> Win32Files::mark_downloaded(const std::filesystem::path& file) {
  if (has_nul(file)) return invalid_name();
  auto marked = [&]() -> SysResult<bool> {
    // Only a volume that keeps named streams keeps the mark; elsewhere (FAT
    // volumes, wine) a name with a colon would be refused or become a file of its own.
    auto streams = volume_.keeps_named_streams(file);
    if (!streams) return lorvex::unexpected(streams.error());
    if (!*streams) return false;
    if (auto written = write_zone_identifier(file, volume_); !written) return lorvex::unexpected(written.error());
    return true;
  }();
  if (!marked)
    log_record(LogLevel::Warn, "lorvex::platform::windows::files",
               "a received file could not be marked as downloaded from the Internet: " + marked.error().text);
  return marked;
}

namespace {

class SystemStreamVolume final : public StreamVolume {
 public:
  SysResult<bool> keeps_named_streams(const std::filesystem::path& file) override {
    HANDLE handle = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    DWORD flags = 0;
    const bool read = GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!read) return lorvex::unexpected(sys_error(error));
    return (flags & FILE_NAMED_STREAMS) != 0;
  }

  SysResult<void> write_stream(const std::filesystem::path& stream, std::string_view content) override {
    if (has_nul(stream)) return invalid_name();
    HANDLE handle = CreateFileW(stream.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    Win32File open(handle);
    auto rest = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    while (!rest.empty()) {
      auto taken = open.write(rest);
      if (!taken) return lorvex::unexpected(taken.error());
      if (*taken == 0) return lorvex::unexpected(SysError{0, texts::kWriteZero});
      rest = rest.subspan(*taken);
    }
    return open.close();
  }
};

}  // namespace

StreamVolume& system_stream_volume() {
  static SystemStreamVolume volume;
  return volume;
}

SysResult<std::filesystem::path> extended_length_path(const std::filesystem::path& path) {
  if (has_nul(path)) return invalid_name();
  const std::wstring& text = path.native();
  if (text.starts_with(L"\\\\?\\")) return path;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    // The length written, or when the buffer is too small the size it needs.
    const DWORD length = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return last_error();
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  // A device path (\\.\) stays as it is.
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return std::filesystem::path(full);
  if (full.starts_with(L"\\\\")) return std::filesystem::path(L"\\\\?\\UNC\\" + full.substr(2));
  return std::filesystem::path(L"\\\\?\\" + full);
}

SysResult<void> write_zone_identifier(const std::filesystem::path& file, StreamVolume& volume) {
  auto extended = extended_length_path(file);
  if (!extended) return lorvex::unexpected(extended.error());
  return volume.write_stream(std::filesystem::path(extended->native() + L":Zone.Identifier"), kZoneIdentifier);
}

}  // namespace lorvex::windows_platform
