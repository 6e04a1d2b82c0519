#pragma once
// The real platform layer of the system the tests run on, for tests of the
// portable core: temporary folders, the services, and the system's error texts.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/platform/crypto.h"
#include "lib/platform/data_protection.h"
#include "lib/platform/files.h"
#include "lib/platform/known_folders.h"
#include "lib/platform/sys_error.h"

namespace lorvex::testing {

// A fresh, empty folder of its own under the system's temporary folder.
std::filesystem::path make_temp_root(const char* prefix);

std::unique_ptr<Files> system_files();
std::unique_ptr<DataProtection> system_protection(const KnownFolders& folders, const std::string& app_identifier);
std::unique_ptr<Random> system_random();
std::unique_ptr<Cipher> system_cipher();

// The calling thread: an identity, its stack reservation and its name.
std::uint64_t current_thread_id();
std::size_t current_thread_stack_size();
std::string current_thread_name();

// One failure as each system numbers it; the tests hold Linux's exact text and
// the Windows error number (whose wording is the system's own, and differs
// between Windows and wine).
struct OsFailure {
  const char* linux_text;  // "<message> (os error N)"
  int linux_code;
  int windows_code;
};

inline constexpr OsFailure kDiskFull{"No space left on device (os error 28)", 28, 112};  // ERROR_DISK_FULL
inline constexpr OsFailure kIoError{"Input/output error (os error 5)", 5, 1117};          // ERROR_IO_DEVICE
inline constexpr OsFailure kBrokenPipe{"Broken pipe (os error 32)", 32, 109};              // ERROR_BROKEN_PIPE
// A folder opened as a file.
inline constexpr OsFailure kIsAFolder{"Is a directory (os error 21)", 21, 5};  // ERROR_ACCESS_DENIED
// A regular file where a path needs a folder: a file inside it is created or opened,
inline constexpr OsFailure kFileAsFolder{"Not a directory (os error 20)", 20, 3};  // ERROR_PATH_NOT_FOUND
// or a folder is made where it stands (Windows reports the file's own name taken).
inline constexpr OsFailure kFileAsParentFolder{"Not a directory (os error 20)", 20, 183};  // ERROR_ALREADY_EXISTS

// The failure's text on this system: Linux's text as the test states it, or the
// system's own "<message> (os error N)" for the Windows number.
std::string os_text(const OsFailure& failure);
// The failure as the platform layer reports it, for injecting.
SysError os_error(const OsFailure& failure);

}  // namespace lorvex::testing
