/*
 * Supplies the Windows side of the test support hooks: a newly created temporary folder, Win32
 * files, DPAPI protection, CNG random and cipher services, facts about the calling thread, and the
 * Windows text and error for an OsFailure. The protection hook ignores its folders and identifier.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include "lib/test_platform.h"
#include "platform/windows/windows_services.h"

namespace lorvex::testing {

std::filesystem::path make_temp_root(const char* prefix) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // Each name joins the process id, a counter shared by all calls in the process and the tick
  // count, so repeated calls and parallel processes differ; CreateDirectoryW fails on an existing
  // name, and after 100 failures the path is empty.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = std::string(prefix) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(counter++) + "-" + std::to_string(GetTickCount64());
    const std::filesystem::path root = base / name;
    if (CreateDirectoryW(root.c_str(), nullptr)) return root;
  }
  return {};
}

std::unique_ptr<Files> system_files() { return std::make_unique<windows_platform::Win32Files>(); }

std::unique_ptr<DataProtection> system_protection(const KnownFolders&, const std::string&) {
  return std::make_unique<windows_platform::DpapiProtection>();
}

std::unique_ptr<Random> system_random() { return std::make_unique<windows_platform::CngRandom>(); }
std::unique_ptr<Cipher> system_cipher() { return std::make_unique<windows_platform::CngCipher>(); }

std::uint64_t current_thread_id() { return GetCurrentThreadId(); }

std::size_t current_thread_stack_size() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  // The stack's lowest and highest limits bound the thread's stack, so their difference is its
  // size.
  return static_cast<std::size_t>(high - low);
}

std::string current_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // GetThreadDescription is looked up at run time; where kernel32 lacks it the name is empty.
  auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) return {};
  PWSTR name = nullptr;
  if (FAILED(get(GetCurrentThread(), &name)) || !name) return {};
  std::string text;
  for (const wchar_t* c = name; *c; ++c) text += static_cast<char>(*c);  // the names here are ASCII
  LocalFree(name);
  return text;
}

std::string os_text(const OsFailure& failure) {
  return windows_platform::system_error_text(static_cast<unsigned long>(failure.windows_code));
}

SysError os_error(const OsFailure& failure) {
  return windows_platform::sys_error(static_cast<unsigned long>(failure.windows_code));
}

}  // namespace lorvex::testing
