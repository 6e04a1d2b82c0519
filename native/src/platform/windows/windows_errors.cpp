/*
 * Turns a Windows error code into readable text and into a SysError. message_of asks the system
 * for the code's message, strips its trailing whitespace and converts it to UTF-8, falling back to
 * a text that names the code when formatting or conversion fails. system_error_text appends the
 * code itself, and sys_error builds on it with flags for name clashes and missing files.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <memory>

#include "lib/utf8.h"
#include "platform/windows/windows_services.h"

namespace lorvex::windows_platform {

namespace {

std::string message_of(DWORD code) {
  wchar_t* buffer = nullptr;
  // Language 0 lets the system pick; the system allocates the buffer itself, so the pointer's
  // address is passed in.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0) {
    const DWORD error = GetLastError();
    if (buffer) LocalFree(buffer);
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " + std::to_string(error) + ")";
  }
  // Freed on every path, also when the copy runs out of memory.
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(buffer, &LocalFree);
  std::u16string units(buffer, buffer + length);
  while (!units.empty() && (units.back() == u' ' || units.back() == u'\t' || units.back() == u'\r' ||
                            units.back() == u'\n' || units.back() == u'\f'))
    units.pop_back();
  std::string text;
  if (!utf16_to_utf8(units, text))
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
  return text;
}

}  // namespace

std::string system_error_text(unsigned long code) {
  return message_of(code) + " (os error " + std::to_string(code) + ")";
}

SysError sys_error(unsigned long code) {
  return SysError{static_cast<int>(code), system_error_text(code),
                  code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS,
                  code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND};
}

}  // namespace lorvex::windows_platform
