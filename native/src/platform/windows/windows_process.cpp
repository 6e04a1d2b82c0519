// Threads and standard streams for the start-up, on Win32 threads; the
// desktop's opener through the shell.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "lib/platform/process.h"
#include "lib/path_text.h"
#include "platform/windows/windows_services.h"

namespace lorvex {
namespace {

DWORD WINAPI thread_main(LPVOID raw) {
  (*static_cast<const std::function<void()>*>(raw))();
  return 0;
}

// Thread names came with Windows 10; looked up so older systems still start.
void name_thread(HANDLE thread, const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (!set) return;
  set(thread, path_from_utf8(name).c_str());
}

}  // namespace

expected<void, ThreadFailure> run_on_thread(std::size_t stack_size, const char* name,
                                            const std::function<void()>& work) {
  // The size as a reservation: exact, where a commit size would be rounded and
  // the C runtime's thread calls would cut it to 32 bits.
  HANDLE thread = CreateThread(nullptr, stack_size, thread_main, const_cast<std::function<void()>*>(&work),
                               CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr)
    return unexpected(ThreadFailure{false, windows_platform::system_error_text(GetLastError())});
  name_thread(thread, name);
  if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
    const DWORD error = GetLastError();
    TerminateThread(thread, 1);
    CloseHandle(thread);
    return unexpected(ThreadFailure{false, windows_platform::system_error_text(error)});
  }
  const DWORD waited = WaitForSingleObject(thread, INFINITE);
  const DWORD error = GetLastError();
  CloseHandle(thread);
  if (waited != WAIT_OBJECT_0)
    return unexpected(ThreadFailure{true, windows_platform::system_error_text(waited == WAIT_FAILED ? error : waited)});
  return {};
}

// Nothing to hold: the platform layer opens files as handles, never as the C
// runtime's descriptors, so no file can take a missing stream's place; writes to
// a missing stream fail and the logging facility drops them. The C runtime's
// text mode would end every line in CR LF: the streams are made binary.
void prepare_standard_streams() {
  for (std::FILE* stream : {stdout, stderr}) {
    std::fflush(stream);
    if (_fileno(stream) >= 0) _setmode(_fileno(stream), _O_BINARY);
  }
}

bool open_with_desktop(const std::string& argument) {
  const std::wstring wide = path_from_utf8(argument).native();
  const auto started = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return started > 32;  // values up to 32 are the shell's error codes
}

}  // namespace lorvex
