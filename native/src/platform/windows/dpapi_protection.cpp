#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <dpapi.h>

#include <limits>

#include "lib/error_texts.h"
#include "platform/windows/windows_services.h"

namespace lorvex::windows_platform {

namespace {

// The system hands its output back in memory of its own; copy it out and free it
// (wiped first when it held plain text), also when the copy runs out of memory.
std::vector<std::uint8_t> take(const DATA_BLOB& blob, bool wipe) {
  struct Release {
    const DATA_BLOB& blob;
    bool wipe;
    ~Release() {
      if (wipe) SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  } release{blob, wipe};
  return std::vector<std::uint8_t>(blob.pbData, blob.pbData + blob.cbData);
}

}  // namespace

Result<std::vector<std::uint8_t>> DpapiProtection::protect(std::span<const std::uint8_t> data) {
  if (data.size() > std::numeric_limits<DWORD>::max()) return fail(texts::kProtectionFailed);
  BYTE none = 0;
  DATA_BLOB in{static_cast<DWORD>(data.size()), data.empty() ? &none : const_cast<BYTE*>(data.data())};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(texts::kProtectionFailed);
  return take(out, false);
}

std::optional<std::vector<std::uint8_t>> DpapiProtection::unprotect(std::span<const std::uint8_t> block) {
  if (block.empty() || block.size() > std::numeric_limits<DWORD>::max()) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(block.size()), const_cast<BYTE*>(block.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  return take(out, true);
}

}  // namespace lorvex::windows_platform
