#include <cstring>
#include <string>

#include "platform/linux/linux_services.h"

namespace lorvex::linux_platform {

std::string system_error_text(int code) {
  char buffer[256];
  // GNU strerror_r: returns the message, which may or may not live in `buffer`.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

SysError sys_error(int code) { return SysError{code, system_error_text(code), code == EEXIST, code == ENOENT}; }

}  // namespace lorvex::linux_platform
